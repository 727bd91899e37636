# The version has one home, include/talvor.h, which hosts use as it is; the project takes
# TALVOR_VERSION from it (VERSIONINFO, package names, the package's version file).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/talvor.h version_lines
  REGEX "^#define TALVOR_VERSION(_MAJOR|_MINOR|_PATCH)? ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define TALVOR_VERSION_${part} +([0-9]+)" found "${version_lines}")
  if(NOT found)
    message(FATAL_ERROR "include/talvor.h: no TALVOR_VERSION_${part}")
  endif()
  list(APPEND TALVOR_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN TALVOR_VERSION . TALVOR_VERSION)
string(REGEX MATCH "#define TALVOR_VERSION +\"([^\"]*)\"" found "${version_lines}")
if(NOT CMAKE_MATCH_1 STREQUAL TALVOR_VERSION)
  message(FATAL_ERROR "include/talvor.h: TALVOR_VERSION \"${CMAKE_MATCH_1}\" does not match "
                      "the numbers ${TALVOR_VERSION}")
endif()
