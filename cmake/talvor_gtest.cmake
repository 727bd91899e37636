# GoogleTest for the tests: an installed package built for the target first, else a source
# tree built with this project's toolchain. With neither, testing is turned off for this
# configure (BUILD_TESTING is shadowed, not overwritten, so a later configure looks again).
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(gtest_source_default /usr/src/googletest)
else()
  set(gtest_source_default "")
endif()
set(TALVOR_GTEST_SOURCE_DIR "${gtest_source_default}" CACHE PATH
  "GoogleTest source tree, used when no GTest package for the target is found")

# A cross build must not take the build machine's own libgtest (Debian's lives in /usr):
# packages are searched below CMAKE_FIND_ROOT_PATH only. GTest_DIR still points anywhere.
set(package_mode "${CMAKE_FIND_ROOT_PATH_MODE_PACKAGE}")
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
find_package(GTest CONFIG QUIET)
if(NOT GTest_FOUND)
  find_package(GTest QUIET)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE "${package_mode}")

if(GTest_FOUND AND TARGET GTest::gtest_main)
  message(STATUS "GoogleTest: installed package")
elseif(TALVOR_GTEST_SOURCE_DIR AND EXISTS ${TALVOR_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(STATUS "GoogleTest: built from ${TALVOR_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TALVOR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  message(WARNING "GoogleTest not found (no GTest package for this target, and "
    "TALVOR_GTEST_SOURCE_DIR='${TALVOR_GTEST_SOURCE_DIR}' holds no source tree): testing is "
    "off. Give -DTALVOR_GTEST_SOURCE_DIR=DIR or -DGTest_DIR=DIR, or -DBUILD_TESTING=OFF.")
  set(BUILD_TESTING OFF)
endif()
