# The native build the package's tests compare with: libofsgiu's Python
# module (the reference reader) and sgitool, built in the default preset's
# tree, configured first if it is not yet.
if(NOT EXISTS ${NATIVE_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY ${SOURCE_DIR}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot configure the default preset's build in ${NATIVE_DIR}")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${NATIVE_DIR} -j3 --target _ofsgiu sgitool
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot build libofsgiu's Python module and sgitool in ${NATIVE_DIR}")
endif()
