# Runs of a test program under Windows versions that Wine emulates. Wine chooses the version by the
# program's file name (HKCU\Software\Wine\AppDefaults\<exe>\Version), so the program is copied to
# <stem>_<case>.exe per case and one .reg file registers every copy.
#
# qel_add_emulated_runs(<target> <stem> CASES <case>=<version>[=<"Version" value, "-" for none>] ...)
#   adds the tests <stem>_emulated_<case> (each runs its copy once; the program finds its case by its
#   own file name) and <stem>_emulation_register, the setup of the fixture <stem>_emulation that
#   imports the keys. A case with a third part sets the prefix-wide "Version" value that 95-family
#   detection reads for that run; such runs take turns.
set(QEL_EMULATION_DIR ${CMAKE_CURRENT_LIST_DIR})

function(qel_add_emulated_runs target stem)
  cmake_parse_arguments(arg "" "" "CASES" ${ARGN})
  set(driver ${QEL_EMULATION_DIR}/run_emulated.sh)
  set(wine_run ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set(reg_keys "")
  foreach(entry IN LISTS arg_CASES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 case)
    list(GET parts 1 version)
    set(exe ${stem}_${case}.exe)
    string(APPEND reg_keys "[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${exe}]\n\"Version\"=\"${version}\"\n\n")
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${bin}/${exe})

    set(test ${stem}_emulated_${case})
    list(LENGTH parts count)
    if(count GREATER 2)
      list(GET parts 2 value)
      add_test(NAME ${test} COMMAND sh ${driver} run ${wine_run} ${bin}/${exe} "${value}")
      # The value is prefix-wide: runs that set it take turns.
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK qel_windows_version_value)
    else()
      add_test(NAME ${test} COMMAND sh ${driver} run ${wine_run} ${bin}/${exe})
    endif()
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "wine;${stem}_emulation"
                         ENVIRONMENT "QEL_WINEPREFIX=${QEL_WINEPREFIX}" TIMEOUT 120)
  endforeach()

  set(QEL_EMULATION_REG_KEYS "${reg_keys}")
  set(reg_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_appdefaults.reg)
  configure_file(${QEL_EMULATION_DIR}/appdefaults.reg.in ${reg_file} @ONLY)
  add_test(NAME ${stem}_emulation_register COMMAND sh ${driver} register ${wine_run} ${reg_file})
  set_tests_properties(${stem}_emulation_register PROPERTIES FIXTURES_SETUP ${stem}_emulation
                       FIXTURES_REQUIRED wine ENVIRONMENT "QEL_WINEPREFIX=${QEL_WINEPREFIX}")
endfunction()
