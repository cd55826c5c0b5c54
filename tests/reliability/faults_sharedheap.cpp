// The shared heap: opening and publishing (a new heap, one this process holds, one that only another
// process holds), attaching, staging a newer version by QSHgetbuffer and QSHhaschanged, and closing
// the last handle.
//
// A peer process is played by this one through the plain system calls, as a process built from
// other code would: it keeps the control section (and a version) open and counts its view in the
// control section. The watcher thread makes no pass while a path runs (its wait is replaced by one
// that ends only when it is told to stop), so every run of a path makes the same allocations; it is
// stopped, and waited for, before a path ends, since it frees its own record and event.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fault_harness.h"
#include "sharedheap/heap_test_util.h"
#include "sharedheap/sharedheap_internal.h"

namespace {

using faults::FaultRun;
using heaptest::FileExists;
using heaptest::kStepTimeoutMs;
using heaptest::PeerControl;
using heaptest::ReadWholeFile;
using heaptest::TempDirectory;
using heaptest::UniqueHeapName;
using heaptest::Widen;

DWORD WaitOnlyForStop(HANDLE stop_event, DWORD) { return WaitForSingleObject(stop_event, INFINITE); }

// The heap handles one path holds, closed at its end. Closing the last one stops the watcher, which
// this waits for: it ends by releasing its record and its event.
class HeapPath {
 public:
  HeapPath() { qel::SetWatcherWaitForTest(&WaitOnlyForStop); }
  ~HeapPath() {
    while (!handles_.empty()) Close(handles_.back());
    EXPECT_EQ(qel::AttachedHandleCountForTest(), 0u);
    EXPECT_EQ(qel::HeapRecordCountForTest(), 0u);
    qel::SetWatcherWaitForTest(nullptr);
  }
  HeapPath(const HeapPath &) = delete;
  HeapPath &operator=(const HeapPath &) = delete;

  // Keeps a handle (NULL is ignored) to be closed at the end.
  void *Keep(void *handle) {
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  void *Publish(const std::string &name, const std::string &content, bool files = false) {
    void *handle = (files ? QSHmallocmapfrombuffer : QSHmallocfrombuffer)(
        name.c_str(), content.data(), static_cast<uint32_t>(content.size()), 0);
    EXPECT_NE(handle, nullptr) << "publishing " << name;
    return Keep(handle);
  }
  // Closes one handle through QSHfree, or through close (the call a path makes under injection).
  template <typename CloseCall>
  void CloseWith(void *handle, CloseCall close) {
    std::erase(handles_, handle);
    HANDLE watcher = nullptr;
    if (HANDLE thread = qel::WatcherThreadForTest()) {
      EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &watcher, SYNCHRONIZE,
                                  FALSE, 0));
    }
    close();
    if (watcher == nullptr) return;
    if (qel::AttachedHandleCountForTest() == 0) {
      EXPECT_EQ(WaitForSingleObject(watcher, kStepTimeoutMs), WAIT_OBJECT_0) << "the watcher did not end";
    }
    CloseHandle(watcher);
  }
  void Close(void *handle) {
    CloseWith(handle, [handle] { QSHfree(handle); });
  }

 private:
  std::vector<void *> handles_;
};

std::wstring MutexName(const std::string &name) { return L"Local\\" + Widen(name) + L"_MTX"; }
std::wstring ControlName(const std::string &name) { return Widen(name) + L"_CTRL"; }
std::wstring VersionName(const std::string &name, int slot) {
  return Widen(name) + L"_" + std::to_wstring(slot);
}
std::wstring BackingFile(const std::string &name, int slot) {
  return TempDirectory() + VersionName(name, slot);
}

bool SectionExists(const std::wstring &name) {
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (section != nullptr) CloseHandle(section);
  return section != nullptr;
}

// Nothing of a heap exists any more: no mutex, control section, version section or backing file of
// its first slots, and no record of it in this process.
void ExpectHeapGone(const std::string &name) {
  EXPECT_FALSE(heaptest::ObjectExists(MutexName(name), ControlName(name))) << name << " left objects";
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_FALSE(SectionExists(VersionName(name, slot))) << "version section of slot " << slot;
    EXPECT_FALSE(FileExists(BackingFile(name, slot))) << "backing file of slot " << slot;
  }
  EXPECT_EQ(qel::HeapRecordCountForTest(), 0u);
  EXPECT_EQ(qel::AttachedHandleCountForTest(), 0u);
  EXPECT_EQ(qel::WatcherThreadForTest(), nullptr);
}

// What a control section says about the handles and views: a failed call leaves it as it was.
struct Counts {
  int32_t published;
  uint32_t open;
  uint32_t slot0;
  uint32_t slot1;
  bool operator==(const Counts &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Counts &c) {
  return out << "{published " << c.published << ", open " << c.open << ", views " << c.slot0 << "/"
             << c.slot1 << "}";
}
Counts CountsOf(const std::string &name) {
  const auto peer = PeerControl::Open(name);
  EXPECT_TRUE(peer.has_value()) << "no control section of " << name;
  if (!peer) return Counts{};
  return Counts{peer->published(), peer->open_count(), peer->count(0), peer->count(1)};
}

// The content of the version a handle uses, as many bytes as expected.
std::string ContentOf(void *handle, const std::string &expected) {
  return heaptest::Content(handle, expected.size());
}

// A process other than this one holding the heap: the control section and the published version's
// section kept open, and its view counted, as a peer does with the plain system calls. The heap's
// own handles of this process are closed, so the heap has no record here.
class PeerHolder {
 public:
  PeerHolder(HeapPath &heap, const std::string &name, const std::string &content) {
    void *writer = heap.Publish(name, content);
    auto peer = PeerControl::Open(name, false, true);
    EXPECT_TRUE(peer.has_value());
    if (!peer) return;
    control_.emplace(std::move(*peer));
    version_ = OpenFileMappingW(FILE_MAP_READ, FALSE, VersionName(name, 0).c_str());
    EXPECT_NE(version_, nullptr);
    control_->Poke(12, control_->count(0) + 1);  // the peer's view of slot 0
    heap.Close(writer);
  }
  ~PeerHolder() {
    if (control_) control_->Poke(12, control_->count(0) - 1);
    if (version_ != nullptr) CloseHandle(version_);
  }
  PeerHolder(const PeerHolder &) = delete;
  PeerHolder &operator=(const PeerHolder &) = delete;

 private:
  std::optional<PeerControl> control_;
  HANDLE version_ = nullptr;
};

// ---- opening and publishing

// A new heap: a failure leaves nothing of it; a success publishes slot 0, zero-filled.
void MallocNewHeap(FaultRun &run) {
  const std::string name = UniqueHeapName("fnew");
  {
    HeapPath heap;
    void *handle = heap.Keep(run.Act([&] { return QSHmalloc(name.c_str(), 4096, 0); }));
    run.ExpectSystemResult(reinterpret_cast<uintptr_t>(handle), 0);
    if (handle == nullptr) {
      ExpectHeapGone(name);
    } else {
      EXPECT_EQ(ContentOf(handle, std::string(4096, '\0')), std::string(4096, '\0'));
      EXPECT_EQ(QSHgetsize(handle), 4096u);
      EXPECT_EQ(CountsOf(name), (Counts{0, 1, 1, 0}));
    }
    EXPECT_NE(heap.Keep(QSHmalloc(name.c_str(), 16, 0)), nullptr) << "the name no longer serves";
  }
  ExpectHeapGone(name);
}

// A heap of which this process holds a handle: a failure leaves its counts and the holder's version
// as they were.
void MallocHeapOfThisProcess(FaultRun &run) {
  const std::string name = UniqueHeapName("fown");
  {
    HeapPath heap;
    void *holder = heap.Publish(name, "first");
    void *handle = heap.Keep(run.Act([&] { return QSHmalloc(name.c_str(), 64, 0); }));
    run.ExpectSystemResult(reinterpret_cast<uintptr_t>(handle), 0);
    EXPECT_EQ(CountsOf(name), handle != nullptr ? (Counts{1, 2, 1, 1}) : (Counts{0, 1, 1, 0}));
    EXPECT_EQ(qel::HeapRecordCountForTest(), 1u);
    EXPECT_EQ(QSHgetid(holder), 0);
    // The holder switches to the newest version, the new one or its own.
    EXPECT_EQ(ContentOf(holder, "first"), handle != nullptr ? std::string(5, '\0') : "first");
    if (handle != nullptr) {
      EXPECT_EQ(QSHgetid(handle), 1);
    }
    EXPECT_NE(heap.Keep(QSHmalloc(name.c_str(), 16, 0)), nullptr);
  }
  ExpectHeapGone(name);
}

// A heap that only another process holds (this one has no record of it): a failure leaves the peer's
// control section as it was.
void MallocHeapHeldElsewhere(FaultRun &run) {
  const std::string name = UniqueHeapName("fpeer");
  {
    HeapPath heap;
    const PeerHolder peer(heap, name, "peer's");
    const Counts before = CountsOf(name);
    EXPECT_EQ(before, (Counts{0, 0, 1, 0}));
    void *handle = heap.Keep(run.Act([&] { return QSHmalloc(name.c_str(), 64, 0); }));
    run.ExpectSystemResult(reinterpret_cast<uintptr_t>(handle), 0);
    EXPECT_EQ(CountsOf(name), handle != nullptr ? (Counts{1, 1, 1, 1}) : before);
    if (handle == nullptr) {
      EXPECT_EQ(qel::HeapRecordCountForTest(), 0u);
      EXPECT_EQ(qel::WatcherThreadForTest(), nullptr);
    }
    EXPECT_NE(heap.Keep(QSHmalloc(name.c_str(), 16, 0)), nullptr);
  }
  ExpectHeapGone(name);
}

// The buffer variants on a new heap: the version holds the caller's bytes; a heap made by
// QSHmallocmapfrombuffer keeps them in its backing file, which goes with the version's last view.
template <bool files>
void PublishNewHeapFromBuffer(FaultRun &run) {
  const std::string name = UniqueHeapName(files ? "ffile" : "fbuf");
  const std::string content = "a version of its own";
  {
    HeapPath heap;
    void *handle = heap.Keep(run.Act([&] {
      return (files ? QSHmallocmapfrombuffer : QSHmallocfrombuffer)(
          name.c_str(), content.data(), static_cast<uint32_t>(content.size()), 0);
    }));
    run.ExpectSystemResult(reinterpret_cast<uintptr_t>(handle), 0);
    if (handle == nullptr) {
      ExpectHeapGone(name);
    } else {
      EXPECT_EQ(ContentOf(handle, content), content);
      EXPECT_EQ(CountsOf(name), (Counts{0, 1, 1, 0}));
      EXPECT_EQ(FileExists(BackingFile(name, 0)), files);
      if (files) {
        EXPECT_EQ(ReadWholeFile(BackingFile(name, 0)), content);
      }
    }
    heap.Publish(name, "usable", files);
  }
  ExpectHeapGone(name);
}

// ---- attaching

// A heap that this process holds (a writer's handle) or that only another process holds (then the
// opening makes this process's record of it): a failure leaves the counts as they were; a success
// stages the published version (or, when only that staging met the failure, QSHgetbuffer stages it).
template <bool held_elsewhere>
void AttachHeap(FaultRun &run) {
  const std::string name = UniqueHeapName(held_elsewhere ? "fatp" : "fatt");
  const std::string content = held_elsewhere ? "peer's" : "published";
  {
    HeapPath heap;
    std::optional<PeerHolder> peer;
    if (held_elsewhere) {
      peer.emplace(heap, name, content);
    } else {
      heap.Publish(name, content);
    }
    const Counts before = CountsOf(name);
    EXPECT_EQ(before, (Counts{0, held_elsewhere ? 0u : 1u, 1, 0}));
    void *handle = heap.Keep(run.Act([&] { return QSHattach(name.c_str(), 0); }));
    run.ExpectSystemResult(reinterpret_cast<uintptr_t>(handle), 0);
    if (handle == nullptr) {
      EXPECT_EQ(CountsOf(name), before);
      EXPECT_EQ(qel::HeapRecordCountForTest(), held_elsewhere ? 0u : 1u);
    } else {
      EXPECT_EQ(ContentOf(handle, content), content);
      EXPECT_EQ(CountsOf(name), (Counts{0, before.open + 1, 2, 0}));
    }
    void *again = heap.Keep(QSHattach(name.c_str(), 0));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ContentOf(again, content), content);
  }
  ExpectHeapGone(name);
}

// ---- staging a newer version

// A reader using version A (slot 0) while a writer publishes B (slot 1); the writer of A is closed
// when drop_writer_of_a, so switching releases A's last view.
struct NewerVersion {
  void *reader = nullptr;
  void *writer_of_b = nullptr;
};
NewerVersion MakeNewerVersion(HeapPath &heap, const std::string &name, bool files, bool drop_writer_of_a) {
  NewerVersion scene;
  void *writer_of_a = heap.Publish(name, "version A", files);
  scene.reader = heap.Keep(QSHattach(name.c_str(), 0));
  EXPECT_NE(scene.reader, nullptr);
  EXPECT_EQ(ContentOf(scene.reader, "version A"), "version A");
  if (drop_writer_of_a) heap.Close(writer_of_a);
  scene.writer_of_b = heap.Publish(name, "version B", files);
  return scene;
}

// QSHgetbuffer stages B and switches to it, releasing its view of A; when the staging meets the
// failure it keeps returning A, the version in use, and switches at its next call. On a heap with
// backing files, with the writer of A closed, the switch releases A's last view, which deletes A's
// file; a failure keeps A in use with its file.
template <bool files>
void GetBufferStagingNewer(FaultRun &run) {
  const std::string name = UniqueHeapName(files ? "fdrop" : "fget");
  {
    HeapPath heap;
    const NewerVersion scene = MakeNewerVersion(heap, name, files, files);
    const Counts before = CountsOf(name);
    EXPECT_EQ(before, (Counts{1, files ? 2u : 3u, files ? 1u : 2u, 1}));
    const char *buffer = static_cast<const char *>(run.Act([&] { return QSHgetbuffer(scene.reader); }));
    const std::string seen = buffer == nullptr ? "" : std::string(buffer, 9);
    run.ExpectOutcome(seen == "version B", seen == "version A", seen);
    EXPECT_EQ(CountsOf(name),
              run.succeeded() ? (Counts{1, before.open, before.slot0 - 1, before.slot1 + 1}) : before);
    if (files) {
      EXPECT_EQ(FileExists(BackingFile(name, 0)), !run.succeeded()) << "the backing file of version A";
      EXPECT_EQ(ReadWholeFile(BackingFile(name, 1)), "version B");
    }
    EXPECT_EQ(ContentOf(scene.reader, "version B"), "version B");
    EXPECT_EQ(QSHhaschanged(scene.reader), 0);
    if (files) {
      EXPECT_FALSE(FileExists(BackingFile(name, 0)));
    }
  }
  ExpectHeapGone(name);
}

// QSHhaschanged stages B and answers 1; when the staging meets the failure it answers 0 and stages
// at its next call.
void HasChangedStagingNewer(FaultRun &run) {
  const std::string name = UniqueHeapName("fchg");
  {
    HeapPath heap;
    const NewerVersion scene = MakeNewerVersion(heap, name, false, false);
    const Counts before = CountsOf(name);
    const int changed = run.Act([&] { return QSHhaschanged(scene.reader); });
    run.ExpectOutcome(changed == 1, changed == 0, std::to_string(changed));
    EXPECT_EQ(CountsOf(name), run.succeeded() ? (Counts{1, 3, 2, 2}) : before);
    EXPECT_EQ(QSHhaschanged(scene.reader), 1);
    EXPECT_EQ(ContentOf(scene.reader, "version B"), "version B");
  }
  ExpectHeapGone(name);
}

// ---- closing

// The last handle of a heap: its objects go (and with a heap made by QSHmallocmapfrombuffer, the
// backing file of its version), and the watcher stops.
template <bool files>
void FreeLastHandle(FaultRun &run) {
  const std::string name = UniqueHeapName(files ? "ffrf" : "ffre");
  {
    HeapPath heap;
    void *handle = heap.Publish(name, "the last one", files);
    heap.CloseWith(handle, [&] {
      run.Act([&] {
        QSHfree(handle);
        return 0;
      });
    });
    run.ExpectOutcome(true, false, "closed");
    ExpectHeapGone(name);
    heap.Publish(name, "usable", files);
  }
  ExpectHeapGone(name);
}

// ---- exports that allocate nothing

void HeapAllocatesNothing(FaultRun &run) {
  const std::string name = UniqueHeapName("fnone");
  {
    HeapPath heap;
    void *first = heap.Publish(name, "version A");
    void *reader = heap.Keep(QSHattach(name.c_str(), 0));
    ASSERT_NE(reader, nullptr);
    void *newest = heap.Publish(name, "version B");
    const int result = run.Act([&] {
      int sum = QSHgetbuffer(newest) != nullptr;  // it uses the published version: no staging
      sum += QSHhaschanged(newest) == 0;
      sum += QSHgetsize(newest) == 9;
      sum += std::strcmp(QSHgetname(newest), name.c_str()) == 0;
      sum += QSHgetid(newest) == 1;
      sum += QSHrealloc() + (QSHsynclost() == 0);  // QSHcanupdate: the same routine, in the DLL
      QSHfree(first);  // not the last handle: the watcher keeps running
      return sum;
    });
    heap.CloseWith(first, [] {});
    run.ExpectOutcome(result == 7, false, std::to_string(result));
    EXPECT_EQ(ContentOf(reader, "version B"), "version B");
  }
  ExpectHeapGone(name);
}

const faults::Row kSharedHeapRows[] = {
    {"QSHmalloc_new_heap", &MallocNewHeap},
    {"QSHmalloc_heap_of_this_process", &MallocHeapOfThisProcess},
    {"QSHmalloc_heap_held_elsewhere", &MallocHeapHeldElsewhere},
    {"QSHmallocfrombuffer_new_heap", &PublishNewHeapFromBuffer<false>},
    {"QSHmallocmapfrombuffer_new_heap", &PublishNewHeapFromBuffer<true>},
    {"QSHattach_heap_of_this_process", &AttachHeap<false>},
    {"QSHattach_heap_held_elsewhere", &AttachHeap<true>},
    {"QSHgetbuffer_staging_newer", &GetBufferStagingNewer<false>},
    {"QSHgetbuffer_dropping_a_file_backed_version", &GetBufferStagingNewer<true>},
    {"QSHhaschanged_staging_newer", &HasChangedStagingNewer},
    {"QSHfree_last_handle", &FreeLastHandle<false>},
    {"QSHfree_last_handle_file_backed", &FreeLastHandle<true>},
    {"sharedheap_exports_that_allocate_nothing", &HeapAllocatesNothing},
};
QEL_FAULT_ROWS(SharedHeap, kSharedHeapRows);

}  // namespace
