// The library-wide settings and tables. They hold their defaults when the library
// is loaded and keep their values across ktRelease.
#include "api/record.h"

Settings g_Settings;
PortTableEntry g_PortTable[kPorts];
uint16_t g_CrcTable[256];
uint16_t g_CrcSlices[7][256];
char g_PathBuffer[kPathSize];

int32_t VersionMajor() { return KTV32_VERSION_MAJOR; }
int32_t VersionMinor() { return KTV32_VERSION_MINOR; }
int32_t VersionPatch() { return KTV32_VERSION_PATCH; }
int32_t VersionBuild() { return KTV32_VERSION_BUILD; }
