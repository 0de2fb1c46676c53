// The helper of support.h that reads /proc (the tests that use it run on Linux
// only).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "support.h"

namespace kttest {

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n - 1;  // the directory stream's own
}

namespace {

// Makes `fd` the child's descriptor `target`, also when it already is (dup2 would
// then leave the close-on-exec flag set).
bool Place(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

}  // namespace

bool StartPipeChild(const std::vector<std::string> &args, const std::string &cwd, const std::string &errPath,
                    PipeChild *child) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
        if (!Place(toChild[0], 0) || !Place(fromChild[1], 1) || !Place(err, 2) || chdir(cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (err >= 0) close(err);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    child->Pid = pid;
    child->ToChild = toChild[1];
    child->FromChild = fromChild[0];
    return true;
}

}  // namespace kttest
