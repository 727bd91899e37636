# find_package(Talvor CONFIG REQUIRED) gives Talvor::Talvor: talvor.h, the import library for
# the consumer's linker (Talvor.lib for MSVC and other MSVC-style toolchains, libTalvor.dll.a
# for mingw) and bin/Talvor.dll as $<TARGET_FILE:Talvor::Talvor>, to copy beside the program.
get_filename_component(_talvor_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(MSVC OR CMAKE_IMPORT_LIBRARY_SUFFIX STREQUAL ".lib")
  set(_talvor_implibs Talvor.lib)
else()
  # GNU ld reads the MSVC format as well.
  set(_talvor_implibs libTalvor.dll.a Talvor.lib)
endif()
set(_talvor_implib "")
foreach(_talvor_name ${_talvor_implibs})
  if(NOT _talvor_implib AND EXISTS "${_talvor_prefix}/lib/${_talvor_name}")
    set(_talvor_implib "${_talvor_prefix}/lib/${_talvor_name}")
  endif()
endforeach()

if(NOT _talvor_implib)
  set(Talvor_FOUND FALSE)
  set(Talvor_NOT_FOUND_MESSAGE
    "${_talvor_prefix}/lib holds no import library for this linker (${_talvor_implibs})")
elseif(NOT TARGET Talvor::Talvor)
  add_library(Talvor::Talvor SHARED IMPORTED)
  set_target_properties(Talvor::Talvor PROPERTIES
    IMPORTED_LOCATION "${_talvor_prefix}/bin/Talvor.dll"
    IMPORTED_IMPLIB "${_talvor_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_talvor_prefix}/include")
endif()
unset(_talvor_prefix)
unset(_talvor_implibs)
unset(_talvor_implib)
unset(_talvor_name)
