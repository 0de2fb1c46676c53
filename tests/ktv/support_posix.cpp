// The helpers of support.h that read POSIX directories (the tests that use them
// run on Linux only).
#include <dirent.h>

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

std::set<std::string> FilesIn(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

}  // namespace kttest
