// qelctl os and qelctl stat: what the library detects and what QGetFileInfo reads, as an operator
// sees it, checked against the test's own view of the system and of files it made.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "qel_osversion.h"
#include "qelctl_runner.h"
#include "support/child_process.h"
#include "support/process_steps.h"
#include "support/scratch_directory.h"
#include "support/text.h"

namespace {

using namespace tooltest;

// A file held open without any sharing until the test signals.
QEL_CHILD_ROLE(exclusive_holder) {
  HANDLE file =
      CreateFileW(argv[0], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 10;
  Signal(argv[1], L"held");
  const bool told = AwaitSignal(argv[1], L"release");
  CloseHandle(file);
  return told ? 0 : 11;
}

// Tests that qelctl os reports the library's type, code, version string and its constant's name,
// and this process's WOW64 state.
TEST(QelctlOs, ReportsWhatTheLibraryDetects) {
  const Output output = Qelctl({L"os", L"--json"});
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const Json os = output.json();
  ASSERT_FALSE(os.missing()) << output.out;
  EXPECT_EQ(os["type"].number(), GetOSType());
  EXPECT_EQ(os["code"].number(), GetOSVersion());
  EXPECT_EQ(os["version"].str(), GetOSVersionString());
  char hex[16];
  snprintf(hex, sizeof hex, "0x%04X", GetOSVersion());
  EXPECT_EQ(os["code_hex"].str(), hex);
  // Every code the detection gives has a public constant; the one of the OS this runs on is named.
  EXPECT_EQ(os["code_name"].str().rfind("QEL_OS_", 0), 0u) << os["code_name"].str();
  BOOL wow64 = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_EQ(os["wow64"].boolean(), wow64 != FALSE);

  const Output text = Qelctl({L"os"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find(std::string("code     ") + hex + " " + os["code_name"].str() + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(std::string("version  ") + GetOSVersionString()), std::string::npos)
      << text.out;
}

class QelctlStat : public qeltest::ScratchDirectory {
 protected:
  QelctlStat() : ScratchDirectory(L"qelctl_stat") {}

  // A file of size bytes with the attributes and the last-write time given.
  std::wstring MakeFile(const wchar_t *leaf, DWORD size, DWORD attributes,
                        const FILETIME *written) {
    const std::wstring path = Path(leaf);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    const std::string bytes(size, 'x');
    DWORD done = 0;
    WriteFile(file, bytes.data(), size, &done, nullptr);
    if (written != nullptr) {
      EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, written));
    }
    CloseHandle(file);
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), attributes));
    return path;
  }
};

// 2021-03-04T05:06:07.1234567Z.
FILETIME KnownTime() {
  SYSTEMTIME utc{2021, 3, 4, 4, 5, 6, 7, 0};
  FILETIME time{};
  SystemTimeToFileTime(&utc, &time);
  ULARGE_INTEGER ticks{{time.dwLowDateTime, time.dwHighDateTime}};
  ticks.QuadPart += 1234567;
  return FILETIME{ticks.LowPart, ticks.HighPart};
}

// Tests that a file's size, attributes by name and write time (ISO 8601 UTC, 100 ns digits) come
// out as made, in the text and the JSON form, and that a relative path is made full.
TEST_F(QelctlStat, DescribesAFileAsMade) {
  const FILETIME written = KnownTime();
  const std::wstring path =
      MakeFile(L"report.txt", 12345,
               FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, &written);
  const Output output = Qelctl({L"stat", path, L"--json"});
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const Json file = output.json()["files"][0];
  EXPECT_EQ(file["path"].str(), Narrow(path));
  EXPECT_TRUE(file["ok"].boolean());
  EXPECT_EQ(file["size"].number(), 12345);
  EXPECT_EQ(file["attributes"].number(), 0x23);
  ASSERT_EQ(file["attribute_names"].size(), 3u);
  EXPECT_EQ(file["attribute_names"][0].str(), "READONLY");
  EXPECT_EQ(file["attribute_names"][1].str(), "HIDDEN");
  EXPECT_EQ(file["attribute_names"][2].str(), "ARCHIVE");
  EXPECT_EQ(file["written"].str(), "2021-03-04T05:06:07.1234567Z");
  for (const char *time : {"created", "accessed"}) {
    const std::string value = file[time].str();
    EXPECT_EQ(value.size(), 28u) << value;
    EXPECT_EQ(value.back(), 'Z') << value;
  }

  const Output text = Qelctl({L"stat", L"report.txt"}, {{}, dir_});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind(Narrow(path) + "\n  size        12345 bytes\n"
                                          "  attributes  READONLY, HIDDEN, ARCHIVE (0x00000023)\n",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("  written     2021-03-04T05:06:07.1234567Z\n"), std::string::npos)
      << text.out;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Tests that a file another process holds open without any sharing is still described (the query
// reads the directory, never the file).
TEST_F(QelctlStat, DescribesAFileHeldOpenWithoutSharing) {
  const std::wstring path = MakeFile(L"locked.bin", 77, FILE_ATTRIBUTE_ARCHIVE, nullptr);
  const std::wstring steps = qeltest::UniqueName(L"qelctl_stat_steps");
  ScopedChild holder(qeltest::SpawnChild(L"exclusive_holder", {path, steps}));
  ASSERT_TRUE(AwaitSignal(steps, L"held"));
  ASSERT_EQ(CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE)
      << "the holder does not hold it exclusively";
  const Output output = Qelctl({L"stat", path, L"--json"});
  Signal(steps, L"release");
  EXPECT_EQ(holder->Wait(kStepTimeoutMs), 0);
  ASSERT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.json()["files"][0]["size"].number(), 77);
}

// Tests that every path is tried, the failures say why (a missing file, a directory) and make the
// exit code 1, and the files that could be described still are.
TEST_F(QelctlStat, FailuresSayWhyAndTheOtherPathsAreStillDescribed) {
  const std::wstring good = MakeFile(L"good.txt", 5, FILE_ATTRIBUTE_ARCHIVE, nullptr);
  const std::wstring missing = Path(L"missing.txt");
  const Output output = Qelctl({L"stat", missing, good, dir_, L"--json"});
  EXPECT_EQ(output.exit_code, 1);
  const Json files = output.json()["files"];
  ASSERT_EQ(files.size(), 3u) << output.out;
  EXPECT_FALSE(files[0]["ok"].boolean());
  EXPECT_NE(files[0]["error"].str().find("ERROR_FILE_NOT_FOUND"), std::string::npos)
      << files[0]["error"].str();
  EXPECT_TRUE(files[1]["ok"].boolean());
  EXPECT_EQ(files[1]["size"].number(), 5);
  EXPECT_FALSE(files[2]["ok"].boolean());
  EXPECT_NE(files[2]["error"].str().find("a directory"), std::string::npos);
  EXPECT_NE(output.err.find("qelctl stat: " + Narrow(missing) +
                            ": QGetFileInfo failed: ERROR_FILE_NOT_FOUND (2)"),
            std::string::npos)
      << output.err;

  const Output text = Qelctl({L"stat", missing, good});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out.rfind(Narrow(good) + "\n  size        5 bytes\n", 0), 0u) << text.out;
}

}  // namespace
