# Fails unless LIBRARY's dynamic symbol table defines exactly the nine kernel
# operations and the calls for hosts (buffered writes).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # Code and data symbols only; the linker's own markers are absolute (A).
  if(line MATCHES "^[0-9a-fA-F]* *[TtDdBbRrWwVvi] +([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
set(expected KernelAlloc KernelClose KernelFree KernelOnFilterLoad KernelOpen
             KernelPrepareBitmap8 KernelRead KernelSeek KernelWrite OckrnuBeginBufferedWrites
             OckrnuEndBufferedWrites)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
