// The lock's state machine, row by row, on a local and on a named element (threads of this process).
// Threads are stepped, never timed: a thread is known to be blocked once its registration shows in
// the lock words (read under the guard), and a woken thread is parked by the library's seam right
// after its semaphore wait, so the releaser's hand-off is read before the woken thread runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "sync_test_util.h"

namespace {

using namespace synctest;

enum class Variant { kLocal, kNamed };

class StateMachine : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    element_ =
        GetParam() == Variant::kLocal ? Element::Local() : Element::Named(UniqueElementName(L"sm"));
    ASSERT_TRUE(element_);
    me_ = GetCurrentThreadId();
  }
  QelSyncElement h() const { return element_.get(); }
  Words words() const { return ReadWords(h()); }
  bool local() const { return GetParam() == Variant::kLocal; }

  // A call on a thread of its own, known to be registered as a waiter once this returns.
  std::unique_ptr<AsyncCall> BlockedWriter() {
    return Blocked([this] { return QAdquireSyncExclusive(h()); }, true);
  }
  std::unique_ptr<AsyncCall> BlockedReader() {
    return Blocked([this] { return QAdquireSyncLite(h()); }, false);
  }
  std::unique_ptr<AsyncCall> Blocked(std::function<int()> call, bool writer) {
    const Words before = words();
    auto async = std::make_unique<AsyncCall>(std::move(call));
    const bool registered = AwaitWords(h(), [&](const Words &w) {
      return writer ? w.waitingWriters == before.waitingWriters + 1
                    : w.waitingReaders == before.waitingReaders + 1;
    });
    EXPECT_TRUE(registered) << "the thread never registered as a waiter: " << words();
    EXPECT_FALSE(async->FinishedYet()) << "returned without waiting";
    return async;
  }

  Element element_;
  DWORD me_ = 0;
};

const Words kFree{0, 0, 0, 0};

// Tests free -> shared (1) and free -> exclusive (-1, owner me), and that one release frees either.
TEST_P(StateMachine, FreeToSharedAndToExclusive) {
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{1, 0, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), kFree);
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  EXPECT_EQ(words(), (Words{-1, me_, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), kFree);
}

// Tests shared (n) -> (n+1) -> (n) by other threads and by this one: two shared acquires by one thread
// need two releases, and the second frees the lock.
TEST_P(StateMachine, SharedHoldsCountUpAndDown) {
  AsyncCall other([this] { return QAdquireSyncLite(h()); });
  ASSERT_TRUE(other.Finished());
  EXPECT_EQ(other.result(), 1);
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{3, 0, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words().state, 2);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words().state, 1);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);  // the other thread's hold: holds are counted, not recorded
  EXPECT_EQ(words(), kFree);
  EXPECT_EQ(QReleaseSyncLite(h()), 0);
}

// Tests shared (1) -> release with a writer waiting -> hand-off (-1, owner 0) -> the woken writer
// runs -> exclusive (-1, owner that writer).
TEST_P(StateMachine, LastSharedReleaseHandsOffToWaitingWriter) {
  WakeParking parking;
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  auto writer = BlockedWriter();
  EXPECT_EQ(words(), (Words{1, 0, 0, 1}));
  parking.Park(writer->thread_id());
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(parking.AwaitParked());
  EXPECT_EQ(words(), (Words{-1, 0, 0, 0})) << "hand-off before the woken writer ran";
  parking.Resume();
  ASSERT_TRUE(writer->Finished());
  EXPECT_EQ(writer->result(), 1);
  EXPECT_EQ(words(), (Words{-1, writer->thread_id(), 0, 0}));
}

// Tests exclusive (-1) -> release with a writer and readers waiting: only the writer is woken (the
// readers stay counted); when it releases, all readers are admitted at once (shared (k)).
TEST_P(StateMachine, ExclusiveReleasePrefersWriterThenAdmitsAllReaders) {
  WakeParking parking;
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  std::vector<std::unique_ptr<AsyncCall>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(BlockedReader());
  auto writer = BlockedWriter();
  EXPECT_EQ(words(), (Words{-1, me_, 3, 1}));
  parking.Park(writer->thread_id());
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(parking.AwaitParked());
  EXPECT_EQ(words(), (Words{-1, 0, 3, 0})) << "hand-off to the writer, readers still waiting";
  parking.Resume();
  ASSERT_TRUE(writer->Finished());
  EXPECT_EQ(words(), (Words{-1, writer->thread_id(), 3, 0}));
  for (auto &reader : readers) EXPECT_FALSE(reader->FinishedYet());

  AsyncCall release([this] { return QReleaseSyncLite(h()); });  // the writer's hold, from any thread
  ASSERT_TRUE(release.Finished());
  EXPECT_EQ(words(), (Words{3, 0, 0, 0})) << "all three admitted by one release";
  for (auto &reader : readers) {
    ASSERT_TRUE(reader->Finished());
    EXPECT_EQ(reader->result(), 1);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), kFree);
}

// Tests exclusive (-1) -> release, no writer, k readers waiting -> shared (k), and exclusive (-1) ->
// release with nobody waiting -> free.
TEST_P(StateMachine, ExclusiveReleaseAdmitsWaitingReaders) {
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  auto first = BlockedReader();
  auto second = BlockedReader();
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(first->Finished() && second->Finished());
  EXPECT_EQ(words(), (Words{2, 0, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), kFree);
}

// Tests exclusive (-n) -> acquire of either kind by the owner -> (-n-1), release -> (-n+1), and that
// the release of the last nested hold frees the lock.
TEST_P(StateMachine, OwnerNestsExclusiveHoldsOfEitherKind) {
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{-2, me_, 0, 0})) << "the owner's shared acquire nests";
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  EXPECT_EQ(words(), (Words{-3, me_, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{-2, me_, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), kFree);
}

// Tests exclusive (-1) -> release with a writer waiting -> hand-off; a new writer that arrives in the
// hand-off state takes the lock, and the woken writer registers again and keeps waiting until the
// new writer's release hands off to it.
TEST_P(StateMachine, NewWriterTakesHandOffAndWokenWriterWaitsAgain) {
  WakeParking parking;
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  auto woken = BlockedWriter();
  parking.Park(woken->thread_id());
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_TRUE(parking.AwaitParked());
  ASSERT_EQ(words(), (Words{-1, 0, 0, 0}));

  AsyncCall newcomer([this] { return QAdquireSyncExclusive(h()); });
  ASSERT_TRUE(newcomer.Finished()) << "a writer in the hand-off state takes the lock";
  EXPECT_EQ(words(), (Words{-1, newcomer.thread_id(), 0, 0}));
  parking.Resume();
  ASSERT_TRUE(AwaitWords(h(), [](const Words &w) { return w.waitingWriters == 1; }))
      << "the woken writer registers again";
  EXPECT_FALSE(woken->FinishedYet());
  ASSERT_EQ(QReleaseSyncLite(h()), 1);  // the newcomer's hold
  ASSERT_TRUE(woken->Finished());
  EXPECT_EQ(woken->result(), 1);
  EXPECT_EQ(words(), (Words{-1, woken->thread_id(), 0, 0}));
}

// Tests exclusive (three nested holds) -> exclusive to shared with k readers waiting -> shared (1+k):
// every reader is woken, and one release then frees the caller's hold.
TEST_P(StateMachine, ExclusiveToSharedAdmitsWaitingReaders) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  std::vector<std::unique_ptr<AsyncCall>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(BlockedReader());
  ASSERT_EQ(QSyncExclusiveToShared(h()), 1);
  EXPECT_EQ(words(), (Words{4, 0, 0, 0}));
  for (auto &reader : readers) ASSERT_TRUE(reader->Finished());
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  EXPECT_EQ(words(), (Words{3, 0, 0, 0}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QReleaseSyncLite(h()), 1);
}

// Tests shared (1) -> shared to exclusive -> exclusive (-1, owner me) at once, and shared (2) ->
// shared to exclusive -> shared (1) with the caller waiting as a writer until the other reader
// releases.
TEST_P(StateMachine, SharedToExclusive) {
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  ASSERT_EQ(QSyncSharedToExclusive(h()), 1);
  EXPECT_EQ(words(), (Words{-1, me_, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);

  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  auto converting =
      Blocked([this] { return QAdquireSyncLite(h()) + QSyncSharedToExclusive(h()); }, true);
  EXPECT_EQ(words(), (Words{1, 0, 0, 1})) << "the converting reader gave up its hold";
  ASSERT_EQ(QReleaseSyncLite(h()), 1);  // the last other shared hold
  ASSERT_TRUE(converting->Finished());
  EXPECT_EQ(converting->result(), 2);
  EXPECT_EQ(words(), (Words{-1, converting->thread_id(), 0, 0}));
}

// Tests that while a writer waits on a shared lock, a new reader of a local element is admitted at
// once, and that a new reader of a named element waits behind the writer and is admitted after it.
TEST_P(StateMachine, NewReaderWhileWriterWaits) {
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  auto writer = BlockedWriter();
  if (local()) {
    AsyncCall reader([this] { return QAdquireSyncLite(h()); });
    ASSERT_TRUE(reader.Finished());
    EXPECT_EQ(words(), (Words{2, 0, 0, 1}));
    ASSERT_EQ(QReleaseSyncLite(h()), 1);
    ASSERT_EQ(QReleaseSyncLite(h()), 1);  // the reader's hold: hand-off to the writer
    ASSERT_TRUE(writer->Finished());
    EXPECT_EQ(words(), (Words{-1, writer->thread_id(), 0, 0}));
    return;
  }
  auto reader = BlockedReader();
  EXPECT_EQ(words(), (Words{1, 0, 1, 1}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);  // hand-off to the writer
  ASSERT_TRUE(writer->Finished());
  EXPECT_EQ(words(), (Words{-1, writer->thread_id(), 1, 0}));
  EXPECT_FALSE(reader->FinishedYet());
  AsyncCall release([this] { return QReleaseSyncLite(h()); });
  ASSERT_TRUE(release.Finished() && reader->Finished());
  EXPECT_EQ(words(), (Words{1, 0, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
}

// Tests the refusals: a release of a free lock, exclusive to shared on a free lock, on a shared lock
// and on another thread's nested exclusive holds, shared to exclusive on a free and on an exclusive
// lock. Each returns 0 with ERROR_NOT_OWNER and leaves the words as they were.
TEST_P(StateMachine, RefusalsChangeNothing) {
  struct Refusal {
    const char *what;
    int32_t (*op)(QelSyncElement);
  };
  const auto expect_refused = [this](const Refusal &refusal) {
    SCOPED_TRACE(refusal.what);
    const Words before = words();
    SetLastError(0);
    EXPECT_EQ(refusal.op(h()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(words(), before);
  };
  expect_refused({"release of a free lock", &QReleaseSyncLite});
  expect_refused({"exclusive to shared, free", &QSyncExclusiveToShared});
  expect_refused({"shared to exclusive, free", &QSyncSharedToExclusive});

  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  ASSERT_EQ(QAdquireSyncLite(h()), 1);
  expect_refused({"exclusive to shared, shared (2)", &QSyncExclusiveToShared});
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
  ASSERT_EQ(QReleaseSyncLite(h()), 1);

  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AsyncCall holder([this, release] {
    const int got = QAdquireSyncExclusive(h()) + QAdquireSyncExclusive(h());
    WaitForSingleObject(release, kStepTimeoutMs);
    return got + QReleaseSyncLite(h()) + QReleaseSyncLite(h());
  });
  ASSERT_TRUE(AwaitWords(h(), [](const Words &w) { return w.state == -2; }));
  expect_refused({"exclusive to shared, another thread's nested holds", &QSyncExclusiveToShared});
  expect_refused({"shared to exclusive, exclusive", &QSyncSharedToExclusive});
  SetEvent(release);
  ASSERT_TRUE(holder.Finished());
  EXPECT_EQ(holder.result(), 4);
  CloseHandle(release);
  EXPECT_EQ(words(), kFree);
}

// Tests that a lock in exactly one exclusive hold is converted to shared by whichever thread asks.
TEST_P(StateMachine, SingleExclusiveHoldConvertedByAnyThread) {
  ASSERT_EQ(QAdquireSyncExclusive(h()), 1);
  AsyncCall other([this] { return QSyncExclusiveToShared(h()); });
  ASSERT_TRUE(other.Finished());
  EXPECT_EQ(other.result(), 1);
  EXPECT_EQ(words(), (Words{1, 0, 0, 0}));
  ASSERT_EQ(QReleaseSyncLite(h()), 1);
}

INSTANTIATE_TEST_SUITE_P(Sync, StateMachine, testing::Values(Variant::kLocal, Variant::kNamed),
                         [](const testing::TestParamInfo<Variant> &info) {
                           return info.param == Variant::kLocal ? "Local" : "Named";
                         });

}  // namespace
