// The helpers of support.h that read /proc and run peer programs (the tests
// that use them run on Linux only).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
    // Close-on-exec keeps the peer from inheriting the ends held here; with its own copy of
    // ToChild it would never see end of input.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Built before the fork, so the child allocates nothing before execv. The pointers borrow from
    // args.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // A failed open takes the same cleanup path as a failed fork.
    pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
        // The caller has already been told true by then, so a failed setup shows only as exit
        // status 126, and a failed execv as 127.
        if (!Place(toChild[0], 0) || !Place(fromChild[1], 1) || !Place(err, 2) || chdir(cwd.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While this copy of the peer's output end stayed open, FromChild would never report end of
    // file.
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

std::string FdDevice(int in, int out) { return "fd:" + std::to_string(in) + "," + std::to_string(out); }

void PipePeerTest::TearDown() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    LibraryTest::TearDown();
    for (int fd : fds_) close(fd);
    fds_.clear();
}

bool PipePeerTest::StartPeerProgram(const std::vector<std::string> &args, const std::string &cwd,
                                    const std::string &errPath, PipeChild *child) {
    if (!StartPipeChild(args, cwd, errPath, child)) return false;
    pid_ = child->Pid;
    // Replaces the list, so a test adds its own descriptors after this call.
    fds_ = {child->FromChild, child->ToChild};
    return true;
}

bool PipePeerTest::Reaped(int *status) {
    // WNOHANG returns 0 while the peer runs. Once it is reaped, pid_ becomes -1, so later calls
    // return true without writing *status and TearDown cannot signal a reused pid.
    if (pid_ > 0 && waitpid(pid_, status, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
}

}  // namespace kttest
