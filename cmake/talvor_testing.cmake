# Test programs are Windows programs run under Wine by the rig of this build tree. Every test
# needs the rig fixture (prefix, null-modem pairs, server), which CTest starts and stops.
set(TALVOR_RIG ${PROJECT_SOURCE_DIR}/tests/rig/rig.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVOR_RIG};run;${CMAKE_BINARY_DIR})

add_test(NAME rig_start COMMAND ${TALVOR_RIG} start ${CMAKE_BINARY_DIR})
add_test(NAME rig_stop COMMAND ${TALVOR_RIG} stop ${CMAKE_BINARY_DIR})
set_tests_properties(rig_start PROPERTIES FIXTURES_SETUP wine_rig TIMEOUT 300)
set_tests_properties(rig_stop PROPERTIES FIXTURES_CLEANUP wine_rig TIMEOUT 60)

# talvor_test(NAME [SERIAL] [TIMEOUT s] SOURCES ... [LIBS ...] [ARGS ...] [NO_GTEST])
# SERIAL: uses the rig's null-modem pairs, so runs alone among such tests.
function(talvor_test name)
  cmake_parse_arguments(T "SERIAL;NO_GTEST" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support)
  if(NOT T_NO_GTEST)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED wine_rig)
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK null_modem)
  endif()
endfunction()
