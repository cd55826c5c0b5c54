// OS version detection: the release table, detection against scripted system answers, the cache,
// and the real exports on the system the tests run on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/osversion_internal.h"
#include "reported_system.h"
#include "qel_osversion.h"

namespace {

using qel::kAnyNumber;

constexpr uint32_t kX86 = PROCESSOR_ARCHITECTURE_INTEL;  // 0
constexpr uint32_t kArm64 = 12;                          // any architecture but AMD64 and IA64
constexpr uint32_t kAmd64 = 9;
constexpr uint32_t kIa64 = 6;

struct TableCase {
  uint32_t major, minor;
  bool extended;
  uint32_t productType, architecture;
  uint32_t code;
  const char *string;  // nullptr: the cached string is left as it is
};

// clang-format off
const TableCase kTableCases[] = {
    // NT 4.0 and older, major compared unsigned (0 included); nothing else consulted.
    {4, 0, true, 1, kAmd64, 0x3001, nullptr},
    {0, 0, false, 0, kX86, 0x3001, nullptr},
    {3, 51, true, 3, kIa64, 0x3001, nullptr},
    {4, kAnyNumber, false, 0, kX86, 0x3001, nullptr},
    // 10.0: architecture even without extended data, product type never; string "6.3".
    {10, 0, true, 1, kAmd64, 0x3063, "6.3"},
    {10, 0, false, 0, kAmd64, 0x3063, "6.3"},
    {10, 0, true, 3, kIa64, 0x3064, "6.3"},
    {10, 0, true, 3, kX86, 0x3062, "6.3"},
    {10, 0, false, 0, kArm64, 0x3062, "6.3"},
    // 10.x, x not 0: reported as the Windows 10 family.
    {10, 1, true, 1, kAmd64, 0x3063, "6.3"},
    {10, kAnyNumber, false, 0, kIa64, 0x3064, "6.3"},
    {10, 5, true, 2, kX86, 0x3062, "6.3"},
    // 6.0: without extended data neither product nor architecture counts.
    {6, 0, false, 3, kAmd64, 0x3050, "6.0"},
    {6, 0, true, 1, kAmd64, 0x3051, "6.0"},
    {6, 0, true, 1, kIa64, 0x3052, "6.0"},
    {6, 0, true, 1, kX86, 0x3050, "6.0"},
    {6, 0, true, 3, kAmd64, 0x3054, "6.0"},
    {6, 0, true, 2, kIa64, 0x3055, "6.0"},
    {6, 0, true, 3, kArm64, 0x3053, "6.0"},
    {6, 0, true, 0, kX86, 0x3053, "6.0"},  // a product type other than 1 counts as a server
    // 6.1: the same shape, server codes = workstation codes + 3.
    {6, 1, false, 1, kIa64, 0x3056, "6.1"},
    {6, 1, true, 1, kAmd64, 0x3057, "6.1"},
    {6, 1, true, 1, kIa64, 0x3058, "6.1"},
    {6, 1, true, 1, kX86, 0x3056, "6.1"},
    {6, 1, true, 3, kAmd64, 0x305A, "6.1"},
    {6, 1, true, 2, kIa64, 0x305B, "6.1"},
    {6, 1, true, 2, kX86, 0x3059, "6.1"},
    // 6.2 and 6.3: architecture sets the low digit, product type never counts.
    {6, 2, true, 1, kAmd64, 0x305E, "6.2"},
    {6, 2, false, 0, kIa64, 0x3060, "6.2"},
    {6, 2, true, 3, kX86, 0x305C, "6.2"},
    {6, 3, false, 0, kAmd64, 0x305F, "6.3"},
    {6, 3, true, 3, kIa64, 0x3061, "6.3"},
    {6, 3, true, 1, kArm64, 0x305D, "6.3"},
    // 6.4 and above: reported as the Windows 10 family.
    {6, 4, true, 1, kAmd64, 0x3063, "6.3"},
    {6, 4, false, 0, kIa64, 0x3064, "6.3"},
    {6, kAnyNumber, true, 3, kX86, 0x3062, "6.3"},
    // 5.0, 5.1: nothing else consulted.
    {5, 0, true, 3, kAmd64, 0x3002, "5.0"},
    {5, 1, false, 0, kIa64, 0x3003, "5.1"},
    // 5.2: server codes = workstation codes + 0x10 on 64-bit processors.
    {5, 2, false, 3, kAmd64, 0x3004, "5.2"},
    {5, 2, true, 1, kAmd64, 0x3031, "5.2"},
    {5, 2, true, 2, kAmd64, 0x3041, "5.2"},
    {5, 2, true, 1, kIa64, 0x3032, "5.2"},
    {5, 2, true, 3, kIa64, 0x3042, "5.2"},
    {5, 2, true, 1, kX86, 0x3004, "5.2"},
    {5, 2, true, 3, kArm64, 0x3004, "5.2"},
    // 7, 8, 9, 11 and above: newer systems, reported as the Windows 10 family.
    {7, 0, true, 1, kAmd64, 0x3063, "6.3"},
    {8, 1, true, 3, kIa64, 0x3064, "6.3"},
    {9, 0, false, 0, kX86, 0x3062, "6.3"},
    {11, 0, true, 1, kAmd64, 0x3063, "6.3"},
    {kAnyNumber, kAnyNumber, true, 1, kArm64, 0x3062, "6.3"},
    // 5.3 and above: an NT version the table does not know.
    {5, 3, true, 1, kAmd64, 0x3000, nullptr},
    {5, kAnyNumber, false, 0, kX86, 0x3000, nullptr},
};
// clang-format on

std::string Describe(const TableCase &c) {
  return std::to_string(c.major) + "." + std::to_string(c.minor) + (c.extended ? " ext" : " plain") +
         " product " + std::to_string(c.productType) + " arch " + std::to_string(c.architecture);
}

// Tests that every row of the NT-family table gives its code and string, and that the cases reach
// every row (a row no case reaches is a row nobody has checked).
TEST(OsVersionTable, EveryRowGivesItsCodeAndString) {
  std::set<size_t> rowsReached;
  for (const TableCase &c : kTableCases) {
    SCOPED_TRACE(Describe(c));
    rowsReached.insert(
        qel::FindNtVersionRow(c.major, c.minor, c.extended, c.productType, c.architecture));
    const qel::NtVersionRow &row =
        qel::DecideNtVersion(c.major, c.minor, c.extended, c.productType, c.architecture);
    EXPECT_EQ(row.code, c.code);
    if (c.string == nullptr)
      EXPECT_EQ(row.versionString, nullptr);
    else
      EXPECT_STREQ(row.versionString, c.string);
  }
  EXPECT_EQ(rowsReached.size(), qel::kNtVersionRowCount);
}

// Tests that the codes keep the order callers rely on: every known release from 5.0 on, and every
// newer one, is above 0x3001 (object namespaces); older ones and the unknown 5.3 and above are not.
TEST(OsVersionTable, NamespaceBoundaryFollowsTheRelease) {
  for (const TableCase &c : kTableCases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(c.code > QEL_OS_NT4, c.major >= 6 || (c.major == 5 && c.minor <= 2));
  }
}

// Every OS code by its public name.
constexpr uint32_t kPublicOsCodes[] = {
    QEL_OS_95_UNKNOWN, QEL_OS_95,          QEL_OS_98,         QEL_OS_ME,         QEL_OS_NT_UNKNOWN,
    QEL_OS_NT4,        QEL_OS_2000,        QEL_OS_XP,         QEL_OS_2003,       QEL_OS_XP_X64,
    QEL_OS_XP_IA64,    QEL_OS_2003_X64,    QEL_OS_2003_IA64,  QEL_OS_VISTA,      QEL_OS_VISTA_X64,
    QEL_OS_VISTA_IA64, QEL_OS_2008,        QEL_OS_2008_X64,   QEL_OS_2008_IA64,  QEL_OS_7,
    QEL_OS_7_X64,      QEL_OS_7_IA64,      QEL_OS_2008R2,     QEL_OS_2008R2_X64, QEL_OS_2008R2_IA64,
    QEL_OS_8,          QEL_OS_81,          QEL_OS_8_X64,      QEL_OS_81_X64,     QEL_OS_8_IA64,
    QEL_OS_81_IA64,    QEL_OS_10,          QEL_OS_10_X64,     QEL_OS_10_IA64,
};

// Tests that every code detection can store has a public constant of that value (every row of the
// NT-family table, every 95-family answer, Millennium found through the registry), and that no two
// constants share a value.
TEST(OsVersionTable, EveryCodeHasAPublicConstant) {
  const std::set<uint32_t> named(std::begin(kPublicOsCodes), std::end(kPublicOsCodes));
  EXPECT_EQ(named.size(), std::size(kPublicOsCodes));
  std::set<uint32_t> produced{QEL_OS_ME};
  for (const qel::NtVersionRow &row : qel::kNtVersionTable) produced.insert(row.code);
  for (uint32_t major = 0; major <= 5; ++major)
    for (uint32_t minor = 0; minor <= 100; ++minor)
      produced.insert(qel::Decide95FamilyCode(major, minor));
  for (uint32_t code : produced)
    EXPECT_EQ(named.count(code), 1u) << "no constant for 0x" << std::hex << code;
}

// ---- detection against scripted system answers --------------------------------------------

// What the scripted system answers; the fake system calls below read it and count their calls.
struct ScriptedSystem {
  // GetVersionExW
  bool acceptsExtendedRecord = true;
  bool acceptsPlainRecord = true;
  DWORD platform = VER_PLATFORM_WIN32_NT;
  DWORD major = 6, minor = 1;
  BYTE productType = VER_NT_WORKSTATION;
  // architectures
  bool hasNativeSystemInfo = true;
  WORD nativeArchitecture = kAmd64;
  WORD systemArchitecture = kX86;
  // registry
  LSTATUS openStatus = ERROR_SUCCESS;
  LSTATUS queryStatus = ERROR_SUCCESS;
  DWORD valueType = REG_SZ;
  std::string valueBytes;  // written as given, no terminator added

  // observed
  std::vector<DWORD> versionRecordSizes;
  int nativeCalls = 0, systemInfoCalls = 0, opens = 0, queries = 0, closes = 0;
  bool openArgumentsRight = true, queryArgumentsRight = true;

  int Calls() const {
    return static_cast<int>(versionRecordSizes.size()) + nativeCalls + systemInfoCalls + opens +
           queries + closes;
  }
};

ScriptedSystem g_system;
const HKEY kFakeKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4321));

BOOL WINAPI FakeGetVersionEx(OSVERSIONINFOW *info) {
  g_system.versionRecordSizes.push_back(info->dwOSVersionInfoSize);
  const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW);
  if (extended ? !g_system.acceptsExtendedRecord : !g_system.acceptsPlainRecord) {
    // A failing system may still have scribbled on the record.
    std::memset(reinterpret_cast<char *>(info) + sizeof(DWORD), 0x5A,
                info->dwOSVersionInfoSize - sizeof(DWORD));
    return FALSE;
  }
  info->dwPlatformId = g_system.platform;
  info->dwMajorVersion = g_system.major;
  info->dwMinorVersion = g_system.minor;
  if (extended) reinterpret_cast<OSVERSIONINFOEXW *>(info)->wProductType = g_system.productType;
  return TRUE;
}

void WINAPI FakeNativeSystemInfo(SYSTEM_INFO *info) {
  ++g_system.nativeCalls;
  info->wProcessorArchitecture = g_system.nativeArchitecture;
}
qel::NativeSystemInfoFunction FakeFindNativeSystemInfo() {
  return g_system.hasNativeSystemInfo ? FakeNativeSystemInfo : nullptr;
}
void WINAPI FakeGetSystemInfo(SYSTEM_INFO *info) {
  ++g_system.systemInfoCalls;
  info->wProcessorArchitecture = g_system.systemArchitecture;
}

LSTATUS WINAPI FakeRegOpenKeyEx(HKEY root, const char *subKey, DWORD, REGSAM access, HKEY *result) {
  ++g_system.opens;
  g_system.openArgumentsRight &= root == HKEY_LOCAL_MACHINE && access == KEY_READ &&
                                 std::strcmp(subKey, "Software\\Microsoft\\Windows\\CurrentVersion") == 0;
  if (g_system.openStatus != ERROR_SUCCESS) return g_system.openStatus;
  *result = kFakeKey;
  return ERROR_SUCCESS;
}
LSTATUS WINAPI FakeRegQueryValueEx(HKEY key, const char *name, DWORD *, DWORD *type, BYTE *data,
                                   DWORD *size) {
  ++g_system.queries;
  g_system.queryArgumentsRight &= key == kFakeKey && std::strcmp(name, "Version") == 0 && *size == 260;
  if (g_system.queryStatus != ERROR_SUCCESS) return g_system.queryStatus;
  if (g_system.valueBytes.size() > *size) return ERROR_MORE_DATA;
  *type = g_system.valueType;
  std::memcpy(data, g_system.valueBytes.data(), g_system.valueBytes.size());
  *size = static_cast<DWORD>(g_system.valueBytes.size());
  return ERROR_SUCCESS;
}
LSTATUS WINAPI FakeRegCloseKey(HKEY key) {
  EXPECT_EQ(key, kFakeKey);
  ++g_system.closes;
  return ERROR_SUCCESS;
}

constexpr qel::OsVersionSources kScriptedSources = {
    FakeGetVersionEx, FakeFindNativeSystemInfo, FakeGetSystemInfo,
    FakeRegOpenKeyEx, FakeRegQueryValueEx,      FakeRegCloseKey,
};

std::string Text(const char *chars) { return std::string(chars); }

struct DetectionCase {
  const char *what;
  ScriptedSystem system;
  uint32_t type, code;
  const char *string;
};

ScriptedSystem Nt(DWORD major, DWORD minor, BYTE productType, WORD nativeArch, WORD systemArch) {
  ScriptedSystem s;
  s.major = major;
  s.minor = minor;
  s.productType = productType;
  s.nativeArchitecture = nativeArch;
  s.systemArchitecture = systemArch;
  return s;
}
ScriptedSystem WithoutNative(ScriptedSystem s) {
  s.hasNativeSystemInfo = false;
  return s;
}
ScriptedSystem PlainRecordOnly(ScriptedSystem s) {
  s.acceptsExtendedRecord = false;
  return s;
}
ScriptedSystem Win9x(DWORD major, DWORD minor) {
  ScriptedSystem s;
  s.platform = VER_PLATFORM_WIN32_WINDOWS;
  s.major = major;
  s.minor = minor;
  s.productType = 0;
  return s;
}
ScriptedSystem Win98Registry(LSTATUS open, LSTATUS query, DWORD type, std::string bytes) {
  ScriptedSystem s = Win9x(4, 10);
  s.openStatus = open;
  s.queryStatus = query;
  s.valueType = type;
  s.valueBytes = std::move(bytes);
  return s;
}

// A 260-byte value with no terminator whose last letters spell the word: found only if the whole
// buffer is read, and the read must stop at the buffer's end.
std::string FullBufferEndingIn(const std::string &word) {
  return std::string(260 - word.size(), 'x') + word;
}

// Tests that detection turns each scripted system into the right type, code and string: native
// architecture preferred, GetSystemInfo as fallback, the plain record after a refused extended
// one, both refused, the 95 family and its registry step with every failure of that step.
TEST(OsVersionDetection, ScriptedSystemsGiveTheirCodes) {
  const DetectionCase cases[] = {
      {"XP", Nt(5, 1, 1, kAmd64, kX86), 2, 0x3003, "5.1"},
      {"2000", Nt(5, 0, 1, kX86, kX86), 2, 0x3002, "5.0"},
      {"32-bit process on 64-bit 7 Professional", Nt(6, 1, 1, kAmd64, kX86), 2, 0x3057, "6.1"},
      {"no GetNativeSystemInfo, GetSystemInfo says AMD64", WithoutNative(Nt(6, 1, 1, kX86, kAmd64)), 2,
       0x3057, "6.1"},
      {"no GetNativeSystemInfo, x86", WithoutNative(Nt(6, 1, 1, kAmd64, kX86)), 2, 0x3056, "6.1"},
      {"Server 2003 x64", Nt(5, 2, 3, kAmd64, kX86), 2, 0x3041, "5.2"},
      {"5.2 plain record only", PlainRecordOnly(Nt(5, 2, 3, kAmd64, kX86)), 2, 0x3004, "5.2"},
      {"6.0 plain record only", PlainRecordOnly(Nt(6, 0, 3, kAmd64, kX86)), 2, 0x3050, "6.0"},
      {"6.2 plain record only, arch still read", PlainRecordOnly(Nt(6, 2, 1, kAmd64, kX86)), 2, 0x305E,
       "6.2"},
      {"10.0", Nt(10, 0, 1, kAmd64, kX86), 2, 0x3063, "6.3"},
      {"6.4", Nt(6, 4, 1, kX86, kX86), 2, 0x3062, "6.3"},
      {"NT 4.0", Nt(4, 0, 1, kX86, kX86), 2, 0x3001, "0"},
      {"7.0", Nt(7, 0, 1, kX86, kX86), 2, 0x3062, "6.3"},
      {"5.3 unknown", Nt(5, 3, 1, kX86, kX86), 2, 0x3000, "0"},
      {"platform 0 counts as NT", [] { auto s = Nt(5, 1, 1, kX86, kX86); s.platform = 0; return s; }(),
       2, 0x3003, "5.1"},
      {"both records refused",
       [] { auto s = Nt(6, 1, 1, kX86, kX86); s.acceptsExtendedRecord = s.acceptsPlainRecord = false; return s; }(),
       1, 0x2000, "0"},
      {"95", Win9x(4, 0), 1, 0x2001, "0"},
      {"ME", Win9x(4, 90), 1, 0x2003, "0"},
      {"4.3 unknown", Win9x(4, 3), 1, 0x2000, "0"},
      {"95 family 5.0", Win9x(5, 0), 1, 0x2000, "0"},
      {"98, no key", Win98Registry(ERROR_FILE_NOT_FOUND, 0, REG_SZ, ""), 1, 0x2002, "0"},
      {"98, no value", Win98Registry(0, ERROR_FILE_NOT_FOUND, REG_SZ, ""), 1, 0x2002, "0"},
      {"98, value too long", Win98Registry(0, 0, REG_SZ, std::string(300, 'M') + "Millennium"), 1,
       0x2002, "0"},
      {"98, value not REG_SZ", Win98Registry(0, 0, REG_EXPAND_SZ, Text("Millennium Edition")), 1,
       0x2002, "0"},
      {"98, plain 98", Win98Registry(0, 0, REG_SZ, Text("Windows 98")), 1, 0x2002, "0"},
      {"98, Millennium", Win98Registry(0, 0, REG_SZ, Text("Windows Millennium Edition") + '\0'), 1,
       0x2003, "0"},
      {"98, Millennium filling the buffer", Win98Registry(0, 0, REG_SZ, FullBufferEndingIn("Millennium")),
       1, 0x2003, "0"},
      {"98, word cut by the buffer's end", Win98Registry(0, 0, REG_SZ, FullBufferEndingIn("Millenniu")),
       1, 0x2002, "0"},
  };
  for (const DetectionCase &c : cases) {
    SCOPED_TRACE(c.what);
    g_system = c.system;
    qel::OsVersionCache cache;
    qel::DetectOSVersion(cache, kScriptedSources);
    EXPECT_EQ(cache.osType.load(), c.type);
    EXPECT_EQ(cache.osCode.load(), c.code);
    EXPECT_STREQ(cache.versionString.load(), c.string);

    // The extended record first, the plain one only after a refusal.
    const std::vector<DWORD> sizes = c.system.acceptsExtendedRecord ? std::vector<DWORD>{284}
                                                                    : std::vector<DWORD>{284, 276};
    EXPECT_EQ(g_system.versionRecordSizes, sizes);
    const bool readsArchitecture = c.type == 2;
    EXPECT_EQ(g_system.nativeCalls, readsArchitecture && c.system.hasNativeSystemInfo ? 1 : 0);
    EXPECT_EQ(g_system.systemInfoCalls, readsArchitecture && !c.system.hasNativeSystemInfo ? 1 : 0);
    // The registry only for 4.10, with the right key and value, closed whenever it was opened.
    const bool readsRegistry = c.system.platform == 1 && c.system.major == 4 && c.system.minor == 10 &&
                               c.system.acceptsExtendedRecord;
    EXPECT_EQ(g_system.opens, readsRegistry ? 1 : 0);
    EXPECT_EQ(g_system.closes, g_system.opens - (c.system.openStatus != ERROR_SUCCESS ? 1 : 0));
    EXPECT_TRUE(g_system.openArgumentsRight);
    EXPECT_TRUE(g_system.queryArgumentsRight);
  }
}

// Tests that a detection leaves a string it did not decide as it was, rather than resetting it.
TEST(OsVersionDetection, UndecidedStringIsLeftAlone) {
  for (const ScriptedSystem &system : {Nt(4, 0, 1, kX86, kX86), Win9x(4, 0), Nt(5, 3, 1, kX86, kX86)}) {
    g_system = system;
    qel::OsVersionCache cache;
    cache.versionString.store(qel::kVersion52);
    qel::DetectOSVersion(cache, kScriptedSources);
    EXPECT_EQ(cache.versionString.load(), qel::kVersion52);
  }
}

// ---- the cache ------------------------------------------------------------------------------

// Tests that once a value is cached its export answers without any system call, and that a value
// detection never sets (NT 4.0's string) makes its export detect again at every call.
TEST(OsVersionCache, AnswersFromTheCacheOnceSet) {
  struct CacheCase {
    const char *what;
    ScriptedSystem system;
    bool stringRedetects;
  } cases[] = {
      {"XP", Nt(5, 1, 1, kX86, kX86), false},
      {"6.4", Nt(6, 4, 1, kAmd64, kX86), false},
      {"NT 4.0", Nt(4, 0, 1, kX86, kX86), true},
      {"95", Win9x(4, 0), true},
  };
  for (const CacheCase &c : cases) {
    SCOPED_TRACE(c.what);
    g_system = c.system;
    qel::OsVersionCache cache;
    const uint32_t code = qel::CachedOSVersion(cache, kScriptedSources);
    const int afterFirst = g_system.Calls();
    EXPECT_GT(afterFirst, 0);
    EXPECT_EQ(qel::CachedOSVersion(cache, kScriptedSources), code);
    EXPECT_NE(qel::CachedOSType(cache, kScriptedSources), 0u);
    EXPECT_EQ(g_system.Calls(), afterFirst);

    qel::CachedOSVersionString(cache, kScriptedSources);
    const int afterString = g_system.Calls();
    qel::CachedOSVersionString(cache, kScriptedSources);
    EXPECT_EQ(g_system.Calls() > afterString, c.stringRedetects);
  }
}

// Tests that each export detects on its own when its value is still unset, including the case
// where no version record can be read at all.
TEST(OsVersionCache, EachExportDetectsWhenUnset) {
  g_system = Nt(5, 1, 1, kX86, kX86);
  g_system.acceptsExtendedRecord = g_system.acceptsPlainRecord = false;
  {
    qel::OsVersionCache cache;
    EXPECT_EQ(qel::CachedOSType(cache, kScriptedSources), 1u);
  }
  {
    qel::OsVersionCache cache;
    EXPECT_EQ(qel::CachedOSVersion(cache, kScriptedSources), 0x2000u);
  }
  g_system = Nt(6, 0, 3, kAmd64, kX86);
  qel::OsVersionCache cache;
  EXPECT_STREQ(qel::CachedOSVersionString(cache, kScriptedSources), "6.0");
  EXPECT_EQ(cache.osCode.load(), 0x3054u);
}

// ---- the real system ------------------------------------------------------------------------

using ObservedSystem = qeltest::ReportedSystem;

// Tests that the exports report what the table gives for what this system says about itself, and
// that they keep handing out the same constant string.
TEST(OsVersionExports, ReportThisSystem) {
  const ObservedSystem o = qeltest::ReadReportedSystem();
  ASSERT_TRUE(o.extended);
  ASSERT_EQ(o.info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  const qel::NtVersionRow &row = qel::DecideNtVersion(
      o.info.dwMajorVersion, o.info.dwMinorVersion, true, o.info.wProductType, o.architecture);
  EXPECT_EQ(GetOSType(), QEL_OS_TYPE_NT);
  EXPECT_EQ(GetOSVersion(), row.code);
  const char *text = GetOSVersionString();
  EXPECT_STREQ(text, row.versionString != nullptr ? row.versionString : "0");
  EXPECT_EQ(GetOSVersionString(), text);
}

// Tests that threads racing through a first detection on one cache all see complete, equal
// values: no torn or intermediate value escapes.
TEST(OsVersionExports, ConcurrentFirstDetectionAgrees) {
  const ObservedSystem o = qeltest::ReadReportedSystem();
  const qel::NtVersionRow &row = qel::DecideNtVersion(
      o.info.dwMajorVersion, o.info.dwMinorVersion, o.extended, o.info.wProductType, o.architecture);
  for (int round = 0; round < 20; ++round) {
    qel::OsVersionCache cache;
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(start, nullptr);
    struct Seen {
      uint32_t type = 0, code = 0;
      const char *text = nullptr;
    };
    std::vector<Seen> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        WaitForSingleObject(start, INFINITE);
        const qel::OsVersionSources &sources = qel::SystemOsVersionSources();
        // Each thread asks in a different order, so every export meets an unset value first.
        switch (i % 3) {
          case 0: seen[i].code = qel::CachedOSVersion(cache, sources); break;
          case 1: seen[i].type = qel::CachedOSType(cache, sources); break;
          default: seen[i].text = qel::CachedOSVersionString(cache, sources); break;
        }
        if (!seen[i].type) seen[i].type = qel::CachedOSType(cache, sources);
        if (!seen[i].code) seen[i].code = qel::CachedOSVersion(cache, sources);
        if (!seen[i].text) seen[i].text = qel::CachedOSVersionString(cache, sources);
      });
    SetEvent(start);
    for (std::thread &t : threads) t.join();
    CloseHandle(start);
    for (const Seen &s : seen) {
      EXPECT_EQ(s.type, QEL_OS_TYPE_NT);
      EXPECT_EQ(s.code, row.code);
      EXPECT_STREQ(s.text, row.versionString != nullptr ? row.versionString : "0");
    }
  }
}

}  // namespace
