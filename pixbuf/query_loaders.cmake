# Writes the loaders.cache that gdk-pixbuf-query-loaders makes for the
# system's loaders in SYSTEM_DIR and LOADER to OUTPUT, replacing it only
# when complete. PRELOAD, if set, is the sanitizer runtime the loader needs.
file(GLOB system_loaders ${SYSTEM_DIR}/*.so)
# An installed SGI loader (of a package of ours) would answer for "sgi" too.
list(FILTER system_loaders EXCLUDE REGEX "/libpixbufloader-sgi\\.so$")
set(env)
if(PRELOAD)
  set(env ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()
execute_process(COMMAND ${env} ${QUERY} ${system_loaders} ${LOADER} OUTPUT_FILE ${OUTPUT}.part
                RESULT_VARIABLE result)
file(READ ${OUTPUT}.part cache)
if(NOT result EQUAL 0 OR NOT cache MATCHES "\"sgi\"")
  message(FATAL_ERROR "${QUERY} did not register ${LOADER} (${result})")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
