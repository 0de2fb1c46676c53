// ktx: what the tool's operating-system files give each other. sys.cpp holds the
// calls that read the same everywhere; sys_posix.cpp or sys_win32.cpp (CMake
// builds one) holds the rest, so no function needs a branch per system.
#pragma once

namespace ktx {

// The handler InstallStopHandlers gives the stop signals: it records the signal
// for StopSignal.
extern "C" void OnStopSignal(int sig);

// A character that ends a path component: '/', and on Windows '\' as well.
bool IsSeparator(char c);

}  // namespace ktx
