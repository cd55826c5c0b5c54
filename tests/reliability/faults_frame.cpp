// The frame's allocating exports, and the process locks that stand in for a failed one.
#include <cstring>

#include "fault_harness.h"
#include "frame/frame_internal.h"
#include "qel_locks.h"
#include "qel_memory.h"
#include "qel_security.h"

namespace {

using faults::FaultRun;

bool AllBytesAre(const void *block, size_t size, unsigned char value) {
  const auto *bytes = static_cast<const unsigned char *>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

void HeapBlock(FaultRun &run) {
  void *block = run.Act([] { return Qmalloc(64, 0); });
  run.ExpectPointer(block);
  if (block != nullptr) std::memset(block, 0x5A, 64);
  Qfree(block);
}

void ZeroedHeapBlock(FaultRun &run) {
  void *block = run.Act([] { return Qcalloc(16, 8, 0); });
  run.ExpectPointer(block);
  if (block != nullptr) {
    EXPECT_TRUE(AllBytesAre(block, 128, 0));
  }
  Qfree(block);
}

void ReallocateFromNull(FaultRun &run) {
  void *block = run.Act([] { return Qrealloc(nullptr, 32); });
  run.ExpectPointer(block);
  Qfree(block);
}

// A failed growth leaves the old block as it was, and it is still the caller's to free.
void ReallocateLarger(FaultRun &run) {
  void *old = Qmalloc(16, 0);
  ASSERT_NE(old, nullptr);
  std::memset(old, 0x3C, 16);
  void *grown = run.Act([old] { return Qrealloc(old, 64 * 1024); });
  run.ExpectPointer(grown);
  void *kept = grown != nullptr ? grown : old;
  EXPECT_TRUE(AllBytesAre(kept, 16, 0x3C));
  Qfree(kept);
}

void DuplicateNarrow(FaultRun &run) {
  char *copy = run.Act([] { return Qstrdup("shared heap"); });
  run.ExpectPointer(copy);
  if (copy != nullptr) {
    EXPECT_STREQ(copy, "shared heap");
  }
  Qfree(copy);
}

void DuplicateWide(FaultRun &run) {
  wchar_t *copy = run.Act([] { return Qwcsdup(L"shared heap"); });
  run.ExpectPointer(copy);
  if (copy != nullptr) {
    EXPECT_STREQ(copy, L"shared heap");
  }
  Qfree(copy);
}

void CheckPages(FaultRun &run, void *pages, size_t size) {
  run.ExpectSystemResult(reinterpret_cast<uintptr_t>(pages), 0);
  if (pages == nullptr) return;
  EXPECT_TRUE(AllBytesAre(pages, size, 0));
  std::memset(pages, 0x11, size);
  EXPECT_NE(QfreeX(pages), 0);
}

void Pages(FaultRun &run) { CheckPages(run, run.Act([] { return QmallocX(8192, 0); }), 8192); }

void ZeroedPages(FaultRun &run) { CheckPages(run, run.Act([] { return QcallocX(3, 4096); }), 3 * 4096); }

// A failed creation leaves the slot empty (whatever it held), never half made.
void LockHandle(FaultRun &run) {
  QelLockHandle slot = reinterpret_cast<QelLockHandle>(static_cast<uintptr_t>(0xDDDDDDDD));
  run.Act([&slot] {
    QInitializeCriticalSection(&slot);
    return 0;
  });
  run.ExpectOutcome(slot != nullptr, slot == nullptr, FaultRun::Hex(slot));
  if (slot == nullptr) return;
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  QDeleteCriticalSection(&slot);
}

// A process lock never fails: without a heap block it stands on its fallback, which its deletion
// must not hand to the heap.
void ProcessLock(FaultRun &run) {
  CRITICAL_SECTION fallback;
  QelLockHandle slot = nullptr;
  run.Act([&] {
    qel::CreateProcessLock(&slot, &fallback);
    return 0;
  });
  const bool on_fallback = slot == &fallback;
  run.ExpectOutcome(slot != nullptr && on_fallback == run.injected(), false, FaultRun::Hex(slot));
  if (slot == nullptr) return;
  QEnterCriticalSection(slot);
  QLeaveCriticalSection(slot);
  qel::DeleteProcessLock(&slot, &fallback);
  EXPECT_EQ(slot, nullptr);
}

// The attach work creates the process-wide locks; each allocation failing leaves a working
// library (on a fallback lock), never an absent lock.
void LibraryAttach(FaultRun &run) {
  qel::LibraryDetach();
  run.Act([] {
    qel::LibraryAttach();
    return 0;
  });
  run.ExpectOutcome(qel::LibraryIsInitialized() && qel::Exchange64Lock != nullptr &&
                        qel::SecurityAttrLock != nullptr,
                    false, "attached with locks");
  volatile int64_t value = 0x0102030405060708LL;
  EXPECT_EQ(QInterlockedExchange64(&value, 9), 0x0102030405060708LL);
  EXPECT_NE(GetNULLSecurityAttr(), nullptr);
  // Back to heap-allocated locks, so the blocks balance.
  qel::LibraryDetach();
  qel::LibraryAttach();
}

// The frame's other exports allocate nothing: one run, no failure to meet.
void AllocateNothing(FaultRun &run) {
  void *block = Qmalloc(8, 0);
  ASSERT_NE(block, nullptr);
  QelLockHandle lock = nullptr;
  QInitializeCriticalSection(&lock);
  ASSERT_NE(lock, nullptr);
  run.Act([&] {
    volatile int32_t v32 = 1;
    volatile int64_t v64 = 1;
    QInterlockedIncrement(&v32);
    QInterlockedDecrement(&v32);
    QInterlockedExchange(&v32, 5);
    QInterlockedCompareExchange(&v32, 6, 5);
    QInterlockedExchange64(&v64, 7);
    QEnterCriticalSection(lock);
    QLeaveCriticalSection(lock);
    QDeleteCriticalSection(&lock);
    QSafeFree(&block);
    DiffMsTime(GetMsTime(), GetMsTime());
    char drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
    Qsplitpath("C:\\a\\b.c", drive, dir, name, ext);
    QGetCommandLine();
    TGetCommandLine();
    QGetCurrentProcessId();
    QSetLastError(0);
    return GetAllocVersion();
  });
  run.ExpectOutcome(block == nullptr && lock == nullptr, false, "released");
}

const faults::Row kFrameRows[] = {
    {"Qmalloc", &HeapBlock},
    {"Qcalloc", &ZeroedHeapBlock},
    {"Qrealloc_from_NULL", &ReallocateFromNull},
    {"Qrealloc_larger", &ReallocateLarger},
    {"Qstrdup", &DuplicateNarrow},
    {"Qwcsdup", &DuplicateWide},
    {"QmallocX", &Pages},
    {"QcallocX", &ZeroedPages},
    {"QInitializeCriticalSection", &LockHandle},
    {"process_lock", &ProcessLock},
    {"library_attach", &LibraryAttach},
    {"exports_that_allocate_nothing", &AllocateNothing},
};
QEL_FAULT_ROWS(Frame, kFrameRows);

}  // namespace
