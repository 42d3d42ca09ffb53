# Builds the front-end and turns ui/dist into a compiled resource table.
# Inputs: UI_DIR, NPM, RCC, QRC (the .qrc to write), OUT (the .cpp to write), and the build
# settings passed on to the front-end (API_BASE, API_TOKEN, SERVER_ADDR).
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

file(GLOB_RECURSE files RELATIVE "${UI_DIR}/dist" "${UI_DIR}/dist/*")
list(SORT files)
set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/ui\">\n")
foreach(f IN LISTS files)
    set(alias "${f}")
    string(REPLACE "&" "&amp;" alias "${alias}")
    string(REPLACE "<" "&lt;" alias "${alias}")
    string(REPLACE ">" "&gt;" alias "${alias}")
    string(REPLACE "\"" "&quot;" alias "${alias}")
    set(source "${UI_DIR}/dist/${f}")
    string(REPLACE "&" "&amp;" source "${source}")
    string(REPLACE "<" "&lt;" source "${source}")
    string(REPLACE ">" "&gt;" source "${source}")
    string(APPEND qrc "  <file alias=\"${alias}\">${source}</file>\n")
endforeach()
string(APPEND qrc "</qresource>\n</RCC>\n")
file(WRITE "${QRC}" "${qrc}")

execute_process(COMMAND "${RCC}" --name tovra_ui --output "${OUT}" "${QRC}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rcc could not compile the front-end's resource table.")
endif()
