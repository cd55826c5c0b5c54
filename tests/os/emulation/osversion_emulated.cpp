// Version detection end to end under one Windows version that Wine emulates for this program.
//
// The program is copied to osversion_<case>.exe; Wine picks the emulated version by the file name
// (HKCU\Software\Wine\AppDefaults\<exe>\Version), and the program picks its row of kCases by the
// same name. The program carries a supportedOS manifest: without it Wine reports 6.2 for every
// version from 8 on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "os/osversion_internal.h"
#include "../reported_system.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "support/child_process.h"

namespace {

struct EmulatedCase {
  const wchar_t *name;  // the program runs as osversion_<name>.exe
  // What GetVersionExW reports there with the extended record.
  DWORD platform, major, minor;
  BYTE productType;
  // The "Version" value under HKLM\Software\Microsoft\Windows\CurrentVersion as the driver left
  // it for this run (nullptr: absent); checked only where detection reads it (4.10).
  const char *versionValue;
  // Expected results; the code depends on the native architecture (AMD64 in a 64-bit prefix, x86
  // in a 32-bit one).
  uint32_t type, codeAmd64, codeX86;
  const char *string;
};

constexpr char kPlain98[] = "Microsoft Windows 98";
constexpr char kMillennium[] = "Microsoft Windows Millennium Edition";

// clang-format off
constexpr EmulatedCase kCases[] = {
    // name                  platform major minor product value        type  AMD64   x86     string
    {L"win10",               2, 10, 0,  1, nullptr,     2, 0x3063, 0x3062, "6.3"},
    {L"win81",               2, 6,  3,  1, nullptr,     2, 0x305F, 0x305D, "6.3"},
    {L"win8",                2, 6,  2,  1, nullptr,     2, 0x305E, 0x305C, "6.2"},
    {L"win7",                2, 6,  1,  3, nullptr,     2, 0x305A, 0x3059, "6.1"},  // Wine 8 reports a server
    {L"win2008r2",           2, 6,  1,  1, nullptr,     2, 0x3057, 0x3056, "6.1"},
    {L"win2008",             2, 6,  0,  3, nullptr,     2, 0x3054, 0x3053, "6.0"},
    {L"vista",               2, 6,  0,  1, nullptr,     2, 0x3051, 0x3050, "6.0"},
    {L"win2003",             2, 5,  2,  3, nullptr,     2, 0x3041, 0x3004, "5.2"},
    {L"winxp64",             2, 5,  2,  1, nullptr,     2, 0x3031, 0x3004, "5.2"},
    {L"winxp",               2, 5,  1,  1, nullptr,     2, 0x3003, 0x3003, "5.1"},
    {L"win2k",               2, 5,  0,  1, nullptr,     2, 0x3002, 0x3002, "5.0"},
    {L"nt40",                2, 4,  0,  1, nullptr,     2, 0x3001, 0x3001, "0"},
    {L"winme",               1, 4,  90, 0, nullptr,     1, 0x2003, 0x2003, "0"},
    {L"win98_novalue",       1, 4,  10, 0, nullptr,     1, 0x2002, 0x2002, "0"},
    {L"win98_plain",         1, 4,  10, 0, kPlain98,    1, 0x2002, 0x2002, "0"},
    {L"win98_millennium",    1, 4,  10, 0, kMillennium, 1, 0x2003, 0x2003, "0"},
    {L"win95",               1, 4,  0,  0, nullptr,     1, 0x2001, 0x2001, "0"},
};
// clang-format on

// The row named by this program's file name, or nullptr.
const EmulatedCase *ThisCase() {
  std::wstring self = qeltest::SelfPath();
  const size_t slash = self.find_last_of(L"\\/");
  std::wstring file = slash == std::wstring::npos ? self : self.substr(slash + 1);
  const std::wstring prefix = L"osversion_", suffix = L".exe";
  if (file.size() <= prefix.size() + suffix.size() || _wcsnicmp(file.c_str(), prefix.c_str(), prefix.size()) != 0 ||
      _wcsicmp(file.c_str() + file.size() - suffix.size(), suffix.c_str()) != 0)
    return nullptr;
  const std::wstring name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
  for (const EmulatedCase &c : kCases)
    if (_wcsicmp(c.name, name.c_str()) == 0) return &c;
  return nullptr;
}

using Reported = qeltest::ReportedSystem;

class EmulatedVersion : public testing::Test {
 protected:
  void SetUp() override {
    row_ = ThisCase();
    ASSERT_NE(row_, nullptr) << "run this program as osversion_<case>.exe, <case> one of kCases";
    reported_ = qeltest::ReadReportedSystem();
  }
  const EmulatedCase *row_ = nullptr;
  Reported reported_;
};

// Tests that the emulation is in effect: the system reports the version this row expects (a run
// under the wrong version, or none, would otherwise pass for the wrong reasons).
TEST_F(EmulatedVersion, SystemReportsTheEmulatedVersion) {
  ASSERT_TRUE(reported_.extended);
  EXPECT_EQ(reported_.info.dwPlatformId, row_->platform);
  EXPECT_EQ(reported_.info.dwMajorVersion, row_->major);
  EXPECT_EQ(reported_.info.dwMinorVersion, row_->minor);
  EXPECT_EQ(reported_.info.wProductType, row_->productType);
  EXPECT_TRUE(reported_.architecture == 9 || reported_.architecture == 0) << reported_.architecture;

  if (row_->platform == 1 && row_->minor == 10) {
    // The "Version" value the driver set (or removed) for this run, read through the same 32-bit
    // view detection uses.
    char text[300] = {};
    DWORD size = sizeof(text) - 1, type = 0;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion",
                                   0, KEY_READ, &key);
    ASSERT_EQ(status, ERROR_SUCCESS);
    status = RegQueryValueExA(key, "Version", nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    RegCloseKey(key);
    if (row_->versionValue == nullptr) {
      EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << text;
    } else {
      ASSERT_EQ(status, ERROR_SUCCESS);
      EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
      EXPECT_STREQ(text, row_->versionValue);
    }
  }
}

// Tests that the three exports report what the version table gives for what this system reports,
// and that this matches the row written by hand for the emulated release.
TEST_F(EmulatedVersion, ExportsFollowTheTable) {
  const uint32_t type = GetOSType(), code = GetOSVersion();
  const char *text = GetOSVersionString();
  printf("[ emulated ] %ls: reports %lu %lu.%lu product %u arch %u -> type %u code 0x%04X string \"%s\"\n",
         row_->name, reported_.info.dwPlatformId, reported_.info.dwMajorVersion,
         reported_.info.dwMinorVersion, reported_.info.wProductType, reported_.architecture, type, code,
         text);

  // From the table, for the values reported here.
  if (reported_.info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    EXPECT_EQ(type, QEL_OS_TYPE_95);
    uint32_t expected = qel::Decide95FamilyCode(reported_.info.dwMajorVersion, reported_.info.dwMinorVersion);
    if (qel::NeedsMillenniumCheck(reported_.info.dwMajorVersion, reported_.info.dwMinorVersion) &&
        row_->versionValue != nullptr && std::strstr(row_->versionValue, "Millennium") != nullptr)
      expected = QEL_OS_ME;
    EXPECT_EQ(code, expected);
    EXPECT_STREQ(text, "0");
  } else {
    EXPECT_EQ(type, QEL_OS_TYPE_NT);
    const qel::NtVersionRow &decided =
        qel::DecideNtVersion(reported_.info.dwMajorVersion, reported_.info.dwMinorVersion, reported_.extended,
                             reported_.info.wProductType, reported_.architecture);
    EXPECT_EQ(code, decided.code);
    EXPECT_STREQ(text, decided.versionString != nullptr ? decided.versionString : "0");
  }

  // From the hand-written row.
  EXPECT_EQ(type, row_->type);
  EXPECT_EQ(code, reported_.architecture == 9 ? row_->codeAmd64 : row_->codeX86);
  EXPECT_STREQ(text, row_->string);
  // Answers stay the same (the string is one constant, not a copy).
  EXPECT_EQ(GetOSVersion(), code);
  EXPECT_EQ(GetOSVersionString(), text);
}

// Child: opens a mutex by the exact name given, with the plain system call. Exit 1 found, 0 not
// found, 2 any other failure.
QEL_CHILD_ROLE(open_mutex) {
  if (argc < 1) return 3;
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, argv[0]);
  if (mutex != nullptr) {
    CloseHandle(mutex);
    return 1;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : 2;
}

// Tests that names land in the namespace the OS code calls for, as another process sees them:
// from 2000 on scope 1 is "Global\" and scope 0 "Local\"; before it a name stays bare whatever the
// scope. On Wine a bare name is the same object as "Local\" and "Global\" is a namespace apart.
TEST_F(EmulatedVersion, NamesAsAnotherProcessSeesThem) {
  const bool namespaces = GetOSVersion() > QEL_OS_NT4;
  struct NameCase {
    int32_t scope;
    const wchar_t *openPrefix;
    bool found;
  } const cases[] = {
      {QEL_SCOPE_GLOBAL, L"Global\\", namespaces},
      {QEL_SCOPE_GLOBAL, L"", !namespaces},
      {QEL_SCOPE_LOCAL, L"Local\\", true},
      {QEL_SCOPE_LOCAL, L"", true},
      {QEL_SCOPE_LOCAL, L"Global\\", false},
  };
  for (const NameCase &c : cases) {
    const std::wstring name = qeltest::UniqueName(L"qelosver");
    SCOPED_TRACE(testing::Message() << "scope " << c.scope << ", opened as " << c.openPrefix << "<name>");
    HANDLE mutex = TCreateMutex(nullptr, FALSE, name.c_str(), c.scope);
    ASSERT_NE(mutex, nullptr) << GetLastError();
    qeltest::ChildProcess child = qeltest::SpawnChild(L"open_mutex", {std::wstring(c.openPrefix) + name});
    ASSERT_TRUE(child.started());
    const long exitCode = child.Wait(30000);
    if (exitCode == -1) child.Terminate();
    EXPECT_EQ(exitCode, c.found ? 1 : 0);
    CloseHandle(mutex);
  }
}

}  // namespace
