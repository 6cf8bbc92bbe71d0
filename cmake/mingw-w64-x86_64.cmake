# Cross build for 64-bit Windows with Debian's MinGW-w64; the tests run
# under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Debian's wine64 package puts no wrapper in /usr/bin (that is "wine").
find_program(WINE_PROGRAM NAMES wine64 wine HINTS /usr/lib/wine)
if(WINE_PROGRAM)
  # A private prefix per build tree; see wine-run.sh for the detached start.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINE=${WINE_PROGRAM}
      ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
