# clang for 32-bit Windows with the MSVC ABI, linking through lld-link with its defaults: a project
# built the way an MSVC toolchain builds it, here without a Windows SDK. So nothing is linked by
# default (no C runtime, no system import libraries) and the compiler checks only compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER clang)
endif()
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_C_FLAGS_INIT "-ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Xlinker /nodefaultlib")
