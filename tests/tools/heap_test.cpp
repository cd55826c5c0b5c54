// qelctl heap ...: the shared heaps of other processes as qelctl shows them (list, stat, cat,
// follow), qelctl's own publications as other processes see them, its failures, and a control
// section whose content no library wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "qel_sharedheap.h"
#include "qelctl_runner.h"
#include "support/child_process.h"
#include "support/process_steps.h"
#include "support/scratch_directory.h"
#include "support/text.h"

namespace {

using namespace tooltest;

// Bytes no text tool would keep: a zero, a lone CR and an LF, a high byte.
const std::string kFirstVersion("first\0version\r\n\xFF end", 21);
const std::string kSecondVersion = "the second version, longer than the first";

// Publishes argv[1]'s first version in heap argv[0], then on "next" the second version (keeping
// both handles), and closes both on "end". argv[2] is the steps' base.
QEL_CHILD_ROLE(heap_publisher) {
  const std::string heap = Narrow(argv[0]);
  void *first = QSHmallocfrombuffer(heap.c_str(), kFirstVersion.data(),
                                    static_cast<uint32_t>(kFirstVersion.size()), 0);
  if (first == nullptr) return 10;
  Signal(argv[2], L"published");
  if (!AwaitSignal(argv[2], L"next")) return 11;
  void *second = QSHmallocfrombuffer(heap.c_str(), kSecondVersion.data(),
                                     static_cast<uint32_t>(kSecondVersion.size()), 0);
  if (second == nullptr) return 12;
  Signal(argv[2], L"published2");
  const bool told = AwaitSignal(argv[2], L"end");
  QSHfree(second);
  QSHfree(first);
  return told ? 0 : 13;
}

// A heap's control section and mutex made by the test itself, as a peer built from other code
// would: the content is what the test writes.
class ForeignHeap {
 public:
  explicit ForeignHeap(const std::string &name)
      : section_(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    QEL_SH_CONTROL_BYTES, Widen(name + "_CTRL").c_str())),
        mutex_(CreateMutexW(nullptr, FALSE, Widen("Local\\" + name + "_MTX").c_str())) {
    view_ = static_cast<QelHeapControl *>(MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
  ~ForeignHeap() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    CloseHandle(section_);
    CloseHandle(mutex_);
  }
  QelHeapControl *control() const { return view_; }

 private:
  HANDLE section_;
  HANDLE mutex_;
  QelHeapControl *view_ = nullptr;
};

const Json &HeapIn(const Json &list, const std::string &name) {
  return list["heaps"].Find("name", name);
}

// Tests that a heap another process publishes is listed with its slot, size, handles and backing,
// that stat shows its control section, that cat writes its bytes unchanged, and that follow prints
// the next version when it is published.
TEST(QelctlHeap, ShowsAnotherProcessesHeap) {
  const std::string heap = UniqueStem("qh_seen");
  const std::wstring steps = Widen(heap + "_steps");
  ScopedChild publisher(qeltest::SpawnChild(L"heap_publisher", {Widen(heap), L"", steps}));
  ASSERT_TRUE(AwaitSignal(steps, L"published"));

  const Output list = Qelctl({L"heap", L"list", L"--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const Json listed_heaps = list.json();  // the parsed output outlives the references into it
  const Json &listed = HeapIn(listed_heaps, heap);
  ASSERT_FALSE(listed.missing()) << list.out;
  EXPECT_EQ(listed["namespace"].str(), "session");
  EXPECT_EQ(listed["published_slot"].number(), 0);
  EXPECT_EQ(listed["size"].number(), static_cast<int64_t>(kFirstVersion.size()));
  EXPECT_EQ(listed["open_handles"].number(), 1);
  EXPECT_EQ(listed["backing_flag"].number(), 0);
  EXPECT_EQ(listed["problems"].size(), 0u);
  const Output text_list = Qelctl({L"heap", L"list", L"--session"});
  EXPECT_NE(text_list.out.find("session    " + heap), std::string::npos) << text_list.out;
  const Output global_list = Qelctl({L"heap", L"list", L"--global", L"--json"});
  EXPECT_TRUE(HeapIn(global_list.json(), heap).missing()) << "a session heap listed as global";
  const Output all = Qelctl({L"heap", L"list", L"--all", L"--json"});
  const Json all_sections = all.json()["control_sections"];
  const Json &section = all_sections.Find("name", heap);
  EXPECT_EQ(section["kind"].str(), "heap") << all.out;
  EXPECT_FALSE(section["evidence"].str().empty());

  const Output stat = Qelctl({L"heap", L"stat", Widen(heap), L"--json"});
  ASSERT_EQ(stat.exit_code, 0) << stat.err;
  const Json control = stat.json();
  EXPECT_TRUE(control["locked"].boolean());
  EXPECT_EQ(control["published_slot"].number(), 0);
  EXPECT_EQ(control["open_handles"].number(), 1);
  ASSERT_EQ(control["slots"].size(), 1u) << stat.out;
  EXPECT_EQ(control["slots"][0]["slot"].number(), 0);
  EXPECT_EQ(control["slots"][0]["views"].number(), 1);
  EXPECT_EQ(control["slots"][0]["size"].number(), static_cast<int64_t>(kFirstVersion.size()));
  EXPECT_TRUE(control["slots"][0]["published"].boolean());
  const Output stat_text = Qelctl({L"heap", L"stat", Widen(heap)});
  EXPECT_NE(
      stat_text.out.find(
          "  published slot   0\n  backing          paging file (flag 0)\n  open handles     1\n"),
      std::string::npos)
      << stat_text.out;

  const Output cat = Qelctl({L"heap", L"cat", Widen(heap)});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out, kFirstVersion);

  QelctlProcess follow(
      {L"heap", L"follow", Widen(heap), L"--count", L"2", L"--json", L"--interval", L"50"});
  ASSERT_TRUE(follow.AwaitOut("\n")) << follow.err();
  Signal(steps, L"next");
  ASSERT_TRUE(AwaitSignal(steps, L"published2"));
  const Output followed = follow.Finish();
  EXPECT_EQ(followed.exit_code, 0) << followed.err;
  const size_t line_end = followed.out.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const Json first = Json::Parse(followed.out.substr(0, line_end));
  const Json second =
      Json::Parse(followed.out.substr(line_end + 1, followed.out.size() - line_end - 2));
  EXPECT_EQ(first["seen"].number(), 1);
  EXPECT_EQ(first["slot"].number(), 0);
  EXPECT_EQ(first["preview"].str(), "\"first\\x00version\\r\\n\\xFF end\"");
  EXPECT_EQ(second["seen"].number(), 2);
  EXPECT_EQ(second["slot"].number(), 1);
  EXPECT_EQ(second["size"].number(), static_cast<int64_t>(kSecondVersion.size()));
  EXPECT_EQ(second["preview"].str(), "\"" + kSecondVersion + "\"");

  // Both of the publisher's handles are open, each holding its version; follow's handle is closed.
  const Json after = Qelctl({L"heap", L"stat", Widen(heap), L"--json"}).json();
  EXPECT_EQ(after["published_slot"].number(), 1);
  EXPECT_EQ(after["open_handles"].number(), 2);
  ASSERT_EQ(after["slots"].size(), 2u);
  EXPECT_EQ(after["slots"][0]["views"].number(), 1);
  EXPECT_EQ(after["slots"][1]["views"].number(), 1);
  Signal(steps, L"end");
  EXPECT_EQ(publisher->Wait(kStepTimeoutMs), 0);
}

class QelctlPublish : public qeltest::ScratchDirectory {
 protected:
  QelctlPublish() : ScratchDirectory(L"qelctl_publish") {}
};

std::string Attached(const std::string &heap, int global) {
  void *handle = QSHattach(heap.c_str(), global);
  if (handle == nullptr) return "(no heap: error " + std::to_string(GetLastError()) + ")";
  const char *buffer = static_cast<const char *>(QSHgetbuffer(handle));
  const std::string bytes =
      buffer == nullptr ? "(no version)" : std::string(buffer, QSHgetsize(handle));
  QSHfree(handle);
  return bytes;
}

// Tests that a version qelctl publishes from a file is what other processes read, that it stays
// until the stop (the event a script sets, the way Ctrl+C sets the same stop: Wine cannot deliver a
// console control event to a process without a console, so the event stands in for it), and that
// the heap is gone once qelctl closed it.
TEST_F(QelctlPublish, HoldsTheVersionUntilStopped) {
  const std::string heap = UniqueStem("qh_pub");
  const std::wstring stop = Widen(heap + "_stop");
  const std::wstring file = MakeFileWith(L"version.bin", kFirstVersion);
  QelctlProcess publish({L"heap", L"publish", Widen(heap), file, L"--stop-event", stop});
  ASSERT_TRUE(publish.AwaitOut("holding it until Ctrl+C\n")) << publish.err();
  EXPECT_EQ(publish.out(),
            "published heap " + heap + " (session): slot 0, 21 bytes\nholding it until Ctrl+C\n");
  EXPECT_EQ(Attached(heap, 0), kFirstVersion);
  EXPECT_TRUE(publish.Running());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  SetEvent(event);
  const Output ended = publish.Finish();
  CloseHandle(event);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("closed heap " + heap + " (session)\n"), std::string::npos) << ended.out;
  void *gone = QSHattach(heap.c_str(), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Tests publishing from stdin into the global namespace with file-backed versions: the version is
// there for global readers only, the control section says "files", and --for ends the hold by
// itself.
TEST_F(QelctlPublish, FromStdinIntoTheGlobalNamespaceWithFiles) {
  const std::string heap = UniqueStem("qh_glob");
  const std::wstring stop = Widen(heap + "_stop");
  QelctlProcess publish(
      {L"heap", L"publish", Widen(heap), L"-", L"--global", L"--files", L"--stop-event", stop},
      {kSecondVersion, {}});
  ASSERT_TRUE(publish.AwaitOut("holding it")) << publish.err();
  EXPECT_EQ(Attached(heap, 1), kSecondVersion);
  EXPECT_EQ(Attached(heap, 0).rfind("(no heap", 0), 0u) << "the global heap is visible locally";
  const Json stat = Qelctl({L"heap", L"stat", Widen(heap), L"--global", L"--json"}).json();
  EXPECT_EQ(stat["namespace"].str(), "global");
  EXPECT_EQ(stat["backing_flag"].number(), 1);
  EXPECT_EQ(stat["control_section"].str(), "Global\\" + heap + "_CTRL");
  const Json listed = Qelctl({L"heap", L"list", L"--global", L"--json"}).json();
  EXPECT_EQ(HeapIn(listed, heap)["namespace"].str(), "global")
      << "not listed in the global namespace";
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  SetEvent(event);
  EXPECT_EQ(publish.Finish().exit_code, 0);
  CloseHandle(event);

  const Output timed =
      Qelctl({L"heap", L"publish", Widen(heap), L"-", L"--for", L"0.2"}, {"x", {}});
  EXPECT_EQ(timed.exit_code, 0) << timed.err;
  EXPECT_NE(timed.out.find("holding it for 0.2 s"), std::string::npos) << timed.out;
  EXPECT_NE(timed.out.find("closed heap"), std::string::npos) << timed.out;
}

// Tests that each failure the library reports exits 1 with the call, the failure and the last
// error's meaning.
TEST_F(QelctlPublish, FailuresNameTheCallAndTheLastError) {
  const std::string missing = UniqueStem("qh_none");
  const std::wstring empty_file = MakeFileWith(L"empty.bin", "");
  struct Case {
    std::vector<std::wstring> args;
    std::string message;
  };
  const Case cases[] = {
      {{L"heap", L"cat", Widen(missing)},
       "qelctl heap cat: QSHattach(\"" + missing + "\", session) failed: ERROR_FILE_NOT_FOUND (2)"},
      {{L"heap", L"follow", Widen(missing), L"--for", L"1"},
       "QSHattach(\"" + missing + "\", session) failed"},
      {{L"heap", L"cat", Widen(missing), L"--global"},
       "QSHattach(\"" + missing + "\", global) failed"},
      {{L"heap", L"stat", Widen(missing)},
       "no heap named " + missing + " in the session namespace"},
      {{L"heap", L"publish", Widen(missing), empty_file, L"--for", L"0"},
       "QSHmallocfrombuffer(\"" + missing +
           "\", 0 bytes, session) failed: ERROR_INVALID_PARAMETER (87)"},
      {{L"heap", L"publish", Widen(missing), Path(L"absent.bin"), L"--for", L"0"},
       "failed: ERROR_FILE_NOT_FOUND"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Output output = Qelctl(c.args);
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find(c.message), std::string::npos) << output.err;
  }
}

// Tests that a heap without a published version (its control section made by a peer, slot -1) gives
// a clear failure to cat, and that a control section holding values no library writes is reported
// by stat and list without being trusted as indexes.
TEST(QelctlHeap, ControlSectionsTheLibraryNeverWrote) {
  const std::string empty = UniqueStem("qh_empty"), bad = UniqueStem("qh_bad");
  ForeignHeap without_version(empty);
  ASSERT_NE(without_version.control(), nullptr);
  without_version.control()->published_slot = QEL_SH_NO_SLOT;
  const Output cat = Qelctl({L"heap", L"cat", Widen(empty)});
  EXPECT_EQ(cat.exit_code, 1);
  EXPECT_NE(cat.err.find("heap " + empty + " (session) has no published version"),
            std::string::npos)
      << cat.err;

  ForeignHeap foreign(bad);
  ASSERT_NE(foreign.control(), nullptr);
  foreign.control()->published_slot = 99;
  foreign.control()->backing_flag = 7;
  foreign.control()->reference_counts[5] = 0;
  foreign.control()->sizes[5] = 1000;
  const Output stat = Qelctl({L"heap", L"stat", Widen(bad), L"--json"});
  EXPECT_EQ(stat.exit_code, 1);
  const Json problems = stat.json()["problems"];
  EXPECT_TRUE(problems.AnyContains("published slot 99 is outside -1..63")) << stat.out;
  EXPECT_TRUE(problems.AnyContains("backing flag 7 is neither 0 nor 1")) << stat.out;
  EXPECT_TRUE(problems.AnyContains("free slot 5 records a size of 1000 bytes")) << stat.out;
  EXPECT_NE(stat.err.find("the control section holds what the library never writes"),
            std::string::npos);
  const Output text = Qelctl({L"heap", L"stat", Widen(bad)});
  EXPECT_NE(text.out.find("  published slot   99 (invalid)\n  backing          flag 7 (invalid)\n"),
            std::string::npos)
      << text.out;
  const Json listed = HeapIn(Qelctl({L"heap", L"list", L"--json"}).json(), bad);
  EXPECT_TRUE(listed["published_slot"].is_null()) << "an invalid slot used as one";
  EXPECT_EQ(listed["problems"].size(), 3u);
}

}  // namespace
