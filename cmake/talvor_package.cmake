# What `cmake --install` lays out and `cmake --build BUILD --target package` zips:
#   bin/      Talvor.dll (debug information split off), talvor-sim.exe, talvor-monitor.exe
#   lib/      libTalvor.dll.a (mingw), Talvor.lib (MSVC), cmake/Talvor/ (find_package)
#   include/  talvor.h
#   examples/, bindings/pascal/, bindings/dotnet/README.md, bindings/node/README.md, README.md, docs/ (the pages README links to), LICENSE,
#   CHANGELOG.md
# The package is talvor-VERSION-win32.zip or -win64.zip; the DLL's debug information is in
# talvor-VERSION-winNN-debug.zip, whose bin/Talvor.dll.debug unpacks beside the DLL, where a
# debugger finds it through the DLL's debug link.
if(TALVOR_ARCH STREQUAL x86)
  set(TALVOR_PACKAGE_NAME talvor-${PROJECT_VERSION}-win32)
else()
  set(TALVOR_PACKAGE_NAME talvor-${PROJECT_VERSION}-win64)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL GNU AND CMAKE_OBJCOPY)
  # -g does not change the code GCC makes; it gives the split-off file something to hold.
  get_property(src_targets DIRECTORY src PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${src_targets})
    target_compile_options(${t} PRIVATE -g)
  endforeach()
  # Only what is not needed to load and link goes: the export table stays (tests check it).
  set(release_dir ${CMAKE_BINARY_DIR}/release)
  add_custom_command(OUTPUT ${release_dir}/Talvor.dll ${release_dir}/Talvor.dll.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${release_dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:Talvor> ${release_dir}/Talvor.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=${release_dir}/Talvor.dll.debug
            $<TARGET_FILE:Talvor> ${release_dir}/Talvor.dll
    DEPENDS Talvor VERBATIM)
  add_custom_target(talvor_release_dll ALL
    DEPENDS ${release_dir}/Talvor.dll ${release_dir}/Talvor.dll.debug)
  install(PROGRAMS ${release_dir}/Talvor.dll DESTINATION bin)
  install(FILES ${release_dir}/Talvor.dll.debug DESTINATION bin COMPONENT debug)
  install(TARGETS Talvor ARCHIVE DESTINATION lib)
  set(components Talvor debug)
else()
  # MSVC keeps debug information in a PDB of its own (RelWithDebInfo, Debug), not packaged.
  install(TARGETS Talvor RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  set(components Talvor)
endif()
if(TALVOR_MSVC_LIB)
  install(FILES ${TALVOR_MSVC_LIB} DESTINATION lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/talvor.h DESTINATION include)

include(CMakePackageConfigHelpers)
# The version file also refuses a consumer of the other bitness.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TalvorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/TalvorConfig.cmake
              ${CMAKE_BINARY_DIR}/TalvorConfigVersion.cmake
        DESTINATION lib/cmake/Talvor)

# The examples as a user gets them; their tests and the list of those tests stay here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
  REGEX "/examples/(CMakeLists\\.txt|tests)$" EXCLUDE
  PATTERN node_modules EXCLUDE PATTERN bin EXCLUDE PATTERN obj EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs)
# The NuGet and npm packages' own READMEs, which the pages link to.
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/README.md DESTINATION bindings/dotnet)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/node/README.md DESTINATION bindings/node)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME talvor)
set(CPACK_PACKAGE_VENDOR "the Talvor authors")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_FILE_NAME ${TALVOR_PACKAGE_NAME})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Both zips unpack into the same folder, talvor-VERSION-winNN/.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_ARCHIVE_TALVOR_FILE_NAME ${TALVOR_PACKAGE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${TALVOR_PACKAGE_NAME}-debug)
# The programs lose their symbols too; the DLL above is already stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/talvor_sha256sums.cmake)
include(CPack)
