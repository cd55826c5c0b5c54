// What a failure means, in words an operator can act on: the system's error values by their
// symbolic name and the system's own message, and the library's result codes by their constants.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace qeltool {

// "ERROR_FILE_NOT_FOUND (2): The system cannot find the file specified." The name is known for the
// values the library's headers list; the message comes from the system (FormatMessageW).
std::string DescribeError(DWORD error);
// The symbolic name, or "" when the table does not know the value.
const char *ErrorName(DWORD error);

// "QELADM_NO_RESOURCES" for 2, "" for a value that is no administration code.
const char *AdminResultName(int32_t result);

}  // namespace qeltool
