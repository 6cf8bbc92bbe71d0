# Writes the loaders.cache that gdk-pixbuf-query-loaders makes for the
# system's loaders in SYSTEM_DIR and LOADER to OUTPUT, replacing it only
# when complete.
file(GLOB system_loaders ${SYSTEM_DIR}/*.so)
execute_process(COMMAND ${QUERY} ${system_loaders} ${LOADER} OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE result)
file(READ ${OUTPUT}.part cache)
if(NOT result EQUAL 0 OR NOT cache MATCHES "\"sgi\"")
  message(FATAL_ERROR "${QUERY} did not register ${LOADER} (${result})")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
