# sgitool.exe under the emulator: info on the sample, and conversions that go
# through the module, the kernel, the temporary file and the rename.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_CROSSCOMPILING)
  message(STATUS "sgitool tests: no emulator to run sgitool.exe, not added")
  return()
endif()
# Wine shows the host's / as drive Z:.
set(_sgitool_sample "${PROJECT_SOURCE_DIR}/samples/sample.sgi")
if(CMAKE_CROSSCOMPILING)
  set(_sgitool_sample "Z:${_sgitool_sample}")
endif()

add_test(NAME sgitool.win32.InfoOnTheSample COMMAND sgitool info ${_sgitool_sample})
set_tests_properties(sgitool.win32.InfoOnTheSample PROPERTIES
  PASS_REGULAR_EXPRESSION "sample\\.sgi: SGI, [1-9][0-9]* x [1-9][0-9]*, [1-4] channels? of (8|16) bits, storage (verbatim|run-length)")

string(REPLACE ";" "|" _sgitool_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
add_test(NAME sgitool.win32.ConversionsRoundTrip
  COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${_sgitool_emulator}" -DSGITOOL=$<TARGET_FILE:sgitool>
          -DSAMPLE=${_sgitool_sample} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/win32-work
          -DPNG=$<BOOL:${PNG_FOUND}>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/win32_roundtrip.cmake)
