# Builds the front end in FRONTEND_DIR with NPM: `npm ci` when node_modules is
# missing or older than package-lock.json, then `npm run build` (which writes
# FRONTEND_DIR/dist). Run as `cmake -DFRONTEND_DIR=... -DNPM=... -P <this>`.

if(NOT EXISTS "${FRONTEND_DIR}/package.json")
  message(WARNING "front end: ${FRONTEND_DIR}/package.json is missing; the program gets no page")
  return()
endif()
if(NOT NPM)
  message(FATAL_ERROR "front end: npm was not found; run scripts/install-deps.sh")
endif()

if(NOT EXISTS "${FRONTEND_DIR}/node_modules"
   OR "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${FRONTEND_DIR}/node_modules/.package-lock.json")
  message(STATUS "front end: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front end: npm ci failed (${rc})")
  endif()
endif()

message(STATUS "front end: npm run build")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front end: npm run build failed (${rc})")
endif()
if(NOT EXISTS "${FRONTEND_DIR}/dist/index.html")
  message(FATAL_ERROR "front end: the build wrote no dist/index.html")
endif()
