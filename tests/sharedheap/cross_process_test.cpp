// Shared heap between real processes: the test program starts copies of itself in the roles below
// and steps them with named events; the control section is read from outside, as a peer would.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "heap_test_util.h"
#include "sharedheap/sharedheap_internal.h"

namespace {

using namespace heaptest;

// Role arguments: argv[0] heap name, argv[1] event base, then role-specific ones; a failed
// QEL_CHILD_CHECK ends the role with its own exit code.

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

const std::string kVersionA("A-version", 10), kVersionB("B-version", 10), kVersionC("C-version", 10);

QEL_CHILD_ROLE(follow_reader) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  Heap reader(QSHattach(name.c_str(), 0));
  QEL_CHILD_CHECK(reader, 10);
  QEL_CHILD_CHECK(QSHgetsize(reader.get()) == 0 && QSHgetid(reader.get()) == -1, 11);
  QEL_CHILD_CHECK(Content(reader.get(), kVersionA.size()) == kVersionA, 12);
  Signal(base, L"readA");
  QEL_CHILD_CHECK(AwaitSignal(base, L"go"), 13);
  QEL_CHILD_CHECK(QSHhaschanged(reader.get()) == 1, 14);
  QEL_CHILD_CHECK(Content(reader.get(), kVersionC.size()) == kVersionC, 15);
  QEL_CHILD_CHECK(QSHgetid(reader.get()) == 2, 16);
  QEL_CHILD_CHECK(QSHhaschanged(reader.get()) == 0, 17);
  Signal(base, L"switched");
  QEL_CHILD_CHECK(AwaitSignal(base, L"exit"), 18);
  return 0;
}

// Tests that a reader process follows a writer process from A to C: QSHhaschanged answers 1,
// QSHgetbuffer switches to C, and the reader's references to A (and any staged B) are dropped.
TEST(SharedHeapProcesses, ReaderFollowsWriterFromAToC) {
  const std::string name = UniqueHeapName("follow");
  const std::wstring base = Widen(name);
  Heap a(QSHmallocfrombuffer(name.c_str(), kVersionA.data(), 10, 0));
  ASSERT_TRUE(a);
  ScopedChild reader(qeltest::SpawnChild(L"follow_reader", {base, base}));
  ASSERT_TRUE(reader->started());
  ASSERT_TRUE(AwaitSignal(base, L"readA")) << "reader exit " << reader->Wait(0);
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->published(), 0);
  EXPECT_EQ(peer->count(0), 2u);
  EXPECT_EQ(peer->size(0), 10u);
  EXPECT_EQ(peer->open_count(), 2u);

  Heap b(QSHmallocfrombuffer(name.c_str(), kVersionB.data(), 10, 0));
  Heap c(QSHmallocfrombuffer(name.c_str(), kVersionC.data(), 10, 0));
  ASSERT_TRUE(b && c);
  a.reset();
  b.reset();
  EXPECT_EQ(peer->published(), 2);
  EXPECT_EQ(peer->count(0), 1u) << "only the reader still holds A";
  Signal(base, L"go");
  ASSERT_TRUE(AwaitSignal(base, L"switched")) << "reader exit " << reader->Wait(0);
  EXPECT_EQ(peer->count(0), 0u);
  EXPECT_EQ(peer->size(0), 0u);
  EXPECT_EQ(peer->count(1), 0u);
  EXPECT_EQ(peer->count(2), 2u);
  EXPECT_EQ(peer->published(), 2);
  EXPECT_EQ(peer->open_count(), 2u);
  Signal(base, L"exit");
  EXPECT_EQ(reader->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(peer->open_count(), 1u);
  EXPECT_EQ(peer->count(2), 1u);
}

QEL_CHILD_ROLE(publish_then_leave) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  Heap first(QSHmallocfrombuffer(name.c_str(), "V1", 3, 0));
  QEL_CHILD_CHECK(first, 20);
  Signal(base, L"v1");
  QEL_CHILD_CHECK(AwaitSignal(base, L"attached"), 21);
  Heap second(QSHmallocfrombuffer(name.c_str(), "V2", 3, 0));
  QEL_CHILD_CHECK(second && QSHgetid(second.get()) == 1, 22);
  first.reset();
  Signal(base, L"v2");
  QEL_CHILD_CHECK(AwaitSignal(base, L"leave"), 23);
  return 0;  // closes the second version's only own handle
}

// Tests that a reader's watcher stages a newly published version without any call on the reader's
// handle, and that the version then survives its publisher closing and ending.
TEST(SharedHeapProcesses, WatcherStagedVersionSurvivesItsPublisher) {
  const std::string name = UniqueHeapName("survive");
  const std::wstring base = Widen(name);
  ScopedChild writer(qeltest::SpawnChild(L"publish_then_leave", {base, base}));
  ASSERT_TRUE(AwaitSignal(base, L"v1")) << "writer exit " << writer->Wait(0);
  Heap reader(QSHattach(name.c_str(), 0));
  ASSERT_TRUE(reader);
  EXPECT_EQ(Content(reader.get(), 3), std::string("V1", 3));
  Signal(base, L"attached");
  ASSERT_TRUE(AwaitSignal(base, L"v2")) << "writer exit " << writer->Wait(0);

  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->published(), 1);
  // The writer's handle and, once the watcher ran (every 2 s), the reader's staged view.
  EXPECT_TRUE(WaitUntil([&] { return peer->count(1) == 2; })) << "count " << peer->count(1);

  Signal(base, L"leave");
  EXPECT_EQ(writer->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(peer->count(1), 1u);
  EXPECT_EQ(peer->published(), 1);
  EXPECT_EQ(QSHhaschanged(reader.get()), 1);
  EXPECT_EQ(Content(reader.get(), 3), std::string("V2", 3));
  EXPECT_EQ(peer->count(0), 0u) << "V1 dropped with the switch";
}

QEL_CHILD_ROLE(hold_versions) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  const int count = _wtoi(argv[2]);
  std::vector<Heap> held;
  for (int i = 0; i < count; ++i) {
    held.emplace_back(QSHmalloc(name.c_str(), 128, 0));
    QEL_CHILD_CHECK(held.back(), 30);
  }
  Signal(base, L"held");
  QEL_CHILD_CHECK(AwaitSignal(base, L"release"), 31);
  return 0;
}

// Tests that the 64 slots are shared by all processes: with 32 versions live in another process and
// 32 here, a further publication fails (and undoes its open), and succeeds once the other process
// closed its versions.
TEST(SharedHeapProcesses, SixtyFourLiveVersionsAcrossProcesses) {
  const std::string name = UniqueHeapName("full");
  const std::wstring base = Widen(name);
  ScopedChild holder(qeltest::SpawnChild(L"hold_versions", {base, base, L"32"}));
  ASSERT_TRUE(AwaitSignal(base, L"held")) << "holder exit " << holder->Wait(0);
  std::vector<Heap> mine;
  for (int i = 0; i < 32; ++i) {
    mine.emplace_back(QSHmalloc(name.c_str(), 64, 0));
    ASSERT_TRUE(mine.back()) << i;
  }
  auto peer = PeerControl::Open(name);
  ASSERT_TRUE(peer.has_value());
  for (int slot = 0; slot < 64; ++slot) EXPECT_GE(peer->count(slot), 1u) << slot;
  EXPECT_EQ(peer->open_count(), 64u);
  EXPECT_EQ(QSHmalloc(name.c_str(), 64, 0), nullptr);
  EXPECT_EQ(QSHmallocfrombuffer(name.c_str(), "x", 1, 0), nullptr);
  EXPECT_EQ(peer->open_count(), 64u) << "a failed publication undoes its open";
  EXPECT_EQ(peer->published(), 63);

  Signal(base, L"release");
  EXPECT_EQ(holder->Wait(kStepTimeoutMs), 0);
  Heap more(QSHmalloc(name.c_str(), 64, 0));
  ASSERT_TRUE(more);
  EXPECT_LT(QSHgetid(more.get()), 32) << "a slot the other process gave up";
  EXPECT_EQ(peer->published(), QSHgetid(more.get()));
}

QEL_CHILD_ROLE(hold_backed) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  Heap reader(QSHattach(name.c_str(), 0));
  QEL_CHILD_CHECK(reader, 40);
  const std::string expected = Pattern(3000, 'b');
  QEL_CHILD_CHECK(Content(reader.get(), expected.size()) == expected, 41);
  Signal(base, L"holding");
  QEL_CHILD_CHECK(AwaitSignal(base, L"release"), 42);
  return 0;  // the last view of the version goes here: this process deletes the backing file
}

// Tests that QSHmallocmapfrombuffer on a new name keeps each version in a file of the temporary
// directory holding the published bytes, and that the process releasing a version's last view
// deletes that file; the heap itself goes with its last handle.
TEST(SharedHeapProcesses, BackingFilesGoWithTheLastView) {
  const std::wstring temp = TempDirectory();
  const std::string name = UniqueHeapName("files");
  const std::wstring base = Widen(name);
  const std::wstring file0 = temp + base + L"_0", file1 = temp + base + L"_1";
  const std::string bytes0 = Pattern(10000, 'a'), bytes1 = Pattern(3000, 'b');
  Heap v0(QSHmallocmapfrombuffer(name.c_str(), bytes0.data(), static_cast<uint32_t>(bytes0.size()), 0));
  Heap v1(QSHmallocmapfrombuffer(name.c_str(), bytes1.data(), static_cast<uint32_t>(bytes1.size()), 0));
  ASSERT_TRUE(v0 && v1);
  EXPECT_EQ(ReadWholeFile(file0).substr(0, bytes0.size()), bytes0);
  EXPECT_EQ(ReadWholeFile(file1).substr(0, bytes1.size()), bytes1);

  ScopedChild reader(qeltest::SpawnChild(L"hold_backed", {base, base}));
  ASSERT_TRUE(AwaitSignal(base, L"holding")) << "reader exit " << reader->Wait(0);
  v0.reset();
  EXPECT_FALSE(FileExists(file0));
  v1.reset();
  EXPECT_TRUE(FileExists(file1)) << "the other process still holds version 1";
  Signal(base, L"release");
  EXPECT_EQ(reader->Wait(kStepTimeoutMs), 0);
  EXPECT_FALSE(FileExists(file1));
  EXPECT_FALSE(PeerControl::Open(name).has_value()) << "the heap outlived its last handle";
}

QEL_CHILD_ROLE(lock_and_hang) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  void *handle = QSHmallocfrombuffer(name.c_str(), "held", 5, 0);
  QEL_CHILD_CHECK(handle != nullptr, 50);
  Signal(base, L"published");
  QEL_CHILD_CHECK(AwaitSignal(base, L"lock"), 51);
  const qel::HeapMutexHold hold = qel::LockHeap(static_cast<qel::SharedHeapHandle *>(handle));
  QEL_CHILD_CHECK(hold, 52);
  Signal(base, L"locked");
  Sleep(kStepTimeoutMs * 4);  // ended by the parent
  return 53;
}

QEL_CHILD_ROLE(attach_read) {
  const std::string name = Narrow(argv[0]);
  const std::string expected = Narrow(argv[2]);
  Heap reader(QSHattach(name.c_str(), 0));
  QEL_CHILD_CHECK(reader, 60);
  QEL_CHILD_CHECK(Content(reader.get(), expected.size()) == expected, 61);
  return 0;
}

// Child: a reader that meets the mutex a killed holder left abandoned. Every library wait on that
// mutex happens here, in a process the test waits for with a bound: a library that did not take an
// abandoned mutex as acquired fails the role (or is ended by the test) instead of hanging the test.
QEL_CHILD_ROLE(abandoned_reader) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  Heap reader(QSHattach(name.c_str(), 0));
  QEL_CHILD_CHECK(reader, 80);
  QEL_CHILD_CHECK(QSHhaschanged(reader.get()) == 1, 81);
  QEL_CHILD_CHECK(Content(reader.get(), 5) == std::string("held", 5), 82);
  QEL_CHILD_CHECK(QSHgetid(reader.get()) == 1, 83);  // slot 0 stays taken by the first dead process
  Signal(base, L"ready");
  QEL_CHILD_CHECK(AwaitSignal(base, L"killed"), 84);
  QEL_CHILD_CHECK(QSHhaschanged(reader.get()) == 0, 85);
  QEL_CHILD_CHECK(Content(reader.get(), 5) == std::string("held", 5), 86);
  Heap after(QSHmallocfrombuffer(name.c_str(), "after", 6, 0));
  QEL_CHILD_CHECK(after, 87);
  QEL_CHILD_CHECK(QSHhaschanged(reader.get()) == 1, 88);
  QEL_CHILD_CHECK(Content(reader.get(), 6) == std::string("after", 6), 89);
  Signal(base, L"switched");
  QEL_CHILD_CHECK(AwaitSignal(base, L"exit"), 90);
  return 0;
}

// Tests that a process killed while it holds a heap's mutex leaves the mutex abandoned, that the
// library takes an abandoned mutex as acquired so this process and others carry on, that the dead
// process's counts stay behind, and that a published version only the dead process held is dropped.
TEST(SharedHeapProcesses, KilledHolderLeavesAbandonedMutex) {
  const std::string name = UniqueHeapName("killed");
  const std::wstring wide = Widen(name);
  const std::wstring first = wide + L"a", second = wide + L"b";

  // Round 1, seen with the plain system calls: the wait after the kill reports abandonment.
  ScopedChild holder(qeltest::SpawnChild(L"lock_and_hang", {wide, first}));
  ASSERT_TRUE(AwaitSignal(first, L"published")) << "holder exit " << holder->Wait(0);
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Local\\" + wide + L"_MTX").c_str());
  ASSERT_NE(mutex, nullptr);
  auto peer = PeerControl::Open(name);  // keeps the heap alive after the holder's death
  ASSERT_TRUE(peer.has_value());
  Signal(first, L"lock");
  ASSERT_TRUE(AwaitSignal(first, L"locked")) << "holder exit " << holder->Wait(0);
  holder->Terminate(7);
  EXPECT_EQ(WaitForSingleObject(mutex, kStepTimeoutMs), static_cast<DWORD>(WAIT_ABANDONED));
  ReleaseMutex(mutex);
  EXPECT_EQ(peer->count(0), 1u) << "the dead process's count stays";
  EXPECT_EQ(peer->open_count(), 1u);

  // Its version's section died with it: the first attach drops it, the next one works.
  EXPECT_EQ(QSHattach(name.c_str(), 0), nullptr);
  EXPECT_EQ(peer->published(), -1);
  {
    Heap reader(QSHattach(name.c_str(), 0));
    ASSERT_TRUE(reader);
    EXPECT_EQ(peer->open_count(), 2u);
  }

  // Round 2: the library itself meets the abandoned mutex, in a reader process.
  ScopedChild second_holder(qeltest::SpawnChild(L"lock_and_hang", {wide, second}));
  ASSERT_TRUE(AwaitSignal(second, L"published")) << "holder exit " << second_holder->Wait(0);
  ScopedChild reader(qeltest::SpawnChild(L"abandoned_reader", {wide, second}));
  ASSERT_TRUE(AwaitSignal(second, L"ready")) << "reader exit " << reader->Wait(0);
  Signal(second, L"lock");
  ASSERT_TRUE(AwaitSignal(second, L"locked")) << "holder exit " << second_holder->Wait(0);
  second_holder->Terminate(7);
  Signal(second, L"killed");
  EXPECT_TRUE(AwaitSignal(second, L"switched")) << "reader exit " << reader->Wait(0)
                                                << " (-1: it hangs on the abandoned mutex)";
  ScopedChild other(qeltest::SpawnChild(L"attach_read", {wide, wide, L"after"}));
  EXPECT_EQ(other->Wait(kStepTimeoutMs), 0);
  EXPECT_EQ(peer->count(1), 1u) << "the second dead process's count stays";
  Signal(second, L"exit");
  EXPECT_EQ(reader->Wait(kStepTimeoutMs), 0);
  CloseHandle(mutex);
}

// Child: holds a mutex, opened by its exact name, until told to let go.
QEL_CHILD_ROLE(hold_mutex) {
  const std::wstring base = argv[1];
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, argv[0]);
  QEL_CHILD_CHECK(mutex != nullptr, 70);
  QEL_CHILD_CHECK(WaitForSingleObject(mutex, kStepTimeoutMs) == WAIT_OBJECT_0, 71);
  Signal(base, L"held");
  QEL_CHILD_CHECK(AwaitSignal(base, L"release"), 72);
  QEL_CHILD_CHECK(ReleaseMutex(mutex), 73);
  CloseHandle(mutex);
  return 0;
}

// Child: 0 when it gets the mutex (opened by its exact name) within the step time-out; 1 abandoned,
// 2 not within the time-out (another thread still owns it), 3 not found.
QEL_CHILD_ROLE(acquire_mutex) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, argv[0]);
  if (mutex == nullptr) return 3;
  const DWORD wait = WaitForSingleObject(mutex, kStepTimeoutMs);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
  CloseHandle(mutex);
  return wait == WAIT_OBJECT_0 ? 0 : wait == WAIT_ABANDONED ? 1 : 2;
}

// What the LockHeap seam saw of the two threads of the closing test.
struct ClosingRace {
  std::atomic<DWORD> closer{0}, reader{0};
  HANDLE about_to_wait = CreateSemaphoreW(nullptr, 0, 2, nullptr);
  std::atomic<DWORD> first_to_acquire{0};
  ~ClosingRace() { CloseHandle(about_to_wait); }
};
ClosingRace *Race = nullptr;

void RaceHook(qel::SharedHeapHandle *, qel::LockStage stage) {
  const DWORD self = GetCurrentThreadId();
  if (self != Race->closer && self != Race->reader) return;
  if (stage == qel::LockStage::kAboutToWait) {
    ReleaseSemaphore(Race->about_to_wait, 1, nullptr);
  } else {
    DWORD none = 0;
    Race->first_to_acquire.compare_exchange_strong(none, self);
  }
}

DWORD WaitOnlyForStop(HANDLE stop_event, DWORD) { return WaitForSingleObject(stop_event, INFINITE); }

// Tests that a handle closed by one thread while another waits in LockHeap on it never wedges the
// heap mutex: a peer process holds the mutex; thread 1 calls QSHfree, thread 2 QSHhaschanged (its
// failure value, -1, tells a refused call from a served one), both parked in LockHeap's wait by the
// seam; the peer lets go. Thread 1 gets the mutex first (the waits are queued in that order; a round
// where they were not is run again), closes the handle; thread 2 then gets the mutex, finds the
// handle closed, gives the mutex back and fails with ERROR_INVALID_HANDLE. Afterwards another
// process gets the mutex while thread 2 is still alive, and nothing of the heap is left.
TEST(SharedHeapProcesses, CloseWhileAnotherThreadWaitsLeavesTheMutexUsable) {
  ASSERT_EQ(qel::AttachedHandleCountForTest(), 0u);
  qel::SetWatcherWaitForTest(&WaitOnlyForStop);  // no refresh pass takes the mutex meanwhile
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string name = UniqueHeapName("closing");
    const std::wstring base = Widen(name), mutex_name = L"Local\\" + base + L"_MTX";
    void *handle = QSHmallocfrombuffer(name.c_str(), "data", 5, 0);
    ASSERT_NE(handle, nullptr);
    ScopedChild peer(qeltest::SpawnChild(L"hold_mutex", {mutex_name, base}));
    ASSERT_TRUE(AwaitSignal(base, L"held")) << "peer exit " << peer->Wait(0);
    // Keeps the mutex in existence for the last check, after every other handle of it is closed.
    HANDLE keep_mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
    ASSERT_NE(keep_mutex, nullptr);

    ClosingRace race;
    Race = &race;
    qel::SetLockHeapHookForTest(&RaceHook);
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr), answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE park = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> answer{99};
    std::atomic<DWORD> answer_error{0};
    std::thread closer([&] {
      race.closer = GetCurrentThreadId();
      QSHfree(handle);
      SetEvent(closed);
    });
    ASSERT_EQ(WaitForSingleObject(race.about_to_wait, kStepTimeoutMs), WAIT_OBJECT_0);
    Sleep(100);  // lets thread 1 reach the kernel's queue first; the verdict below does not rest on it
    std::thread reader([&] {
      race.reader = GetCurrentThreadId();
      answer = QSHhaschanged(handle);
      answer_error = GetLastError();
      SetEvent(answered);
      WaitForSingleObject(park, kStepTimeoutMs * 2);  // alive while another process tries the mutex
    });
    EXPECT_EQ(WaitForSingleObject(race.about_to_wait, kStepTimeoutMs), WAIT_OBJECT_0);
    Sleep(100);
    Signal(base, L"release");
    EXPECT_EQ(peer->Wait(kStepTimeoutMs), 0);
    const bool done = WaitForSingleObject(closed, kStepTimeoutMs) == WAIT_OBJECT_0 &&
                      WaitForSingleObject(answered, kStepTimeoutMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(done) << "a thread did not return";
    qel::SetLockHeapHookForTest(nullptr);
    const bool closer_first = race.first_to_acquire == race.closer;
    long other_process = -1;
    if (done && closer_first) {
      EXPECT_EQ(answer, -1) << "served a handle closed while it waited";
      EXPECT_EQ(answer_error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
      ScopedChild other(qeltest::SpawnChild(L"acquire_mutex", {mutex_name}));
      other_process = other->Wait(kStepTimeoutMs * 2);
      EXPECT_EQ(other_process, 0) << "2: the mutex stays owned by the waiting thread";
    }
    SetEvent(park);
    closer.join();
    reader.join();
    CloseHandle(closed);
    CloseHandle(answered);
    CloseHandle(park);
    CloseHandle(keep_mutex);
    Race = nullptr;
    if (!done || testing::Test::HasFailure()) break;
    if (!closer_first) continue;  // the waits were queued the other way round: run it again
    EXPECT_EQ(qel::HeapRecordCountForTest(), 0u);
    EXPECT_FALSE(PeerControl::Open(name).has_value());
    qel::SetWatcherWaitForTest(nullptr);
    return;
  }
  qel::SetWatcherWaitForTest(nullptr);
  if (!testing::Test::HasFailure()) FAIL() << "thread 1 never got the mutex first";
}

}  // namespace
