// <windows.h> without the parts the hosts never use, and without its min and
// max macros, which break std::min and std::max.
#ifndef HOSTSUPPORT_WINDOWS_H
#define HOSTSUPPORT_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif
