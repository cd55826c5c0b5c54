// Shared memory administration: block names, section names and the section primitives.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_security.h"
#include "shmadmin/shmadmin_internal.h"

namespace qel {

namespace {

// No object namespaces at or below this OS code (NT 4.0 and older, the 95 family).
constexpr uint32_t kLastCodeWithoutNamespaces = 0x3001;

MapViewCall CurrentMapView = nullptr;

int32_t InvalidName() {
  SetLastError(ERROR_INVALID_NAME);
  return QELADM_INVALID_ARGUMENT;
}

}  // namespace

int32_t ReadBlockName(const char *caller_name, BlockName *name) {
  // The caller's bytes are read only as far as they are readable, and copied once: every later step
  // works on the copy, whatever the caller's memory does meanwhile.
  const size_t length = ProbeStringLength(caller_name, kMaxPassedNameBytes);
  if (length == kStringUnreadable || length == kStringTooLong) return InvalidName();
  QelBuffer<char> copy(static_cast<char *>(Qmalloc(static_cast<uint32_t>(length + 1), 0)));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return QELADM_NO_RESOURCES;
  }
  std::memcpy(copy.get(), caller_name, length);
  copy.get()[length] = '\0';
  const char *backslash = std::strrchr(copy.get(), '\\');
  const char *proper = backslash != nullptr ? backslash + 1 : copy.get();
  // Cutting a longer name could make two blocks one.
  if (std::strlen(proper) >= kBlockNameBytes) return InvalidName();
  name->proper = proper;
  name->passed = std::move(copy);
  return QELADM_OK;
}

ShortName ProperSectionName(const char *proper, const char *suffix) {
  ShortName result{};  // 99 bytes of name, "_", 10 digits and the terminator fit
  std::snprintf(result.text, sizeof result.text, "%s_%s", proper, suffix);
  return result;
}

ShortName ProperVersionName(const char *proper, uint32_t id) {
  ShortName result{};
  std::snprintf(result.text, sizeof result.text, "%s_%lu", proper, static_cast<unsigned long>(id));
  return result;
}

ShortName StagingSectionName(uint32_t n, uint32_t os_code) {
  ShortName result{};
  std::snprintf(result.text, sizeof result.text, "%s%s_%lu",
                os_code > kLastCodeWithoutNamespaces ? "Global\\" : "", QELADM_STAGING_NAME,
                static_cast<unsigned long>(n));
  return result;
}

QelBuffer<char> PassedSectionName(const char *passed, const char *suffix) {
  const size_t bytes = std::strlen(passed) + 1 + std::strlen(suffix) + 1;
  QelBuffer<char> result(static_cast<char *>(Qmalloc(static_cast<uint32_t>(bytes), 0)));
  if (!result) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return result;
  }
  std::snprintf(result.get(), bytes, "%s_%s", passed, suffix);
  return result;
}

HANDLE CreateAdminSection(const char *name, uint32_t size) {
  // Callers read ERROR_ALREADY_EXISTS right after: no earlier value may stand in for it.
  SetLastError(ERROR_SUCCESS);
  return QCreateFileMapping(INVALID_HANDLE_VALUE, GetNULLSecurityAttr(), PAGE_READWRITE, 0, size, name);
}

void *MapAdminView(HANDLE section, DWORD access, uint32_t bytes) {
  if (CurrentMapView != nullptr) return CurrentMapView(section, access, bytes);
  return QMapViewOfFile(section, access, 0, 0, bytes);
}

void SetMapViewForTest(MapViewCall call) { CurrentMapView = call; }

void WriteControl(BlockControl *control, uint32_t id, uint32_t size) {
  // Other processes read the section at any time: keep the two stores, in this order.
  auto *shared = static_cast<volatile BlockControl *>(control);
  shared->size = size;
  shared->version_id = id;
}

}  // namespace qel
