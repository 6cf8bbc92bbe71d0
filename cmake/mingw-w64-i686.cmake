# Cross build for 32-bit Windows with Debian's MinGW-w64. Built and its
# export table checked; nothing is run (that would need the 32-bit Wine).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
