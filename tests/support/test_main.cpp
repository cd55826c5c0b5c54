// Test main: dispatches child roles, else runs the tests. Programs linked with the static library run
// the library's attach work themselves, as the DLL's entry point would.
#include <gtest/gtest.h>
#include <windows.h>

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
  if (!qeltest::RunChildRoleIfRequested(&exit_code)) {
    testing::InitGoogleTest(&argc, argv);
    exit_code = RUN_ALL_TESTS();
  }
#ifdef QEL_TEST_ATTACH_LIBRARY
  qel::DetachLibrary(false);
#endif
  return exit_code;
}
