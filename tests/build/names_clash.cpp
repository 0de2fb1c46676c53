// The same consumer compiled as C++.
#include "names_clash.c"
