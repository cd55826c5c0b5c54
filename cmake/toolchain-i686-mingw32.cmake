# Cross-compiles for 32-bit Windows with the posix thread-model mingw-w64 compilers and runs the
# results under Wine through cmake/wine-run.sh (which keeps the Wine prefix inside the build tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QEL_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${QEL_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${QEL_TRIPLE}-windres)
set(CMAKE_DLLTOOL      ${QEL_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP      ${QEL_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
