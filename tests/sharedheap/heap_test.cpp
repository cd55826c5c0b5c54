// Shared heap behaviour inside one process: bad input, publication and staging rules, backing files
// and the safe form of their paths, a peer's garbage in the control section, the watcher's life.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "heap_test_util.h"
#include "qel_locks.h"
#include "qel_memory.h"
#include "sharedheap/sharedheap_internal.h"
#include "support/test_pages.h"

namespace {

using namespace heaptest;

// Holds HeapListLock: the watcher cannot refresh meanwhile (this thread may still open and close
// handles, the lock is re-entrant), so what a test sees does not depend on its 2-second period.
class WatcherPaused {
 public:
  WatcherPaused() { QEnterCriticalSection(qel::HeapListLock); }
  ~WatcherPaused() { QLeaveCriticalSection(qel::HeapListLock); }
};

// Tests that every operation gives its failure value, and touches nothing, for NULL, closed, foreign
// and garbage handles.
TEST(SharedHeapBadInput, EveryOperationRefusesBadHandles) {
  const std::string name = UniqueHeapName("bad");
  Heap live(QSHmalloc(name.c_str(), 32, 0));
  ASSERT_TRUE(live);
  // Closed after the live handle exists, so its record cannot be reused for that one.
  void *closed = QSHattach(name.c_str(), 0);
  ASSERT_NE(closed, nullptr);
  QSHfree(closed);
  void *zeros = Qcalloc(1, 256, 0);
  int local_int = 0x12345;
  char *reserved = static_cast<char *>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
  char *guard = static_cast<char *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD));
  // A handle record one byte off: readable, but not a live marker.
  void *shifted = static_cast<char *>(live.get()) + 1;

  void *bad[] = {nullptr, closed, zeros, &local_int, shifted, QSHgetbuffer(live.get()),
                 reinterpret_cast<void *>(1), reinterpret_cast<void *>(0xDEADBEEFu),
                 reinterpret_cast<void *>(0xFFFFFFFFu), reserved, guard};
  for (void *handle : bad) {
    SCOPED_TRACE(testing::Message() << handle);
    EXPECT_EQ(QSHgetbuffer(handle), nullptr);
    EXPECT_EQ(QSHhaschanged(handle), -1);
    EXPECT_EQ(QSHgetsize(handle), 0u);
    EXPECT_EQ(QSHgetname(handle), nullptr);
    EXPECT_EQ(QSHgetid(handle), -1);
    QSHfree(handle);
  }
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(guard, &info, sizeof info);
  EXPECT_NE(info.Protect & PAGE_GUARD, 0u) << "the guard page was touched";
  // The live handle and its heap are untouched by all of that.
  EXPECT_EQ(QSHgetsize(live.get()), 32u);
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->open_count(), 1u);
  EXPECT_EQ(peer->count(peer->published()), 1u);

  VirtualFree(guard, 0, MEM_RELEASE);
  VirtualFree(reserved, 0, MEM_RELEASE);
  Qfree(zeros);
}

// Tests that a rejected name, a size of 0 or a NULL buffer fails before any object is created.
TEST(SharedHeapBadInput, OpeningRefusesBadArguments) {
  const std::string fresh = UniqueHeapName("args");
  const std::string n63 = fresh + std::string(63 - fresh.size(), 'y');
  const std::string n64 = n63 + "z";
  const char bytes[4] = {1, 2, 3, 4};
  struct Case {
    const char *what;
    const char *name;
    const void *buffer;
    uint32_t size;
  } cases[] = {
      {"NULL name", nullptr, bytes, 4}, {"empty name", "", bytes, 4},       {"64 bytes", n64.c_str(), bytes, 4},
      {"backslash", "a\\b", bytes, 4},  {"size 0", fresh.c_str(), bytes, 0}, {"NULL buffer", fresh.c_str(), nullptr, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.buffer != nullptr) {
      EXPECT_EQ(QSHmalloc(c.name, c.size, 0), nullptr);
    }
    EXPECT_EQ(QSHmallocfrombuffer(c.name, c.buffer, c.size, 0), nullptr);
    EXPECT_EQ(QSHmallocmapfrombuffer(c.name, c.buffer, c.size, 0), nullptr);
    if (c.size != 0 && c.buffer != nullptr) {
      EXPECT_EQ(QSHattach(c.name, 0), nullptr);
    }
  }
  for (const std::string &name : {fresh, n64}) {
    EXPECT_FALSE(ObjectExists(L"Local\\" + Widen(name) + L"_MTX", Widen(name) + L"_CTRL")) << name;
  }
  // The longest accepted name works end to end.
  Heap longest(QSHmallocfrombuffer(n63.c_str(), bytes, 4, 0));
  ASSERT_TRUE(longest);
  EXPECT_STREQ(QSHgetname(longest.get()), n63.c_str());
}

// Tests that QSHattach on a heap that no process holds fails and leaves no mutex or section behind.
TEST(SharedHeapOpening, AttachToMissingHeapLeavesNothing) {
  const std::string name = UniqueHeapName("missing");
  EXPECT_EQ(QSHattach(name.c_str(), 0), nullptr);
  EXPECT_EQ(QSHattach(name.c_str(), 1), nullptr);
  const std::wstring wide = Widen(name);
  EXPECT_FALSE(ObjectExists(L"Local\\" + wide + L"_MTX", wide + L"_CTRL"));
  EXPECT_FALSE(ObjectExists(L"Global\\" + wide + L"_MTX", L"Global\\" + wide + L"_CTRL"));
}

// Tests two publications on one name: two slots, the second published, the first still mapped and
// counted; a zero-filled version; the publisher sees no change; the getters of each handle.
TEST(SharedHeapOpening, TwoPublicationsHoldTwoSlots) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("two");
  Heap first(QSHmalloc(name.c_str(), 100, 0));
  ASSERT_TRUE(first);
  char *first_buffer = static_cast<char *>(QSHgetbuffer(first.get()));
  ASSERT_NE(first_buffer, nullptr);
  EXPECT_EQ(std::string(first_buffer, 100), std::string(100, '\0'));
  std::memcpy(first_buffer, "first", 6);

  Heap second(QSHmallocfrombuffer(name.c_str(), "second", 7, 0));
  ASSERT_TRUE(second);
  EXPECT_EQ(QSHgetid(first.get()), 0);
  EXPECT_EQ(QSHgetid(second.get()), 1);
  EXPECT_EQ(QSHgetsize(first.get()), 100u);
  EXPECT_EQ(QSHgetsize(second.get()), 7u);
  EXPECT_STREQ(QSHgetname(second.get()), name.c_str());
  EXPECT_EQ(QSHhaschanged(second.get()), 0) << "a publisher's own version is no change";

  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->published(), 1);
  EXPECT_EQ(peer->backing(), 0u);
  EXPECT_EQ(peer->open_count(), 2u);
  EXPECT_EQ(peer->count(0), 1u);
  EXPECT_EQ(peer->count(1), 1u);
  EXPECT_EQ(peer->size(0), 100u);
  EXPECT_EQ(peer->size(1), 7u);
  // The first handle's version stays mapped at its address until that handle switches.
  EXPECT_STREQ(first_buffer, "first");
  EXPECT_EQ(QSHgetid(first.get()), 0);

  // The older handle sees the newer publication and switches on request.
  EXPECT_EQ(QSHhaschanged(first.get()), 1);
  EXPECT_EQ(peer->count(1), 2u);
  EXPECT_STREQ(static_cast<char *>(QSHgetbuffer(first.get())), "second");
  EXPECT_EQ(QSHhaschanged(first.get()), 0);
  EXPECT_EQ(peer->count(0), 0u);
  EXPECT_EQ(peer->size(0), 0u);
  EXPECT_EQ(peer->published(), 1);
}

// Tests that a version whose publisher closes before any other handle staged it disappears
// (published slot -1, size 0), while other handles keep the versions they use, and that a handle
// attached then has no version.
TEST(SharedHeapOpening, UnstagedVersionVanishesWithItsPublisher) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("vanish");
  Heap keeper(QSHmallocfrombuffer(name.c_str(), "kept", 5, 0));
  ASSERT_TRUE(keeper);
  ASSERT_EQ(Content(keeper.get(), 5), std::string("kept", 5));
  {
    Heap passing(QSHmallocfrombuffer(name.c_str(), "gone", 5, 0));
    ASSERT_TRUE(passing);
  }
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->published(), -1);
  EXPECT_EQ(peer->size(1), 0u);
  EXPECT_EQ(peer->count(1), 0u);
  EXPECT_EQ(QSHhaschanged(keeper.get()), 0);
  EXPECT_EQ(Content(keeper.get(), 5), std::string("kept", 5));

  Heap reader(QSHattach(name.c_str(), 0));
  ASSERT_TRUE(reader);
  EXPECT_EQ(QSHgetbuffer(reader.get()), nullptr);
  EXPECT_EQ(QSHgetsize(reader.get()), 0u);
  EXPECT_EQ(QSHgetid(reader.get()), -1);
  EXPECT_EQ(QSHhaschanged(reader.get()), 0);
  EXPECT_EQ(peer->open_count(), 2u);
}

// Tests that right after QSHattach the staged version is not yet in use, and that a published
// version whose section is gone fails the attach once, resets the published slot, and lets the next
// attach succeed without a version.
TEST(SharedHeapOpening, AttachStagesAndDropsALostVersion) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("lost");
  Heap writer(QSHmallocfrombuffer(name.c_str(), "v0", 3, 0));
  ASSERT_TRUE(writer);
  {
    Heap reader(QSHattach(name.c_str(), 0));
    ASSERT_TRUE(reader);
    EXPECT_EQ(QSHgetsize(reader.get()), 0u);
    EXPECT_EQ(QSHgetid(reader.get()), -1);
    EXPECT_EQ(QSHhaschanged(reader.get()), 1);
    EXPECT_EQ(Content(reader.get(), 3), std::string("v0", 3));
    EXPECT_EQ(QSHgetid(reader.get()), 0);
  }
  // A peer records slot 9 as published, but no process holds its section.
  auto peer = PeerControl::Open(name, false, true);
  ASSERT_TRUE(peer.has_value());
  peer->Poke(268 + 4 * 9, 64);
  peer->Poke(12 + 4 * 9, 1);
  peer->Poke(0, 9);
  EXPECT_EQ(QSHattach(name.c_str(), 0), nullptr);
  EXPECT_EQ(peer->published(), -1);
  Heap after(QSHattach(name.c_str(), 0));
  ASSERT_TRUE(after);
  EXPECT_EQ(QSHgetbuffer(after.get()), nullptr);
  HANDLE stray = OpenFileMappingW(FILE_MAP_READ, FALSE, (Widen(name) + L"_9").c_str());
  EXPECT_EQ(stray, nullptr) << "the probe left a section behind";
  if (stray != nullptr) CloseHandle(stray);
}

// Tests that garbage a peer writes into the control section (a published slot out of range, a size
// larger than the section, counts at zero) is never used to read or index out of bounds.
TEST(SharedHeapOpening, PeerGarbageInControlSectionIsContained) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("garbage");
  Heap writer(QSHmallocfrombuffer(name.c_str(), "data", 5, 0));
  ASSERT_TRUE(writer);
  auto peer = PeerControl::Open(name, false, true);
  ASSERT_TRUE(peer.has_value());

  for (uint32_t published : {64u, 1000u, 0x80000000u, 0xFFFFFFFEu}) {
    peer->Poke(0, published);
    Heap reader(QSHattach(name.c_str(), 0));
    ASSERT_TRUE(reader) << published;
    EXPECT_EQ(QSHgetbuffer(reader.get()), nullptr) << published;
    EXPECT_EQ(QSHhaschanged(reader.get()), 0) << published;
  }
  // Slot 0 published, but claimed to be 16 MiB: the 5-byte section does not cover it.
  peer->Poke(0, 0);
  peer->Poke(268, 16u << 20);
  {
    Heap reader(QSHattach(name.c_str(), 0));
    ASSERT_TRUE(reader);
    EXPECT_EQ(QSHgetbuffer(reader.get()), nullptr);
    EXPECT_EQ(QSHgetsize(reader.get()), 0u);
  }
  // A count some peer already dropped to 0 does not wrap when the writer releases its view.
  peer->Poke(12, 0);
  writer.reset();
  EXPECT_EQ(peer->count(0), 0u);
}

// Tests that a heap first created without backing files keeps its versions in the paging file when
// QSHmallocmapfrombuffer publishes into it, and that QSHmallocmapfrombuffer on a new name makes one
// backing file per version holding the published bytes, deleted with that version's last view.
TEST(SharedHeapBacking, BackingFlagIsFixedByTheCreator) {
  const std::wstring temp = TempDirectory();
  const std::string paging = UniqueHeapName("paging");
  {
    Heap created(QSHmalloc(paging.c_str(), 16, 0));
    Heap mapped(QSHmallocmapfrombuffer(paging.c_str(), "abc", 3, 0));
    ASSERT_TRUE(created && mapped);
    EXPECT_EQ(PeerControl::Open(paging)->backing(), 0u);
    EXPECT_FALSE(FileExists(temp + Widen(paging) + L"_1"));
  }

  const std::string backed = UniqueHeapName("backed");
  const std::wstring file0 = temp + Widen(backed) + L"_0", file1 = temp + Widen(backed) + L"_1";
  std::string bytes0(10000, 'a'), bytes1(3000, 'b');
  for (size_t i = 0; i < bytes0.size(); ++i) bytes0[i] = static_cast<char>('a' + i % 26);
  Heap v0(QSHmallocmapfrombuffer(backed.c_str(), bytes0.data(), static_cast<uint32_t>(bytes0.size()), 0));
  ASSERT_TRUE(v0);
  // A later opener that asks for no backing leaves the flag at 1.
  Heap v1(QSHmallocfrombuffer(backed.c_str(), bytes1.data(), static_cast<uint32_t>(bytes1.size()), 0));
  ASSERT_TRUE(v1);
  EXPECT_EQ(PeerControl::Open(backed)->backing(), 1u);
  EXPECT_EQ(ReadWholeFile(file0).substr(0, bytes0.size()), bytes0);
  EXPECT_EQ(ReadWholeFile(file1).substr(0, bytes1.size()), bytes1);
  v0.reset();
  EXPECT_FALSE(FileExists(file0));
  EXPECT_TRUE(FileExists(file1));
  v1.reset();
  EXPECT_FALSE(FileExists(file1));
}

// Tests the safe form: a heap name that would put its backing file outside the temporary directory,
// into a stream of another file or onto a device never creates or deletes a file; its versions live
// in the paging file and work as usual.
TEST(SharedHeapBacking, UnsafeNamesNeverTouchFilesOutsideTheTemporaryDirectory) {
  const std::wstring temp = TempDirectory();
  const std::string stem = UniqueHeapName("safe");
  const std::wstring wstem = Widen(stem);
  // A directory beside the temporary one's files, with a file that "sub/<stem>" would name.
  const std::wstring sub = temp + wstem + L"dir";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  struct Case {
    std::string name;
    std::wstring sentinel;  // the file the unsafe path would create, replace or delete
  } cases[] = {
      {"../" + stem, temp + L"..\\" + wstem + L"_0"},
      {stem + "dir/x", sub + L"\\x_0"},
      {stem + ":stream", temp + wstem},
      {"..", temp + L".._0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(c.sentinel, "sentinel"));
    {
      Heap heap(QSHmallocmapfrombuffer(c.name.c_str(), "payload", 8, 0));
      ASSERT_TRUE(heap);
      EXPECT_STREQ(static_cast<char *>(QSHgetbuffer(heap.get())), "payload");
      EXPECT_EQ(PeerControl::Open(c.name)->backing(), 1u);
      EXPECT_EQ(ReadWholeFile(c.sentinel), "sentinel");
    }
    EXPECT_EQ(ReadWholeFile(c.sentinel), "sentinel") << "deleted or changed on release";
    DeleteFileW(c.sentinel.c_str());
  }
  RemoveDirectoryW(sub.c_str());
}

// Tests the watcher's life: the first listed handle starts one thread above normal priority, more
// handles start no more, the last close stops it, and the next open starts a new one.
TEST(SharedHeapWatcher, StartsWithFirstHandleStopsWithLast) {
  ASSERT_EQ(qel::AttachedHandleCountForTest(), 0u) << "a test before this one left handles open";
  EXPECT_EQ(qel::WatcherThreadForTest(), nullptr);
  const std::string name = UniqueHeapName("watch");
  auto duplicate = [](HANDLE thread) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                    FALSE, 0);
    return copy;
  };

  Heap one(QSHmalloc(name.c_str(), 8, 0));
  ASSERT_TRUE(one);
  HANDLE first = qel::WatcherThreadForTest();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetThreadPriority(first), THREAD_PRIORITY_ABOVE_NORMAL);
  HANDLE first_copy = duplicate(first);
  Heap two(QSHattach(name.c_str(), 0));
  ASSERT_TRUE(two);
  EXPECT_EQ(qel::WatcherThreadForTest(), first);
  EXPECT_EQ(qel::AttachedHandleCountForTest(), 2u);
  two.reset();
  EXPECT_EQ(qel::WatcherThreadForTest(), first);
  one.reset();
  EXPECT_EQ(qel::WatcherThreadForTest(), nullptr);
  EXPECT_EQ(qel::AttachedHandleCountForTest(), 0u);
  EXPECT_EQ(WaitForSingleObject(first_copy, kStepTimeoutMs), WAIT_OBJECT_0) << "the old watcher still runs";

  Heap again(QSHmalloc(name.c_str(), 8, 0));
  ASSERT_TRUE(again);
  HANDLE second = qel::WatcherThreadForTest();
  ASSERT_NE(second, nullptr);
  HANDLE second_copy = duplicate(second);
  EXPECT_EQ(WaitForSingleObject(second_copy, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a new watcher runs";
  again.reset();
  EXPECT_EQ(WaitForSingleObject(second_copy, kStepTimeoutMs), WAIT_OBJECT_0);
  CloseHandle(first_copy);
  CloseHandle(second_copy);
}

// Holds the loader lock for a scope, as the loader does around a DLL's detach work. The watcher told
// to stop then cannot take it in its own exit path, so terminating it cannot leave the lock taken by
// a dead thread (which is what happens when the detach work runs without it).
class LoaderLockHold {
 public:
  LoaderLockHold() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    lock_ = reinterpret_cast<LockFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    unlock_ = reinterpret_cast<UnlockFn>(
        reinterpret_cast<void *>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    if (lock_ != nullptr && unlock_ != nullptr) held_ = lock_(0, nullptr, &cookie_) >= 0;
  }
  ~LoaderLockHold() {
    if (held_) unlock_(0, cookie_);
  }
  LoaderLockHold(const LoaderLockHold &) = delete;
  LoaderLockHold &operator=(const LoaderLockHold &) = delete;
  bool held() const { return held_; }

 private:
  using LockFn = LONG(WINAPI *)(ULONG flags, ULONG *disposition, ULONG_PTR *cookie);
  using UnlockFn = LONG(WINAPI *)(ULONG flags, ULONG_PTR cookie);
  LockFn lock_ = nullptr;
  UnlockFn unlock_ = nullptr;
  ULONG_PTR cookie_ = 0;
  bool held_ = false;
};

// Tests that the unload work ends a running watcher (terminated, not awaited) and leaves the handles
// it finds listed alone, so that they can still be closed once the state is set up again. The work
// runs under the loader lock, as at a real unload.
TEST(SharedHeapWatcher, UnloadEndsTheWatcherAndLeavesHandles) {
  const std::string name = UniqueHeapName("unload");
  void *handle = QSHmalloc(name.c_str(), 8, 0);
  ASSERT_NE(handle, nullptr);
  // Wait until the watcher has been through its loop once (it stages the newer version into the
  // first handle): a thread terminated while still starting up could take the loader lock with it,
  // which cannot happen at a real unload, where the unloading thread holds that lock.
  {
    Heap newer(QSHmalloc(name.c_str(), 8, 0));
    ASSERT_TRUE(newer);
    auto peer = PeerControl::Open(name);
    ASSERT_TRUE(WaitUntil([&] { return peer->count(1) == 2; }));
  }
  HANDLE watcher = nullptr;
  DuplicateHandle(GetCurrentProcess(), qel::WatcherThreadForTest(), GetCurrentProcess(), &watcher, SYNCHRONIZE,
                  FALSE, 0);
  ASSERT_NE(watcher, nullptr);
  {
    LoaderLockHold loader_lock;
    ASSERT_TRUE(loader_lock.held());
    qel::ReleaseSharedHeapGlobals(false);
  }
  EXPECT_EQ(qel::HeapListLock, nullptr);
  EXPECT_EQ(WaitForSingleObject(watcher, kStepTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(qel::IsValidHeapHandle(handle), 1) << "a listed handle was closed at unload";
  EXPECT_EQ(PeerControl::Open(name)->open_count(), 1u);
  CloseHandle(watcher);

  qel::InitSharedHeapGlobals();
  EXPECT_EQ(qel::AttachedHandleCountForTest(), 0u);
  QSHfree(handle);
  EXPECT_FALSE(PeerControl::Open(name).has_value());
}

// Tests that QSHhaschanged compares the staged version with the published slot instead of answering
// 1 whenever something is staged: with B staged, a publication whose section turned out to be gone
// (its holders ended without closing) leaves B staged but no longer the published version.
TEST(SharedHeapStaging, HasChangedComparesWithThePublishedSlot) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("changed");
  Heap reader(QSHmallocfrombuffer(name.c_str(), "A", 2, 0));
  Heap writer(QSHmallocfrombuffer(name.c_str(), "B", 2, 0));
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(QSHhaschanged(reader.get()), 1) << "B is staged";
  auto peer = PeerControl::Open(name, false, true);
  ASSERT_TRUE(peer.has_value());
  peer->Poke(268 + 4 * 9, 64);  // slot 9 claimed as published, but no process holds its section
  peer->Poke(12 + 4 * 9, 1);
  peer->Poke(0, 9);
  EXPECT_EQ(QSHhaschanged(reader.get()), 0) << "B is staged, but it is not the published version";
  EXPECT_EQ(peer->published(), -1);
  EXPECT_EQ(Content(reader.get(), 2), std::string("B", 2)) << "the staged version is still the newest there";
}

// Tests that staging a newer version releases the older staged one: B staged by a call, C published,
// the next call stages C and B's count drops back to its publisher's own view.
TEST(SharedHeapStaging, NewerStagedVersionReleasesTheOlder) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("restage");
  Heap reader(QSHmallocfrombuffer(name.c_str(), "A", 2, 0));
  Heap b(QSHmallocfrombuffer(name.c_str(), "B", 2, 0));
  ASSERT_TRUE(reader && b);
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  ASSERT_EQ(QSHhaschanged(reader.get()), 1);
  ASSERT_EQ(peer->count(1), 2u) << "B held by its publisher and staged by the reader";
  Heap c(QSHmallocfrombuffer(name.c_str(), "C", 2, 0));
  ASSERT_TRUE(c);
  EXPECT_EQ(QSHhaschanged(reader.get()), 1);
  EXPECT_EQ(peer->count(1), 1u) << "the reader still holds the older staged B";
  EXPECT_EQ(peer->count(2), 2u);
  EXPECT_EQ(Content(reader.get(), 2), std::string("C", 2));
  EXPECT_EQ(peer->count(0), 0u) << "A released with the switch";
}

// Tests that QSHgetbuffer stages the newest version itself: right after a publication, with no other
// call and no watcher pass, it switches to it.
TEST(SharedHeapStaging, GetBufferStagesTheNewestItself) {
  WatcherPaused paused;
  const std::string name = UniqueHeapName("getbuf");
  Heap reader(QSHmallocfrombuffer(name.c_str(), "A", 2, 0));
  ASSERT_TRUE(reader);
  ASSERT_EQ(Content(reader.get(), 2), std::string("A", 2));
  Heap writer(QSHmallocfrombuffer(name.c_str(), "B", 2, 0));
  ASSERT_TRUE(writer);
  EXPECT_EQ(Content(reader.get(), 2), std::string("B", 2));
  EXPECT_EQ(QSHgetid(reader.get()), 1);
}

// Tests that publication never reuses a version section that exists already: a section named
// "<name>_0" made by someone else stays untouched, the publication fails (twice, so the call fails)
// with ERROR_ALREADY_EXISTS, and the heap records no version.
TEST(SharedHeapOpening, ExistingVersionSectionIsNeverReused) {
  const std::string name = UniqueHeapName("squat");
  HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                       (Widen(name) + L"_0").c_str());
  ASSERT_NE(squatter, nullptr);
  char *bytes = static_cast<char *>(MapViewOfFile(squatter, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(bytes, nullptr);
  std::strcpy(bytes, "sentinel");
  Heap anchor(QSHattach(name.c_str(), 0));  // nothing to attach to yet
  EXPECT_FALSE(anchor);

  SetLastError(0);
  EXPECT_EQ(QSHmallocfrombuffer(name.c_str(), "payload", 8, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_STREQ(bytes, "sentinel");
  EXPECT_FALSE(PeerControl::Open(name).has_value()) << "the failed publication left its heap behind";
  UnmapViewOfFile(bytes);
  CloseHandle(squatter);
}

// Tests that every handle of one heap in a process shares one record, that the open-handle count
// still counts handles, and that the record and the heap go with the last handle.
TEST(SharedHeapOpening, HandlesOfOneHeapShareOneRecord) {
  const std::string name = UniqueHeapName("record"), other = UniqueHeapName("record2");
  ASSERT_EQ(qel::HeapRecordCountForTest(), 0u);
  Heap a(QSHmalloc(name.c_str(), 8, 0)), b(QSHattach(name.c_str(), 0)), c(QSHmalloc(name.c_str(), 8, 0));
  Heap d(QSHmalloc(other.c_str(), 8, 1));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(qel::HeapRecordCountForTest(), 2u);
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->open_count(), 3u);
  a.reset();
  b.reset();
  EXPECT_EQ(peer->open_count(), 1u);
  EXPECT_EQ(qel::HeapRecordCountForTest(), 2u);
  c.reset();
  EXPECT_EQ(qel::HeapRecordCountForTest(), 1u);
  d.reset();
  EXPECT_EQ(qel::HeapRecordCountForTest(), 0u);
  EXPECT_EQ(peer->open_count(), 0u);
}

// Tests the last-error value each failure leaves, and that a name that runs into a no-access page
// without a terminator is refused instead of read past.
TEST(SharedHeapBadInput, FailuresSayWhy) {
  qeltest::TestPages pages;
  char *unterminated = pages.page(1) - 5;  // "abcde" up to the no-access page
  std::memcpy(unterminated, "abcde", 5);
  char *unreadable_buffer = pages.page(1) - 2;  // 2 readable bytes, then the no-access page
  const std::string missing = UniqueHeapName("nothere"), fresh = UniqueHeapName("why");
  struct Case {
    const char *what;
    void *(*call)(const char *name, const void *buffer);
    const char *name;
    const void *buffer;
    DWORD error;
  } const cases[] = {
      {"bad name", [](const char *n, const void *) { return QSHattach(n, 0); }, "a\\b", nullptr, ERROR_INVALID_NAME},
      {"unterminated name", [](const char *n, const void *) { return QSHmalloc(n, 4, 0); }, unterminated, nullptr,
       ERROR_INVALID_NAME},
      {"NULL name", [](const char *n, const void *b) { return QSHmallocfrombuffer(n, b, 4, 0); }, nullptr, "abc",
       ERROR_INVALID_NAME},
      {"missing heap", [](const char *n, const void *) { return QSHattach(n, 0); }, missing.c_str(), nullptr,
       ERROR_FILE_NOT_FOUND},
      {"size 0", [](const char *n, const void *) { return QSHmalloc(n, 0, 0); }, fresh.c_str(), nullptr,
       ERROR_INVALID_PARAMETER},
      {"NULL buffer", [](const char *n, const void *b) { return QSHmallocmapfrombuffer(n, b, 4, 0); }, fresh.c_str(),
       nullptr, ERROR_INVALID_PARAMETER},
      {"unreadable buffer", [](const char *n, const void *b) { return QSHmallocfrombuffer(n, b, 4, 0); },
       fresh.c_str(), unreadable_buffer, ERROR_NOACCESS},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(c.name, c.buffer), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(PeerControl::Open(fresh).has_value());

  void *closed = QSHmalloc(fresh.c_str(), 4, 0);
  ASSERT_NE(closed, nullptr);
  QSHfree(closed);
  for (void *handle : {static_cast<void *>(nullptr), closed}) {
    SetLastError(0);
    EXPECT_EQ(QSHgetbuffer(handle), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    QSHfree(handle);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }

  // All 64 slots taken.
  std::vector<Heap> held;
  for (int i = 0; i < 64; ++i) {
    held.emplace_back(QSHmalloc(fresh.c_str(), 16, 0));
    ASSERT_TRUE(held.back()) << i;
  }
  SetLastError(0);
  EXPECT_EQ(QSHmalloc(fresh.c_str(), 16, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

// The watcher's waits, recorded by the seam; the first two come back at once as time-outs after the
// test says so, later ones wait for the stop event.
struct WatcherWaits {
  std::atomic<int> calls{0};
  std::atomic<DWORD> timeouts[2] = {};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~WatcherWaits() { CloseHandle(go); }
};
WatcherWaits *Waits = nullptr;

DWORD RecordingWatcherWait(HANDLE stop_event, DWORD timeout_ms) {
  const int call = Waits->calls++;
  if (call < 2) {
    Waits->timeouts[call] = timeout_ms;
    WaitForSingleObject(Waits->go, kStepTimeoutMs);
    return WAIT_TIMEOUT;
  }
  return WaitForSingleObject(stop_event, INFINITE);
}

// Tests the watcher's period: every wait between two passes lasts 2000 ms, and a pass follows each
// time-out (the reader's handle gets the newer version staged without any call on it).
TEST(SharedHeapWatcher, PassesEveryTwoSeconds) {
  ASSERT_EQ(qel::AttachedHandleCountForTest(), 0u);
  WatcherWaits waits;
  Waits = &waits;
  qel::SetWatcherWaitForTest(&RecordingWatcherWait);
  const std::string name = UniqueHeapName("period");
  Heap reader(QSHmallocfrombuffer(name.c_str(), "A", 2, 0));
  Heap writer(QSHmallocfrombuffer(name.c_str(), "B", 2, 0));
  ASSERT_TRUE(reader && writer);
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->count(1), 1u);
  SetEvent(waits.go);
  EXPECT_TRUE(WaitUntil([&] { return waits.calls >= 3; })) << "the watcher made no further wait";
  EXPECT_EQ(waits.timeouts[0], 2000u);
  EXPECT_EQ(waits.timeouts[1], 2000u);
  EXPECT_EQ(peer->count(1), 2u) << "no pass staged B into the reader";
  reader.reset();
  writer.reset();
  qel::SetWatcherWaitForTest(nullptr);
  Waits = nullptr;
}

// Tests that QSHrealloc and QSHsynclost are constants whatever they are given.
TEST(SharedHeapConstants, ReallocAndSynclost) {
  EXPECT_EQ(QSHrealloc(), 1);
  EXPECT_EQ(QSHrealloc(nullptr, 5, "x"), 1);
  EXPECT_EQ(QSHsynclost(), 0);
  EXPECT_EQ(QSHsynclost(reinterpret_cast<void *>(1), 2), 0);
}

}  // namespace
