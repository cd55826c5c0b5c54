# qel_find_llvm_tool(<variable> <tool>): finds an LLVM tool (llvm-dlltool, lld-link, clang) on the
# host. Debian installs each under a versioned name (llvm-dlltool-14) and its unversioned package
# adds the plain name; either serves, the plain name first, then the newest version. LLVM's own
# bin/ folders are searched last. The result is cached in <variable> (<variable>-NOTFOUND if none).
function(qel_find_llvm_tool variable tool)
  set(names ${tool})
  foreach(version RANGE 11 40)
    list(PREPEND versioned ${tool}-${version})
  endforeach()
  file(GLOB llvm_bin_dirs LIST_DIRECTORIES true /usr/lib/llvm-*/bin)
  list(SORT llvm_bin_dirs COMPARE NATURAL ORDER DESCENDING)
  find_program(${variable} NAMES ${names} ${versioned} PATHS ${llvm_bin_dirs}
               NO_CMAKE_FIND_ROOT_PATH DOC "LLVM's ${tool}")
endfunction()
