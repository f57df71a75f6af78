# Runs the web UI build into OUT_DIR (cmake -P). Fails the build with a clear
# message when the web UI cannot be built.
if(NOT EXISTS "${WEB_DIR}/node_modules")
  message(FATAL_ERROR "web UI: ${WEB_DIR}/node_modules is missing; run 'bash scripts/setup' first")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "web UI: npm was not found; run 'bash scripts/setup' first")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "web UI: 'npm run build' failed (${rc}); the executable cannot embed the UI")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "web UI: the build produced no index.html in ${OUT_DIR}")
endif()
file(TOUCH "${STAMP}")
