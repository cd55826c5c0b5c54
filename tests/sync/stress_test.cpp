// The lock under load: threads (of this process, or of three processes on one name) take exclusive
// holds around a read-pause-write increment of a shared counter, shared holds around two reads of it
// with a pause between, and convert holds both ways. Inside every hold they count themselves in and
// out, so a reader beside a writer or two writers at once are seen; the counter must come out equal
// to the number of increments. Without the lock, increments are lost on nearly every run. Every loop
// has a fixed length and every wait a bound.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sync_test_util.h"

namespace {

using namespace synctest;

// In a section "<base>_stress" that every process of a run maps.
struct StressState {
  volatile LONG counter;
  volatile LONG readers_inside;
  volatile LONG writers_inside;
  volatile LONG violations;
  volatile LONG increments;
  volatile LONG failed_calls;
};

class StressSection {
 public:
  explicit StressSection(const std::wstring &base) {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(StressState),
                                  (base + L"_stress").c_str());
    if (mapping_ != nullptr) {
      state_ = static_cast<StressState *>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
  }
  ~StressSection() {
    if (state_ != nullptr) UnmapViewOfFile(state_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  StressState *get() const { return state_; }

 private:
  HANDLE mapping_ = nullptr;
  StressState *state_ = nullptr;
};

void Pause(std::mt19937 &random) {
  for (uint32_t i = random() % 64; i > 0; --i) YieldProcessor();
  if (random() % 16 == 0) Sleep(0);
}

void EnterAsWriter(StressState *s) {
  if (InterlockedIncrement(&s->writers_inside) != 1 || s->readers_inside != 0) {
    InterlockedIncrement(&s->violations);
  }
}
void LeaveAsWriter(StressState *s) { InterlockedDecrement(&s->writers_inside); }
void EnterAsReader(StressState *s) {
  InterlockedIncrement(&s->readers_inside);
  if (s->writers_inside != 0) InterlockedIncrement(&s->violations);
}
void LeaveAsReader(StressState *s) { InterlockedDecrement(&s->readers_inside); }

// Increments the counter as unsafely as possible: a pause between the read and the write.
void Increment(StressState *s, std::mt19937 &random) {
  const LONG value = s->counter;
  Pause(random);
  s->counter = value + 1;
  InterlockedIncrement(&s->increments);
}

void Check(StressState *s, int32_t result) {
  if (result != 1) InterlockedIncrement(&s->failed_calls);
}

// One thread's share of the work on an element.
void StressLoop(QelSyncElement element, StressState *s, uint32_t seed, int iterations) {
  std::mt19937 random(seed);
  for (int i = 0; i < iterations; ++i) {
    const uint32_t pick = random() % 10;
    if (pick < 3) {  // exclusive, sometimes nested by a shared acquire of the owner
      Check(s, QAdquireSyncExclusive(element));
      EnterAsWriter(s);
      Increment(s, random);
      const bool nest = random() % 3 == 0;
      if (nest) Check(s, QAdquireSyncLite(element));
      Increment(s, random);
      if (nest) Check(s, QReleaseSyncLite(element));
      LeaveAsWriter(s);
      Check(s, QReleaseSyncLite(element));
    } else if (pick < 4) {  // exclusive, then shared: no writer may come between
      Check(s, QAdquireSyncExclusive(element));
      EnterAsWriter(s);
      Increment(s, random);
      const LONG written = s->counter;
      LeaveAsWriter(s);
      Check(s, QSyncExclusiveToShared(element));
      EnterAsReader(s);
      Pause(random);
      if (s->counter != written) InterlockedIncrement(&s->violations);
      LeaveAsReader(s);
      Check(s, QReleaseSyncLite(element));
    } else if (pick < 5) {  // shared, then exclusive
      Check(s, QAdquireSyncLite(element));
      EnterAsReader(s);
      Pause(random);
      LeaveAsReader(s);
      Check(s, QSyncSharedToExclusive(element));
      EnterAsWriter(s);
      Increment(s, random);
      LeaveAsWriter(s);
      Check(s, QReleaseSyncLite(element));
    } else {  // shared: the counter holds still
      Check(s, QAdquireSyncLite(element));
      EnterAsReader(s);
      const LONG first = s->counter;
      Pause(random);
      if (s->counter != first) InterlockedIncrement(&s->violations);
      LeaveAsReader(s);
      Check(s, QReleaseSyncLite(element));
    }
  }
}

// Threads of this process, each with a handle of its own on a named element (or all on one local
// element), released together by the event "<base>_go".
std::vector<std::unique_ptr<AsyncCall>> StartStressThreads(const std::wstring &name,
                                                           QelSyncElement shared,
                                                           const std::wstring &base, StressState *s,
                                                           int threads, int iterations, uint32_t seed) {
  std::vector<std::unique_ptr<AsyncCall>> calls;
  for (int t = 0; t < threads; ++t) {
    calls.push_back(std::make_unique<AsyncCall>([=] {
      QelSyncElement own = nullptr;
      if (!name.empty() && TCreateSyncElement(&own, name.c_str(), nullptr, 0) != 1) return 0;
      if (!AwaitSignal(base, L"go")) return 0;
      StressLoop(name.empty() ? shared : own, s, seed * 100 + t, iterations);
      return own == nullptr || QDestroySyncElement(&own) == 1 ? 1 : 0;
    }));
  }
  return calls;
}

// True when every call returned 1 within one minute for all of them together.
bool AllFinished(const std::vector<std::unique_ptr<AsyncCall>> &calls) {
  const ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs * 4;
  bool all = true;
  for (auto &call : calls) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    all = call->Finished(left) && call->result() == 1 && all;
  }
  return all;
}

// argv: element name, event base, threads, iterations, seed.
QEL_CHILD_ROLE(sync_stress) {
  StressSection section(argv[1]);
  if (section.get() == nullptr) return 10;
  auto calls = StartStressThreads(argv[0], nullptr, argv[1], section.get(), _wtoi(argv[2]),
                                  _wtoi(argv[3]), static_cast<uint32_t>(_wtoi(argv[4])));
  return AllFinished(calls) ? 0 : 11;
}

void ExpectSoundRun(const StressState *s) {
  EXPECT_EQ(s->violations, 0) << "a reader beside a writer, or two writers";
  EXPECT_EQ(s->failed_calls, 0);
  EXPECT_EQ(s->counter, s->increments) << "lost increments";
  EXPECT_GT(s->increments, 0);
  EXPECT_EQ(s->readers_inside, 0);
  EXPECT_EQ(s->writers_inside, 0);
}

// Tests eight threads on one local element.
TEST(SyncStress, ThreadsOnALocalElement) {
  const std::wstring base = UniqueElementName(L"stl");
  StressSection section(base);
  ASSERT_NE(section.get(), nullptr);
  Element element = Element::Local();
  ASSERT_TRUE(element);
  auto calls = StartStressThreads(L"", element.get(), base, section.get(), 8, 4000, 1);
  Signal(base, L"go");
  EXPECT_TRUE(AllFinished(calls));
  ExpectSoundRun(section.get());
  EXPECT_EQ(ReadWords(element.get()), (Words{0, 0, 0, 0}));
}

// Tests three processes with four threads each, every thread with its own handle on one name.
TEST(SyncStress, ProcessesAndThreadsOnANamedElement) {
  const std::wstring name = UniqueElementName(L"stn");
  const std::wstring base = name + L"_ev";
  StressSection section(base);
  ASSERT_NE(section.get(), nullptr);
  constexpr int kThreads = 4, kIterations = 150;
  std::vector<ScopedChild> children;
  for (int c = 0; c < 2; ++c) {
    children.emplace_back(qeltest::SpawnChild(
        L"sync_stress",
        {name, base, std::to_wstring(kThreads), std::to_wstring(kIterations), std::to_wstring(c + 2)}));
    ASSERT_TRUE(children.back()->started());
  }
  auto calls = StartStressThreads(name, nullptr, base, section.get(), kThreads, kIterations, 1);
  Element watch = Element::Named(name);
  ASSERT_TRUE(watch);
  auto peer = PeerTable::Open();
  ASSERT_TRUE(peer.has_value());
  const uint32_t entry = peer->Find(name).value_or(0);
  ASSERT_NE(entry, 0u);
  EXPECT_TRUE(WaitUntil([&] { return peer->References(entry) == 1 + 3 * kThreads; }))
      << "references " << peer->References(entry);
  Signal(base, L"go");
  EXPECT_TRUE(AllFinished(calls));
  for (ScopedChild &child : children) EXPECT_EQ(child->Wait(kStepTimeoutMs * 4), 0);
  ExpectSoundRun(section.get());
  EXPECT_EQ(peer->EntryWords(entry, name), (Words{0, 0, 0, 0}));
  EXPECT_EQ(peer->References(entry), 1u) << "every thread's handle was destroyed";
}

}  // namespace
