// Operating-system version detection and its three exports.
#include "os/osversion_internal.h"

#include <cstring>

namespace qel {
namespace {

// GetNativeSystemInfo exists from XP on; looked up by name so that the library loads without it.
NativeSystemInfoFunction FindSystemNativeSystemInfo() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<NativeSystemInfoFunction>(
      reinterpret_cast<void *>(GetProcAddress(kernel32, "GetNativeSystemInfo")));
}

// Windows 98 and Millennium both report 4.10 on some builds; Millennium names itself in the
// "Version" value. The narrow registry calls are the ones the 95 family implements.
bool VersionValueSaysMillennium(const OsVersionSources &sources) {
  HKEY key = nullptr;
  if (sources.regOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 0,
                           KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  // The value is read into 260 bytes; one more byte keeps the text terminated even when the
  // stored string fills the buffer without a terminator of its own.
  char text[261] = {};
  DWORD type = 0;
  DWORD size = 260;
  const LSTATUS status =
      sources.regQueryValueEx(key, "Version", nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
  sources.regCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return false;
  text[size < 260 ? size : 260] = '\0';
  return std::strstr(text, "Millennium") != nullptr;
}

void Detect95Family(OsVersionCache &cache, const OsVersionSources &sources, uint32_t major,
                    uint32_t minor) {
  cache.osType.store(QEL_OS_TYPE_95, std::memory_order_release);
  uint32_t code = Decide95FamilyCode(major, minor);
  if (NeedsMillenniumCheck(major, minor) && VersionValueSaysMillennium(sources)) code = QEL_OS_ME;
  // One store of the final value: a concurrent reader never sees an intermediate code.
  cache.osCode.store(code, std::memory_order_release);
}

uint32_t NativeArchitecture(const OsVersionSources &sources) {
  SYSTEM_INFO info = {};
  if (NativeSystemInfoFunction native = sources.findNativeSystemInfo())
    native(&info);
  else
    sources.getSystemInfo(&info);
  return info.wProcessorArchitecture;
}

void DetectNtFamily(OsVersionCache &cache, const OsVersionSources &sources,
                    const OSVERSIONINFOEXW &info, bool extended) {
  const uint32_t architecture = NativeArchitecture(sources);
  cache.osType.store(QEL_OS_TYPE_NT, std::memory_order_release);
  const NtVersionRow &row = DecideNtVersion(info.dwMajorVersion, info.dwMinorVersion, extended,
                                            extended ? info.wProductType : 0, architecture);
  cache.osCode.store(row.code, std::memory_order_release);
  if (row.versionString != nullptr)
    cache.versionString.store(row.versionString, std::memory_order_release);
}

BOOL WINAPI SystemGetVersionEx(OSVERSIONINFOW *info) { return GetVersionExW(info); }

}  // namespace

const OsVersionSources &SystemOsVersionSources() {
  static constexpr OsVersionSources sources = {
      SystemGetVersionEx, FindSystemNativeSystemInfo, GetSystemInfo,
      RegOpenKeyExA,      RegQueryValueExA,           RegCloseKey,
  };
  return sources;
}

OsVersionCache &ProcessOsVersionCache() {
  static constinit OsVersionCache cache;
  return cache;
}

void DetectOSVersion(OsVersionCache &cache, const OsVersionSources &sources) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  const bool extended = sources.getVersionEx(reinterpret_cast<OSVERSIONINFOW *>(&info)) != FALSE;
  if (!extended) {
    // Systems before NT 4.0 SP6 know only the plain record; start it clean so nothing a failed
    // call left behind is read as data.
    info = {};
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (sources.getVersionEx(reinterpret_cast<OSVERSIONINFOW *>(&info)) == FALSE) {
      cache.osType.store(QEL_OS_TYPE_95, std::memory_order_release);
      cache.osCode.store(QEL_OS_95_UNKNOWN, std::memory_order_release);
      return;
    }
  }
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
    Detect95Family(cache, sources, info.dwMajorVersion, info.dwMinorVersion);
  else
    DetectNtFamily(cache, sources, info, extended);
}

void DetectOSVersion() { DetectOSVersion(ProcessOsVersionCache(), SystemOsVersionSources()); }

uint32_t CachedOSType(OsVersionCache &cache, const OsVersionSources &sources) {
  if (uint32_t type = cache.osType.load(std::memory_order_acquire); type != 0) return type;
  DetectOSVersion(cache, sources);
  return cache.osType.load(std::memory_order_acquire);
}

uint32_t CachedOSVersion(OsVersionCache &cache, const OsVersionSources &sources) {
  if (uint32_t code = cache.osCode.load(std::memory_order_acquire); code != 0) return code;
  DetectOSVersion(cache, sources);
  return cache.osCode.load(std::memory_order_acquire);
}

const char *CachedOSVersionString(OsVersionCache &cache, const OsVersionSources &sources) {
  // Compared by text: "not detected yet" is the text "0", whichever pointer holds it.
  if (const char *text = cache.versionString.load(std::memory_order_acquire);
      std::strcmp(text, kVersionNone) != 0)
    return text;
  DetectOSVersion(cache, sources);
  return cache.versionString.load(std::memory_order_acquire);
}

}  // namespace qel

QEL_API(uint32_t) GetOSType(void) {
  return qel::CachedOSType(qel::ProcessOsVersionCache(), qel::SystemOsVersionSources());
}

QEL_API(uint32_t) GetOSVersion(void) {
  return qel::CachedOSVersion(qel::ProcessOsVersionCache(), qel::SystemOsVersionSources());
}

QEL_API(const char *) GetOSVersionString(void) {
  return qel::CachedOSVersionString(qel::ProcessOsVersionCache(), qel::SystemOsVersionSources());
}
