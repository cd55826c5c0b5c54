/*
 * Opens named sections that already exist, maps them and either hands out the live view or copies
 * the leading bytes. Narrow names are widened and passed to the wide versions, and a copy is made
 * only after its length was checked against the mapped size.
 */
#include "common/sections.h"

#include <cstring>

#include "common/text.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_shmadmin.h"

namespace qeltool {

size_t MappedBytes(const void *view) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
  // The region counts whole pages from the page that holds view: a pointer 16 bytes into a region
  // of 8192 gives 8176, and a 100-byte section gives 4096 with 4 KB pages.
  return info.RegionSize -
         (static_cast<const char *>(view) - static_cast<const char *>(info.BaseAddress));
}

MappedSection OpenSection(const std::wstring &section_name, DWORD access) {
  MappedSection mapped;
  mapped.section.reset(TOpenFileMapping(access, FALSE, section_name.c_str()));
  if (mapped.section) mapped.view.reset(QMapViewOfFile(mapped.section.get(), access, 0, 0, 0));
  // One test covers both failures, as the view stays empty when the section could not be opened.
  if (!mapped.view) {
    mapped.error = GetLastError();
    return mapped;
  }
  mapped.bytes = MappedBytes(mapped.view.get());
  return mapped;
}

MappedSection OpenSection(const std::string &section_name, DWORD access) {
  return OpenSection(WideFromAnsi(section_name), access);
}

bool CopyFromSection(HANDLE section, void *out, size_t bytes, DWORD *error) {
  qel::UniqueView view(QMapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  if (!view) {
    *error = GetLastError();
    return false;
  }
  // Copying past the end of the view would fault.
  if (MappedBytes(view.get()) < bytes) {
    *error = ERROR_INVALID_DATA;
    return false;
  }
  std::memcpy(out, view.get(), bytes);
  return true;
}

bool ReadSectionBytes(const std::wstring &section_name, void *out, size_t bytes, DWORD *error) {
  qel::UniqueHandle section(TOpenFileMapping(FILE_MAP_READ, FALSE, section_name.c_str()));
  if (!section) {
    *error = GetLastError();
    return false;
  }
  return CopyFromSection(section.get(), out, bytes, error);
}

bool ReadSectionBytes(const std::string &section_name, void *out, size_t bytes, DWORD *error) {
  return ReadSectionBytes(WideFromAnsi(section_name), out, bytes, error);
}

bool SectionExists(const std::string &section_name, DWORD *error) {
  qel::UniqueHandle section(
      TOpenFileMapping(FILE_MAP_READ, FALSE, WideFromAnsi(section_name).c_str()));
  if (section) return true;
  // Access denied, for example, still means that the name is in use. *error is written only in
  // this case, so a caller must set it beforehand to tell it from a plain success.
  const DWORD last = GetLastError();
  if (last == ERROR_FILE_NOT_FOUND) return false;
  if (error != nullptr) *error = last;
  return true;
}

std::string BlockControlName(const std::string &name) { return name + "_CTRL"; }

std::string BlockVersionName(const std::string &name, uint32_t id) {
  return name + "_" + std::to_string(id);
}

std::string StagingSectionName(uint32_t number, uint32_t os_code) {
  return std::string(os_code > QEL_OS_NT4 ? "Global\\" : "") + QELADM_STAGING_NAME + "_" +
         std::to_string(number);
}

}  // namespace qeltool
