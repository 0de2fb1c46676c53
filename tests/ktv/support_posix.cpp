// The helper of support.h that reads /proc (the tests that use it run on Linux
// only).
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

}  // namespace kttest
