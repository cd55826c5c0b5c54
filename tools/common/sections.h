// Named sections opened the way a peer process opens them: by their full name, for reading only,
// mapped whole; and the administration's section names as it forms them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/os_internal.h"

namespace qeltool {

// A named section opened and mapped whole, kept open for reading its live words; empty when it
// could not be opened or mapped: error then says why (ERROR_FILE_NOT_FOUND when no process holds
// it), and section is left open when only the mapping failed.
struct MappedSection {
  qel::UniqueHandle section;
  qel::UniqueView view;
  size_t bytes = 0;  // MappedBytes of the view
  DWORD error = ERROR_SUCCESS;
  explicit operator bool() const { return static_cast<bool>(view); }
};
// Opens an existing section by its full name (wide, or narrow in the ANSI code page) with the
// access asked for (FILE_MAP_READ, FILE_MAP_WRITE) and maps it whole.
MappedSection OpenSection(const std::wstring &section_name, DWORD access);
MappedSection OpenSection(const std::string &section_name, DWORD access);

// The bytes of a mapped view, from its base to the end of its region (0 when it cannot be queried).
size_t MappedBytes(const void *view);

// Copies the first bytes of an open section: false with *error when it cannot be mapped, or
// ERROR_INVALID_DATA when it does not cover bytes.
bool CopyFromSection(HANDLE section, void *out, size_t bytes, DWORD *error);
// The same for a section known by its full name (wide, or narrow in the ANSI code page), without
// any lock.
bool ReadSectionBytes(const std::wstring &section_name, void *out, size_t bytes, DWORD *error);
bool ReadSectionBytes(const std::string &section_name, void *out, size_t bytes, DWORD *error);

// True when a section of that name exists. False only when opening it fails with
// ERROR_FILE_NOT_FOUND; any other failure does not prove it gone: it counts as existing and its
// error is left in *error.
bool SectionExists(const std::string &section_name, DWORD *error);

// An administration block's sections: "<name>_CTRL" (its BlockControl) and "<name>_<id>".
std::string BlockControlName(const std::string &name);
std::string BlockVersionName(const std::string &name, uint32_t id);
// The staging section of a number, "QELADM_SHM_NAME_<n>", with "Global\" in front on systems with
// object namespaces (an OS code above QEL_OS_NT4).
std::string StagingSectionName(uint32_t number, uint32_t os_code);

}  // namespace qeltool
