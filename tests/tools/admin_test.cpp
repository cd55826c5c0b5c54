// qelctl admin ...: an administration served by qelctl as its clients meet it (the control and
// version sections read with the plain system calls), blocks listed through the object directory,
// read back as a client reads them, and the failures of the library's result codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel_shmadmin.h"
#include "qelctl_runner.h"
#include "support/process_steps.h"
#include "support/scratch_directory.h"
#include "support/staging_names_lock.h"
#include "support/text.h"

namespace {

using namespace tooltest;

// A client's view of a block: the control section's id and size, and the version's bytes.
struct ClientView {
  bool found = false;
  uint32_t id = 0, size = 0;
  std::string bytes;
};

ClientView ReadAsClient(const std::string &name) {
  ClientView view;
  HANDLE control = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name + "_CTRL").c_str());
  if (control == nullptr) return view;
  const auto *words =
      static_cast<const BlockControl *>(MapViewOfFile(control, FILE_MAP_READ, 0, 0, 8));
  view.found = words != nullptr;
  if (words != nullptr) {
    view.id = words->version_id;
    view.size = words->size;
    UnmapViewOfFile(words);
  }
  CloseHandle(control);
  HANDLE version =
      OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name + "_" + std::to_string(view.id)).c_str());
  if (version == nullptr) return view;
  const char *bytes =
      static_cast<const char *>(MapViewOfFile(version, FILE_MAP_READ, 0, 0, view.size));
  if (bytes != nullptr) {
    view.bytes.assign(bytes, view.size);
    UnmapViewOfFile(bytes);
  }
  CloseHandle(version);
  return view;
}

class QelctlAdmin : public qeltest::ScratchDirectory {
 protected:
  QelctlAdmin() : ScratchDirectory(L"qelctl_admin") {}
  void SetUp() override {
    ASSERT_TRUE(names_lock_.held()) << "another test process kept the staging names";
    ScratchDirectory::SetUp();
  }

 private:
  qeltest::StagingNamesLock names_lock_;
};

// Tests that qelctl serves the blocks of its commands (given on the command line and in a script on
// stdin) to clients: a zero-filled block, a published file, a staged and validated file, a second
// version; that admin list shows them with id and size and admin cat reads them as a client does;
// and that they are gone once the administration is finalized.
TEST_F(QelctlAdmin, ServesBlocksToClients) {
  const std::string stem = UniqueStem("qa");
  const std::string zeros = stem + "z", published = stem + "p", staged = stem + "s";
  const std::string content = "published content\n", second = "the second version",
                    third = "staged";
  const std::wstring first_file = MakeFileWith(L"first.txt", content),
                     second_file = MakeFileWith(L"second.txt", second),
                     staged_file = MakeFileWith(L"staged.txt", third);
  const std::wstring stop = Widen(stem + "_stop");
  const std::vector<std::string> commands = {
      "publish " + published + " " + Narrow(first_file),
      "publish " + published + " " + Narrow(second_file),
      "stage 64 " + Narrow(staged_file),
      "validate 0 " + staged,
  };
  const std::vector<std::string> results = {
      ": QELADM_OK (0), staging number 0",
      ": QELADM_OK (0), staging number 0",
      ": QELADM_OK (0), staging number 0",
      ": QELADM_OK (0)",
  };
  std::string script = "# blocks of the test\n";
  std::string expected = "malloc " + zeros + " 4096: QELADM_OK (0)\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    script += commands[i] + "\n";
    expected += commands[i] + results[i] + "\n";
  }
  QelctlProcess serve({L"admin", L"serve", L"--run", Widen("malloc " + zeros + " 4096"),
                       L"--script", L"-", L"--stop-event", stop},
                      {script, {}});
  ASSERT_TRUE(serve.AwaitOut("serving until Ctrl+C\n")) << serve.out() << serve.err();
  EXPECT_EQ(serve.out(), expected + "serving until Ctrl+C\n");

  const ClientView zero_view = ReadAsClient(zeros), published_view = ReadAsClient(published),
                   staged_view = ReadAsClient(staged);
  EXPECT_EQ(zero_view.id, 1u);
  EXPECT_EQ(zero_view.bytes, std::string(4096, '\0'));
  EXPECT_EQ(published_view.id, 2u);
  EXPECT_EQ(published_view.bytes, second);
  EXPECT_EQ(staged_view.id, 1u);
  EXPECT_EQ(staged_view.bytes, third + std::string(64 - third.size(), '\0'));

  const Output list = Qelctl({L"admin", L"list", L"--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const Json blocks = list.json()["blocks"];
  const Json &listed = blocks.Find("name", published);
  EXPECT_EQ(listed["namespace"].str(), "session") << list.out;
  EXPECT_EQ(listed["version_id"].number(), 2);
  EXPECT_EQ(listed["size"].number(), static_cast<int64_t>(second.size()));
  EXPECT_EQ(blocks.Find("name", zeros)["size"].number(), 4096);
  EXPECT_TRUE(
      Qelctl({L"heap", L"list", L"--json"}).json()["heaps"].Find("name", published).missing())
      << "a block listed as a heap";
  const Output all = Qelctl({L"admin", L"list", L"--all", L"--json"});
  EXPECT_EQ(all.json()["control_sections"].Find("name", zeros)["kind"].str(), "block") << all.out;
  const Output text = Qelctl({L"admin", L"list", L"--session"});
  EXPECT_NE(text.out.find("session    " + zeros), std::string::npos) << text.out;

  const Output cat = Qelctl({L"admin", L"cat", Widen(published)});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out, second);

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  SetEvent(event);
  const Output ended = serve.Finish();
  CloseHandle(event);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("administration finalized\n"), std::string::npos);
  EXPECT_FALSE(ReadAsClient(published).found)
      << "a block outlived its administration with no client";
}

// Tests that the library's failure codes come out with their constant and the last error's meaning,
// that the other commands still run, and that any failure makes the exit code 1.
TEST_F(QelctlAdmin, FailuresNameTheCodeAndTheLastError) {
  const std::string stem = UniqueStem("qf");
  const std::string good = stem + "g";
  const std::wstring empty_file = MakeFileWith(L"empty.txt", ""),
                     big_file = MakeFileWith(L"big.txt", std::string(100, 'b'));
  const Output output = Qelctl({L"admin", L"serve",
                                L"--run", Widen("malloc " + stem + "x 0"),
                                L"--run", Widen("invalidate 99"),
                                L"--run", Widen("validate 100 " + stem + "y"),
                                L"--run", Widen("publish " + stem + "e " + Narrow(empty_file)),
                                L"--run", Widen("stage 10 " + Narrow(big_file)),
                                L"--run", Widen("malloc " + good + " 16"),
                                L"--run", Widen("free " + stem + "none"),
                                L"--run", L"check",
                                L"--for", L"0"});
  EXPECT_EQ(output.exit_code, 1);
  const struct {
    const char *text;
  } lines[] = {
      {"x 0: QELADM_NO_RESOURCES (2), last error ERROR_INVALID_PARAMETER (87)"},
      {"invalidate 99: QELADM_SLOT_EMPTY (5), last error ERROR_NOT_FOUND (1168)"},
      {"y: QELADM_INVALID_ARGUMENT (3), last error ERROR_INVALID_PARAMETER (87)"},
      {"e "},
      {"big.txt has 100 bytes, more than the 10 of the staging section"},
      {"g 16: QELADM_OK (0)"},
      {"none: QELADM_OK (0)"},
      {"check: done"},
  };
  for (const auto &line : lines)
    EXPECT_NE(output.out.find(line.text), std::string::npos) << line.text << "\n" << output.out;
  EXPECT_NE(output.out.find(Narrow(empty_file) + ": QELADM_NO_RESOURCES (2)"), std::string::npos)
      << output.out;
  EXPECT_NE(output.err.find("qelctl admin serve: malloc " + stem + "x 0: QELADM_NO_RESOURCES"),
            std::string::npos)
      << output.err;
  EXPECT_EQ(output.err.find("QELADM_OK"), std::string::npos) << "a success reported as a failure";

  const Output missing = Qelctl({L"admin", L"cat", Widen(stem + "none")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("ERROR_FILE_NOT_FOUND (2)"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("[no such block]"), std::string::npos) << missing.err;
}

}  // namespace
