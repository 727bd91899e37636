# An MSVC-style toolchain for consumers of the package: clang-cl and lld-link, with Wine's
# Windows headers and import libraries standing in for a Windows SDK and C run-time, which
# this machine has not. -DTALVOR_CLANG_CL_ARCH=x86|x64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVOR_CLANG_CL_ARCH)
if(TALVOR_CLANG_CL_ARCH STREQUAL x86)
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
  set(wine_lib /usr/lib/i386-linux-gnu/wine/i386-windows)
  set(machine "/machine:x86 /safeseh:no")
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
  set(wine_lib /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
  set(machine /machine:x64)
endif()
set(CMAKE_C_COMPILER clang-cl-14)
set(CMAKE_LINKER lld-link-14)
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_MT llvm-mt-14)
set(CMAKE_AR llvm-lib-14)
# No C run-time to link a test program with: the compiler checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(wine_include /usr/include/wine/wine)
set(CMAKE_C_FLAGS_INIT "/W4 /WX /GS- /Zl /imsvc ${wine_include}/msvcrt /imsvc ${wine_include}/windows")
# Wine's ucrtbase provides printf and the start-up code.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${machine} /nodefaultlib /entry:mainCRTStartup /manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES
  "${wine_lib}/libucrtbase.a ${wine_lib}/libuser32.a ${wine_lib}/libkernel32.a"
  CACHE STRING "Wine's import libraries in place of the SDK's")
