# Builds the front-end (ui/dist) and copies it to DST, where the console finds the page beside
# the program. Inputs: UI_DIR, NPM, DST, STAMP, and the build settings passed on to the front-end
# (API_BASE, API_TOKEN, SERVER_ADDR).
if(NOT EXISTS "${UI_DIR}/node_modules")
    message(FATAL_ERROR "ui/node_modules is missing. Run scripts/setup.sh (it installs the "
                        "front-end's packages with npm ci) and build again.")
endif()

set(ENV{TOVRA_DEFAULT_API_BASE} "${API_BASE}")
set(ENV{TOVRA_DEFAULT_API_TOKEN} "${API_TOKEN}")
set(ENV{TOVRA_DEFAULT_SERVER_ADDR} "${SERVER_ADDR}")
execute_process(COMMAND "${NPM}" run --silent build
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The front-end build (npm run build in ui/) failed.")
endif()
if(NOT EXISTS "${UI_DIR}/dist/index.html")
    message(FATAL_ERROR "The front-end build left no ui/dist/index.html.")
endif()
file(REMOVE_RECURSE "${DST}")
file(COPY "${UI_DIR}/dist/" DESTINATION "${DST}")
file(TOUCH "${STAMP}")
