// ports: the serial ports of this system, one a line, with the device the system
// maps each to. Only the system's table of device names is read: a port is never
// opened (opening one can reset a board or grab a console).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "ktx.h"

namespace ktx {

int RunPorts(const Options &) {
    // Every name the system maps to a device, COMn among them: QueryDosDevice lists
    // them without opening any.
    std::vector<char> names(65536);
    DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    int found = 0;
    for (const char *p = names.data(); n && *p; p += std::strlen(p) + 1) {
        if (std::strncmp(p, "COM", 3) != 0) continue;
        char target[512];
        std::string what = QueryDosDeviceA(p, target, sizeof target) ? target : "";
        std::printf("%s\t%s\n", p, what.c_str());
        found++;
    }
    if (!found) std::fprintf(stderr, "ktx: no serial ports found\n");
    return kExitOk;
}

// Windows gives a COM port to one program at a time and names no group for it.
std::string DeviceAccessHint(const std::string &) { return ""; }

}  // namespace ktx
