// Test main: dispatches child roles, else runs the tests. Programs linked with the static library run
// the library's attach work themselves, as the DLL's entry point would.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "support/child_process.h"

#ifdef QEL_TEST_ATTACH_LIBRARY
#include "dll/library_entry.h"
#endif

int main(int argc, char **argv) {
  // A crash must end the process with its code, never wait on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#ifdef QEL_TEST_ATTACH_LIBRARY
  qel::AttachLibrary();
#endif
  int exit_code = 0;
  const bool child = qeltest::RunChildRoleIfRequested(&exit_code);
  if (!child) {
    testing::InitGoogleTest(&argc, argv);
    exit_code = RUN_ALL_TESTS();
  }
#ifdef QEL_TEST_ATTACH_LIBRARY
  qel::DetachLibrary(false);
#endif
  // The last act of a passing run: the marker cmake/wine-run.sh looks for before it reruns a program
  // that Wine crashed on its way out.
  const char *marker = std::getenv("QEL_SUCCESS_MARKER");
  if (!child && exit_code == 0 && marker != nullptr) {
    std::fflush(stdout);
    std::printf("%s\n", marker);
    std::fflush(stdout);
  }
  return exit_code;
}
