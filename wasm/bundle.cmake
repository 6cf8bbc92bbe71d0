# Puts the Emscripten core and the package's JavaScript together, one file
# for each way of loading it: an ES module, a CommonJS module, and for the
# page a classic script holding the worker's whole code in one function
# (a worker made from its text runs from a local folder too).
file(READ ${CORE} core)
# Emscripten's own exports of createCore (module.exports, AMD) go: each file
# says what it exports itself, and a bundler takes the ES module for one.
string(FIND "${core}" "if (typeof exports === 'object' && typeof module === 'object')" trailer)
if(trailer EQUAL -1)
  message(FATAL_ERROR "${CORE}: Emscripten's exports of createCore not found")
endif()
string(SUBSTRING "${core}" 0 ${trailer} core)
file(READ ${API} api)
set(names "read, info, write, toImageData, SgiError")
set(body "${core}\n${api}\n")
file(WRITE ${PACKAGE}/ofsgiu.mjs "${body}export { ${names} };\n")
file(WRITE ${PACKAGE}/ofsgiu.cjs "${body}module.exports = { ${names} };\n")
file(COPY ${PACKAGE_SOURCE}/ofsgiu.d.ts ${PACKAGE_SOURCE}/README.md DESTINATION ${PACKAGE})
configure_file(${PACKAGE_SOURCE}/package.json.in ${PACKAGE}/package.json @ONLY)
file(READ ${WEB_SOURCE}/worker.js worker)
file(WRITE ${WEB}/decoder.js
  "// The page's worker: the ofsgiu package and its message loop, run by the page\n"
  "// from this function's text.\n"
  "function ofsgiuWorker() {\n${body}${worker}}\n")
file(COPY ${WEB_SOURCE}/index.html ${WEB_SOURCE}/page.js ${WEB_SOURCE}/page.css DESTINATION ${WEB})
