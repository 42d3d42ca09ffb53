# Copies the built page (SRC) to DST when it has been built; says so when it has not.
if(EXISTS "${SRC}/index.html")
    file(REMOVE_RECURSE "${DST}")
    file(COPY "${SRC}/" DESTINATION "${DST}")
else()
    message(STATUS "No built page in ${SRC}: run npm run build in ui/ before running tovra.exe")
endif()
