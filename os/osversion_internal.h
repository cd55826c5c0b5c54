// Operating-system version detection: the decision tables, the process-wide cache and the system
// calls detection makes, kept apart so that each can be tested on its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "qel_osversion.h"

namespace qel {

// The constant strings GetOSVersionString hands out; "0" means no string was decided.
inline constexpr char kVersionNone[] = "0";
inline constexpr char kVersion50[] = "5.0";
inline constexpr char kVersion51[] = "5.1";
inline constexpr char kVersion52[] = "5.2";
inline constexpr char kVersion60[] = "6.0";
inline constexpr char kVersion61[] = "6.1";
inline constexpr char kVersion62[] = "6.2";
inline constexpr char kVersion63[] = "6.3";

// Processor architectures of SYSTEM_INFO that change the OS code.
inline constexpr uint32_t kArchitectureAmd64 = 9;  // PROCESSOR_ARCHITECTURE_AMD64
inline constexpr uint32_t kArchitectureIa64 = 6;   // PROCESSOR_ARCHITECTURE_IA64

// ---- NT-family table -------------------------------------------------------------------------
// One row per line of the release table; the first row whose conditions all hold decides.

enum class ExtendedData : uint8_t { Any, Present, Absent };
// Product type 1 is a workstation; 2 (domain controller), 3 (server) and any other value count as
// a server, so that every value of the field has a row.
enum class ProductKind : uint8_t { Any, Workstation, Server };
// Other is every architecture but AMD64 and IA64 (x86 above all).
enum class ArchitectureKind : uint8_t { Any, Amd64, Ia64, Other };

struct NtVersionRow {
  uint32_t majorMin, majorMax;  // inclusive, unsigned
  uint32_t minorMin, minorMax;  // inclusive, unsigned
  ExtendedData extended;
  ProductKind product;
  ArchitectureKind architecture;
  uint32_t code;              // OS code to store
  const char *versionString;  // string to store; nullptr leaves the cached string as it is
};

inline constexpr uint32_t kAnyNumber = 0xFFFFFFFFu;

// Releases newer than the table's own (every version from 6.4 on: 6.4 and above, 7, 8, 9, 10.x
// with x not 0, 11 and above) are systems with object namespaces: they report as the Windows 10
// family so that "newer than Windows 2000" stays true for them.
inline constexpr NtVersionRow kNtVersionTable[] = {
    // clang-format off
    // major     minor        extended                product                   architecture              code     string
    {0, 4,       0, kAnyNumber, ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Any,    0x3001, nullptr},
    // 10.0 and every major version from 7 on
    {7, kAnyNumber, 0, kAnyNumber, ExtendedData::Any,  ProductKind::Any,         ArchitectureKind::Amd64,  0x3063, kVersion63},
    {7, kAnyNumber, 0, kAnyNumber, ExtendedData::Any,  ProductKind::Any,         ArchitectureKind::Ia64,   0x3064, kVersion63},
    {7, kAnyNumber, 0, kAnyNumber, ExtendedData::Any,  ProductKind::Any,         ArchitectureKind::Other,  0x3062, kVersion63},
    {6, 6,       0, 0,          ExtendedData::Absent,  ProductKind::Any,         ArchitectureKind::Any,    0x3050, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Amd64,  0x3051, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Ia64,   0x3052, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Other,  0x3050, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Amd64,  0x3054, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Ia64,   0x3055, kVersion60},
    {6, 6,       0, 0,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Other,  0x3053, kVersion60},
    {6, 6,       1, 1,          ExtendedData::Absent,  ProductKind::Any,         ArchitectureKind::Any,    0x3056, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Amd64,  0x3057, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Ia64,   0x3058, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Other,  0x3056, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Amd64,  0x305A, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Ia64,   0x305B, kVersion61},
    {6, 6,       1, 1,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Other,  0x3059, kVersion61},
    {6, 6,       2, 2,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Amd64,  0x305E, kVersion62},
    {6, 6,       2, 2,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Ia64,   0x3060, kVersion62},
    {6, 6,       2, 2,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Other,  0x305C, kVersion62},
    {6, 6,       3, 3,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Amd64,  0x305F, kVersion63},
    {6, 6,       3, 3,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Ia64,   0x3061, kVersion63},
    {6, 6,       3, 3,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Other,  0x305D, kVersion63},
    // 6.4 and above
    {6, 6,       4, kAnyNumber, ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Amd64,  0x3063, kVersion63},
    {6, 6,       4, kAnyNumber, ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Ia64,   0x3064, kVersion63},
    {6, 6,       4, kAnyNumber, ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Other,  0x3062, kVersion63},
    {5, 5,       0, 0,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Any,    0x3002, kVersion50},
    {5, 5,       1, 1,          ExtendedData::Any,     ProductKind::Any,         ArchitectureKind::Any,    0x3003, kVersion51},
    {5, 5,       2, 2,          ExtendedData::Absent,  ProductKind::Any,         ArchitectureKind::Any,    0x3004, kVersion52},
    {5, 5,       2, 2,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Amd64,  0x3031, kVersion52},
    {5, 5,       2, 2,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Amd64,  0x3041, kVersion52},
    {5, 5,       2, 2,          ExtendedData::Present, ProductKind::Workstation, ArchitectureKind::Ia64,   0x3032, kVersion52},
    {5, 5,       2, 2,          ExtendedData::Present, ProductKind::Server,      ArchitectureKind::Ia64,   0x3042, kVersion52},
    {5, 5,       2, 2,          ExtendedData::Present, ProductKind::Any,         ArchitectureKind::Other,  0x3004, kVersion52},
    // 5.3 and above: an NT system the table does not know.
    {0, kAnyNumber, 0, kAnyNumber, ExtendedData::Any,  ProductKind::Any,         ArchitectureKind::Any,    0x3000, nullptr},
    // clang-format on
};

inline constexpr size_t kNtVersionRowCount = sizeof(kNtVersionTable) / sizeof(kNtVersionTable[0]);

constexpr bool RowMatches(const NtVersionRow &row, uint32_t major, uint32_t minor, bool extended,
                          uint32_t productType, uint32_t architecture) {
  if (major < row.majorMin || major > row.majorMax || minor < row.minorMin || minor > row.minorMax)
    return false;
  if (row.extended == ExtendedData::Present && !extended) return false;
  if (row.extended == ExtendedData::Absent && extended) return false;
  const bool workstation = productType == VER_NT_WORKSTATION;
  if (row.product == ProductKind::Workstation && !workstation) return false;
  if (row.product == ProductKind::Server && workstation) return false;
  switch (row.architecture) {
    case ArchitectureKind::Any: return true;
    case ArchitectureKind::Amd64: return architecture == kArchitectureAmd64;
    case ArchitectureKind::Ia64: return architecture == kArchitectureIa64;
    case ArchitectureKind::Other:
      return architecture != kArchitectureAmd64 && architecture != kArchitectureIa64;
  }
  return false;
}

// Index of the row that decides for these values; the last row matches everything.
constexpr size_t FindNtVersionRow(uint32_t major, uint32_t minor, bool extended,
                                  uint32_t productType, uint32_t architecture) {
  for (size_t i = 0; i < kNtVersionRowCount; ++i)
    if (RowMatches(kNtVersionTable[i], major, minor, extended, productType, architecture)) return i;
  return kNtVersionRowCount - 1;
}

constexpr const NtVersionRow &DecideNtVersion(uint32_t major, uint32_t minor, bool extended,
                                              uint32_t productType, uint32_t architecture) {
  return kNtVersionTable[FindNtVersionRow(major, minor, extended, productType, architecture)];
}

static_assert(DecideNtVersion(5, 1, true, 1, 0).code == QEL_OS_XP);
static_assert(DecideNtVersion(5, 3, true, 1, 0).code == QEL_OS_NT_UNKNOWN);

// ---- 95 family -------------------------------------------------------------------------------

// OS code of a 95-family system from its version numbers alone; 4.10 may still turn out to be a
// Millennium system by its registry value (NeedsMillenniumCheck).
constexpr uint32_t Decide95FamilyCode(uint32_t major, uint32_t minor) {
  if (major != 4) return QEL_OS_95_UNKNOWN;
  switch (minor) {
    case 0: return QEL_OS_95;
    case 10: return QEL_OS_98;
    case 90: return QEL_OS_ME;
    default: return QEL_OS_95_UNKNOWN;
  }
}
constexpr bool NeedsMillenniumCheck(uint32_t major, uint32_t minor) { return major == 4 && minor == 10; }

// ---- detection -------------------------------------------------------------------------------

static_assert(sizeof(OSVERSIONINFOEXW) == 284, "extended version record");
static_assert(sizeof(OSVERSIONINFOW) == 276, "plain version record");

// The system calls detection makes. SystemOsVersionSources() gives the real ones; tests pass
// their own to reach failures the system does not produce.
using NativeSystemInfoFunction = void(WINAPI *)(SYSTEM_INFO *info);
struct OsVersionSources {
  BOOL(WINAPI *getVersionEx)(OSVERSIONINFOW *info);
  // GetNativeSystemInfo looked up by name, or nullptr when the system has none.
  NativeSystemInfoFunction (*findNativeSystemInfo)();
  void(WINAPI *getSystemInfo)(SYSTEM_INFO *info);
  LSTATUS(WINAPI *regOpenKeyEx)(HKEY root, const char *subKey, DWORD options, REGSAM access,
                                HKEY *result);
  LSTATUS(WINAPI *regQueryValueEx)(HKEY key, const char *name, DWORD *reserved, DWORD *type,
                                   BYTE *data, DWORD *size);
  LSTATUS(WINAPI *regCloseKey)(HKEY key);
};

const OsVersionSources &SystemOsVersionSources();

// The three cached values. Each is one aligned 32-bit word written by a single store, so readers
// never see a torn value and detection needs no lock.
struct OsVersionCache {
  std::atomic<uint32_t> osType{0};
  std::atomic<uint32_t> osCode{0};
  std::atomic<const char *> versionString{kVersionNone};
};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<const char *>::is_always_lock_free,
              "cached values are plain aligned words");

// The process-wide cache the exports use.
OsVersionCache &ProcessOsVersionCache();

// Detects the version and overwrites the values it decides; any number of runs, from any thread.
void DetectOSVersion(OsVersionCache &cache, const OsVersionSources &sources);
void DetectOSVersion();

// What the exports do, on a given cache and given system calls.
uint32_t CachedOSType(OsVersionCache &cache, const OsVersionSources &sources);
uint32_t CachedOSVersion(OsVersionCache &cache, const OsVersionSources &sources);
const char *CachedOSVersionString(OsVersionCache &cache, const OsVersionSources &sources);

}  // namespace qel
