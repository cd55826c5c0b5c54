// The worker role. Every thread runs its own deterministic sequence of operations (its seed is on
// its slot and in every failure it reports) and keeps its slot exact about what it holds: the
// controller may kill the process between any two instructions and reads the slot afterwards.
//
// Ordering on the slot: an announcement that widens what the thread may hold is stored before the
// call that takes it, and the one that narrows it after the call that gives it back, so a killed
// thread's slot errs on the side of "maybe held" and the controller's accounting is a range that
// always contains the truth.
#include "worker.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board.h"
#include "common/sections.h"
#include "content.h"
#include "os/os_internal.h"
#include "qelalloc.h"

namespace qelsoak {

namespace {

struct WorkerContext {
  std::string tag;
  int worker = 0;
  long generation = 0;
  Board *board = nullptr;
  HANDLE controller = nullptr;
  HANDLE service_event = nullptr;
  uint32_t wedge_ms = 0;
};

// The longest a thread waits for the service, for a park to end or for anything of its own before it
// calls the run wedged.
constexpr uint32_t kOwnWaitMs = 60000;
constexpr int kRetries = 200;

// Marks the thread as inside a library call for the controller's wedge watch, and keeps the
// longest call.
class CallScope {
 public:
  CallScope(ThreadSlot &slot, CallKind kind, LONG arg) : slot_(slot), start_(Tick() | 1) {
    slot_.call_arg = arg;
    slot_.call = kind;
    slot_.call_start = start_;
  }
  ~CallScope() {
    const uint32_t took = Elapsed(start_);
    if (took > static_cast<uint32_t>(slot_.longest_call_ms)) {
      slot_.longest_call_ms = static_cast<LONG>(took);
      slot_.longest_call_kind = slot_.call;
    }
    slot_.call_start = 0;
    slot_.call = kCallNone;
  }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

 private:
  ThreadSlot &slot_;
  LONG start_;
};

class ThreadRunner {
 public:
  ThreadRunner(WorkerContext &ctx, int thread)
      : ctx_(ctx),
        thread_(thread),
        slot_(ctx.board->slots[ctx.worker][thread]),
        seed_(ThreadSeed(ctx.board->run_seed, ctx.worker, ctx.generation, thread)),
        rng_(seed_),
        cell_index_(ctx.worker * kMaxThreads + thread) {}

  int Run();

 private:
  Board &board() { return *ctx_.board; }
  void Violation(const char *format, ...);
  void Event(EventKind kind) { InterlockedIncrement(&slot_.events[kind]); }
  void Count(OpKind kind) { InterlockedIncrement(&slot_.ops[kind]); }
  bool Stopping() const { return ctx_.board->stop != 0; }

  // ---- sync elements
  struct SyncHandle {
    LONG instance = 0;
    QelSyncElement element = nullptr;
    int open_index = -1;
  };
  LONG EnterElement(int k);
  QelSyncElement EnsureSyncHandle(int k, LONG instance);
  bool DestroySync(int k);
  bool LockCall(int32_t (*operation)(QelSyncElement), QelSyncElement element, const char *what,
                LONG instance);
  void Leave(QelSyncElement element, LONG instance);
  bool TakeHold(int k, int32_t (*acquire)(QelSyncElement), HoldMode mode, const char *what, LONG *instance,
                QelSyncElement *element);
  bool Current(QelSyncElement element, LONG instance);
  void EnterAsWriter(LONG instance, const char *who);
  void Increment(LONG instance);
  void SyncIncrementOp();
  void SyncReadOp();
  void SyncDestroyOp();

  // ---- shared heaps
  struct HeapHandle {
    void *handle = nullptr;
    int slot = -1;
    const volatile uint32_t *buffer = nullptr;
    bool sealed = false;
    uint32_t publisher = 0;  // with sequence: which version was last seen sealed
    uint32_t sequence = 0;
  };
  void CheckVersion(int heap, const volatile uint32_t *buffer, uint32_t size, int slot, bool *sealed,
                    const char *what);
  void FreeHeapHandle(int heap, int role, HeapHandle *h);
  void HeapPublishOp();
  void HeapReadOp();

  // ---- administration
  struct HeldBlock {
    qeltool::MappedSection control;
    uint32_t id = 0;
    qeltool::MappedSection version;
    uint32_t size = 0;
  };
  bool Request(ServiceOp op, LONG size, LONG number, LONG block, LONG *result, LONG *error);
  bool RequestStaging(uint32_t size, LONG *number);
  void VerifyFinalVersion(int b, HeldBlock &held);
  void CloseBlock(int b);
  uint32_t RandomSize();
  void AdminPublishOp();
  void AdminMallocOp();
  void AdminReadOp();
  void AdminFreeOp();
  void AdminInvalidateOp();

  void CloseEverything();
  void Park(LONG epoch);
  void Step();

  WorkerContext &ctx_;
  int thread_;
  ThreadSlot &slot_;
  uint32_t seed_;
  Random rng_;
  int cell_index_;
  HANDLE reply_event_ = nullptr;
  uint32_t publish_sequence_ = 0;

  SyncHandle sync_[kMaxElements];
  struct Seen {
    LONG instance = 0;
    LONG value = 0;
  } seen_[kMaxElements];
  HeapHandle reader_[kMaxHeaps];
  HeapHandle publisher_;
  int publisher_heap_ = -1;
  int publisher_keep_ = 0;
  HeldBlock blocks_[kMaxBlocks];
};

void ThreadRunner::Violation(const char *format, ...) {
  char message[400];
  const int prefix =
      std::snprintf(message, sizeof message, "worker %d gen %ld thread %d seed %08X: ", ctx_.worker,
                    ctx_.generation, thread_, seed_);
  va_list args;
  va_start(args, format);
  std::vsnprintf(message + prefix, sizeof message - prefix, format, args);
  va_end(args);
  if (InterlockedIncrement(&slot_.violations) == 1) {
    std::snprintf(slot_.violation_text, sizeof slot_.violation_text, "%s", message);
  }
  std::fprintf(stderr, "qelsoak: VIOLATION %s\n", message);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------
// Sync elements

// The element's current instance, announced in touch before anything is done with it. The controller
// retires an instance by setting its flag and then reading every touch; the thread stores touch and
// then reads the flag: with a fence on both sides one of them sees the other, so a thread never
// goes on with an instance the controller believes untouched.
LONG ThreadRunner::EnterElement(int k) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    const LONG instance = board().current[k];
    slot_.touch = instance;
    FullFence();
    if (board().cells[instance].retired == 0) return instance;
    slot_.touch = 0;
    Sleep(1);
  }
  Violation("element %d: no current instance after %d tries", k, kRetries);
  return 0;
}

QelSyncElement ThreadRunner::EnsureSyncHandle(int k, LONG instance) {
  SyncHandle &h = sync_[k];
  if (h.element != nullptr && h.instance == instance) return h.element;
  if (h.element != nullptr && !DestroySync(k)) return nullptr;
  int open_index = 0;
  while (open_index < kMaxOpenSync && slot_.sync_open[open_index] != 0) ++open_index;
  if (open_index == kMaxOpenSync) {
    Violation("no free sync_open entry");
    return nullptr;
  }
  const std::string name = ElementName(ctx_.tag, instance);
  slot_.sync_call = instance;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    QelSyncElement element = nullptr;
    int32_t made;
    DWORD error;
    {
      CallScope call(slot_, kCallSyncCreate, instance);
      made = QCreateSyncElement(&element, name.c_str(), nullptr, 0);
      error = GetLastError();
    }
    if (made == 1) {
      slot_.sync_open[open_index] = instance;
      slot_.sync_call = 0;
      h = SyncHandle{instance, element, open_index};
      Count(kOpSyncCreate);
      return element;
    }
    if (error == ERROR_ABANDONED_WAIT_0) {
      Event(kEvSyncAbandonedTable);
      continue;
    }
    // The controller holds a handle of every instance it ever made current, so its kernel objects
    // exist; ERROR_FILE_NOT_FOUND here would be an entry whose objects vanished under live handles.
    Violation("QCreateSyncElement(%s) failed: error %lu", name.c_str(), error);
    break;
  }
  slot_.sync_call = 0;
  return nullptr;
}

bool ThreadRunner::DestroySync(int k) {
  SyncHandle &h = sync_[k];
  if (h.element == nullptr) return true;
  slot_.sync_call = -h.instance;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    int32_t done;
    DWORD error;
    {
      CallScope call(slot_, kCallSyncDestroy, h.instance);
      done = QDestroySyncElement(&h.element);
      error = GetLastError();
    }
    if (done == 1) {
      if (h.element != nullptr) Violation("QDestroySyncElement left the handle variable set");
      slot_.sync_open[h.open_index] = 0;
      slot_.sync_call = 0;
      Count(kOpSyncDestroy);
      h = SyncHandle{};
      return true;
    }
    if (error == ERROR_ABANDONED_WAIT_0) {
      Event(kEvSyncAbandonedTable);
      continue;
    }
    Violation("QDestroySyncElement(instance %ld) failed: error %lu", h.instance, error);
    break;
  }
  slot_.sync_call = 0;
  return false;
}

// One lock operation, retried while it meets a mutex that a killed thread left abandoned (the
// library gives it back and fails once; nothing changed).
bool ThreadRunner::LockCall(int32_t (*operation)(QelSyncElement), QelSyncElement element, const char *what,
                            LONG instance) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    int32_t done;
    DWORD error;
    {
      CallScope call(slot_, kCallSyncLock, instance);
      done = operation(element);
      error = GetLastError();
    }
    if (done == 1) return true;
    if (error == ERROR_ABANDONED_WAIT_0) {
      Event(kEvSyncAbandonedElement);
      continue;
    }
    Violation("%s on instance %ld failed: error %lu", what, instance, error);
    return false;
  }
  Violation("%s on instance %ld: abandoned %d times in a row", what, instance, kRetries);
  return false;
}

// Gives the hold back. A hold of a retired instance may have been given back already by the
// controller, which drains instances a killed thread was inside; the same refusal on a live
// instance is a lost hold.
void ThreadRunner::Leave(QelSyncElement element, LONG instance) {
  auto release = rng_.Chance(50) ? &QReleaseSyncLite : &QReleaseSyncExclusive;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    int32_t done;
    DWORD error;
    {
      CallScope call(slot_, kCallSyncLock, instance);
      done = release(element);
      error = GetLastError();
    }
    if (done == 1) break;
    if (error == ERROR_ABANDONED_WAIT_0) {
      Event(kEvSyncAbandonedElement);
      continue;
    }
    if (error == ERROR_NOT_OWNER && board().cells[instance].retired != 0) {
      Event(kEvSyncRetiredRelease);
      break;
    }
    Violation("release of instance %ld failed: error %lu", instance, error);
    break;
  }
  slot_.hold_mode = kHoldNone;
  slot_.touch = 0;
}

// Exclusive hold taken, writer presence announced: one increment, announced in the slot so that an
// increment a kill cuts short is still accounted for exactly (pending_seq == increments + 1 until
// the single store that completes it).
void ThreadRunner::Increment(LONG instance) {
  Cell &cell = board().cells[instance];
  const LONG old = cell.counter;
  slot_.pending_old = old;
  slot_.pending_instance = instance;
  slot_.pending_seq = slot_.increments + 1;
  // Widen the window between the read and the write: a second writer would lose an update.
  for (uint32_t spin = rng_.Below(200); spin > 0; --spin) YieldProcessor();
  if (rng_.Chance(5)) SwitchToThread();
  if (rng_.Chance(2)) Sleep(1);
  cell.counter = old + 1;
  // And the window between the write and its announcement, where a kill leaves an applied increment
  // that only the slot's pending value accounts for.
  for (uint32_t spin = rng_.Below(200); spin > 0; --spin) YieldProcessor();
  if (rng_.Chance(2)) Sleep(1);
  slot_.increments = slot_.increments + 1;
}

// Takes a hold of the kind on the current instance of element k, or on nothing. A hold that turns
// out to be on an instance retired meanwhile is given back untouched: the controller may be giving
// back holds of that name on behalf of dead threads, so nothing it guards is used any more.
bool ThreadRunner::TakeHold(int k, int32_t (*acquire)(QelSyncElement), HoldMode mode, const char *what,
                            LONG *instance, QelSyncElement *element) {
  *instance = EnterElement(k);
  if (*instance == 0) return false;
  *element = EnsureSyncHandle(k, *instance);
  if (*element == nullptr || !LockCall(acquire, *element, what, *instance)) {
    slot_.touch = 0;
    return false;
  }
  slot_.hold_mode = mode;
  return Current(*element, *instance);
}

// With a hold just taken or converted: false (the hold given back) when the instance was retired.
bool ThreadRunner::Current(QelSyncElement element, LONG instance) {
  FullFence();
  if (board().cells[instance].retired == 0) return true;
  Event(kEvSyncStraggler);
  Leave(element, instance);
  return false;
}

// Writer presence, announced before the count goes up; nobody else may be inside.
void ThreadRunner::EnterAsWriter(LONG instance, const char *who) {
  Cell &cell = board().cells[instance];
  slot_.presence = kPresentWriter;
  const LONG writers = InterlockedIncrement(&cell.writers);
  const LONG readers = cell.readers;
  if (writers != 1 || readers != 0) {
    Violation("%s inside instance %ld beside %ld other writers and %ld readers", who, instance, writers - 1,
              readers);
  }
}

void ThreadRunner::SyncIncrementOp() {
  const int k = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().elements)));
  LONG instance;
  QelSyncElement element;
  if (!TakeHold(k, &QAdquireSyncExclusive, kHoldExclusive, "QAdquireSyncExclusive", &instance, &element))
    return;
  Cell &cell = board().cells[instance];
  EnterAsWriter(instance, "writer");
  Increment(instance);
  Count(kOpSyncIncrement);

  // The exclusive holder's shared acquire nests.
  if (rng_.Chance(10) && LockCall(&QAdquireSyncLite, element, "nested QAdquireSyncLite", instance)) {
    Count(kOpSyncNested);
    LockCall(&QReleaseSyncLite, element, "release of a nested hold", instance);
  }

  if (rng_.Chance(15)) {
    // Become a reader before the conversion admits others beside us.
    slot_.presence = kPresentReader | kPresentWriter;
    InterlockedIncrement(&cell.readers);
    InterlockedDecrement(&cell.writers);
    slot_.presence = kPresentReader;
    if (LockCall(&QSyncExclusiveToShared, element, "QSyncExclusiveToShared", instance)) {
      slot_.hold_mode = kHoldShared;
      Count(kOpSyncExclusiveToShared);
      if (cell.writers != 0) Violation("a writer entered instance %ld beside a converted reader", instance);
      if (cell.counter < slot_.pending_old + 1) {
        Violation("instance %ld: counter %ld went back below the %ld just written", instance, cell.counter,
                  slot_.pending_old + 1);
      }
    }
    InterlockedDecrement(&cell.readers);
  } else {
    InterlockedDecrement(&cell.writers);
  }
  slot_.presence = kPresentNone;
  Leave(element, instance);
}

void ThreadRunner::SyncReadOp() {
  const int k = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().elements)));
  LONG instance;
  QelSyncElement element;
  if (!TakeHold(k, &QAdquireSyncLite, kHoldShared, "QAdquireSyncLite", &instance, &element)) return;
  Cell &cell = board().cells[instance];
  slot_.presence = kPresentReader;
  InterlockedIncrement(&cell.readers);
  const LONG writers = cell.writers;
  if (writers != 0) Violation("reader inside instance %ld beside %ld writers", instance, writers);
  const LONG value = cell.counter;
  Seen &seen = seen_[k];
  if (seen.instance == instance && value < seen.value) {
    Violation("instance %ld: counter went back from %ld to %ld", instance, seen.value, value);
  }
  seen = Seen{instance, value};
  InterlockedDecrement(&cell.readers);
  slot_.presence = kPresentNone;
  Count(kOpSyncRead);

  if (rng_.Chance(15)) {
    // Not atomic: the shared hold is given up inside the call while other readers remain.
    slot_.hold_mode = kHoldConverting;
    const bool converted = LockCall(&QSyncSharedToExclusive, element, "QSyncSharedToExclusive", instance);
    // A refused conversion changed nothing: the shared hold is still there to give back.
    slot_.hold_mode = converted ? kHoldExclusive : kHoldShared;
    if (!converted) {
      Leave(element, instance);
      return;
    }
    if (!Current(element, instance)) return;
    Count(kOpSyncSharedToExclusive);
    EnterAsWriter(instance, "converted writer");
    Increment(instance);
    InterlockedDecrement(&cell.writers);
    slot_.presence = kPresentNone;
  }
  Leave(element, instance);
}

void ThreadRunner::SyncDestroyOp() {
  const int k = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().elements)));
  DestroySync(k);
}

// ---------------------------------------------------------------------------------------------------
// Shared heaps

void ThreadRunner::CheckVersion(int heap, const volatile uint32_t *buffer, uint32_t size, int slot,
                                bool *sealed, const char *what) {
  std::string why;
  switch (CheckHeapVersion(buffer, size, heap, slot, &why)) {
    case HeapCheck::kSealed:
      Event(kEvHeapVersionsChecked);
      if (sealed != nullptr) *sealed = true;
      return;
    case HeapCheck::kPartial:
    case HeapCheck::kUnfilled:
      if (sealed != nullptr && *sealed) {
        Violation("heap %d slot %d (%s): a sealed version lost its seal", heap, slot, what);
        return;
      }
      Event(CheckHeapVersion(buffer, size, heap, slot, &why) == HeapCheck::kUnfilled ? kEvHeapUnfilled
                                                                                     : kEvHeapPartialChecked);
      return;
    case HeapCheck::kBad:
      Violation("heap %d slot %d (%s): %s", heap, slot, what, why.c_str());
      return;
  }
}

// role 0: the thread's reader handle of the heap, 1: its publisher handle.
void ThreadRunner::FreeHeapHandle(int heap, int role, HeapHandle *h) {
  if (h->handle == nullptr) return;
  slot_.heap_call = heap + 1;
  {
    CallScope call(slot_, kCallHeapClose, heap);
    QSHfree(h->handle);
  }
  slot_.heap_open[heap][role] = 0;
  slot_.heap_inuse[heap][role] = -1;
  slot_.heap_call = 0;
  *h = HeapHandle{};
  Count(kOpHeapFree);
}

void ThreadRunner::HeapPublishOp() {
  if (publisher_.handle != nullptr) FreeHeapHandle(publisher_heap_, 1, &publisher_);
  const int heap = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().heaps)));
  const std::string name = HeapName(ctx_.tag, heap);
  const uint32_t size = RandomSize();
  const uint32_t method = rng_.Below(10);  // 0-3 from a buffer, 4-5 mapped from a buffer, 6-9 malloc
  VersionHeader header{static_cast<uint32_t>(heap),
                       size,
                       PublisherWord(ctx_.worker, thread_, ctx_.generation),
                       ++publish_sequence_,
                       static_cast<uint32_t>(rng_.Next()) | 1,
                       kUnknownSlot};
  std::vector<uint32_t> words;
  if (method < 6) {
    words.resize(size / 4);
    BuildHeapVersion(words.data(), header);
  }

  slot_.heap_call = heap + 1;
  void *handle;
  DWORD error;
  int id = -1;
  {
    CallScope call(slot_, kCallHeapOpen, heap);
    if (method < 4) {
      handle = QSHmallocfrombuffer(name.c_str(), words.data(), size, 0);
    } else if (method < 6) {
      handle = QSHmallocmapfrombuffer(name.c_str(), words.data(), size, 0);
    } else {
      handle = QSHmalloc(name.c_str(), size, 0);
    }
    error = GetLastError();
    if (handle != nullptr) {
      slot_.heap_open[heap][1] = 1;
      id = QSHgetid(handle);
      slot_.heap_inuse[heap][1] = id;
    }
  }
  slot_.heap_call = 0;
  if (handle == nullptr) {
    if (error == ERROR_NO_MORE_ITEMS) {
      Event(kEvHeapFull);
    } else if (error == ERROR_ALREADY_EXISTS) {
      Event(kEvHeapSlotSectionExists);
    } else {
      Violation("publishing %u bytes on heap %d failed: error %lu", size, heap, error);
    }
    return;
  }
  publisher_ = HeapHandle{handle, id, nullptr, false};
  publisher_heap_ = heap;
  publisher_keep_ = static_cast<int>(rng_.Below(4));
  if (id < 0 || id >= QEL_SH_SLOT_COUNT) Violation("a new version of heap %d reports slot %d", heap, id);
  Count(method < 4 ? kOpHeapPublishBuffer : method < 6 ? kOpHeapPublishMap : kOpHeapPublishMalloc);

  // The publisher's own QSHgetbuffer switches to a newer version if another was published since:
  // its content is then another publisher's, and this version stays zero-filled.
  slot_.publishing = heap + 1;
  void *buffer;
  int now_id;
  uint32_t now_size;
  {
    CallScope call(slot_, kCallHeapOther, heap);
    slot_.heap_call = heap + 1;
    buffer = QSHgetbuffer(handle);
    now_id = QSHgetid(handle);
    now_size = QSHgetsize(handle);
    slot_.heap_inuse[heap][1] = now_id;
    slot_.heap_call = 0;
  }
  publisher_.slot = now_id;
  if (buffer == nullptr) {
    Violation("QSHgetbuffer on a fresh version of heap %d gave NULL: error %lu", heap, GetLastError());
  } else if (now_id != id) {
    auto *volatile_words = static_cast<const volatile uint32_t *>(buffer);
    CheckVersion(heap, volatile_words, now_size, now_id, nullptr, "overtaken publisher");
  } else if (now_size != size) {
    Violation("heap %d slot %d: the publisher's handle reports %u bytes for %u", heap, id, now_size, size);
  } else if (method >= 6) {
    auto *target = static_cast<volatile uint32_t *>(buffer);
    for (uint32_t i = 0; i < size / 4; ++i) {
      if (target[i] != 0) {
        Violation("heap %d slot %d: a fresh QSHmalloc version is not zero-filled (word %u)", heap, id, i);
        break;
      }
    }
    header.slot = static_cast<uint32_t>(id);
    FillHeapVersion(target, header);
  } else {
    bool sealed = false;
    CheckVersion(heap, static_cast<const volatile uint32_t *>(buffer), now_size, now_id, &sealed,
                 "own publication");
    if (!sealed) Violation("heap %d slot %d: a version published from a buffer is not complete", heap, id);
  }
  slot_.publishing = 0;
}

void ThreadRunner::HeapReadOp() {
  const int heap = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().heaps)));
  const std::string name = HeapName(ctx_.tag, heap);
  HeapHandle &reader = reader_[heap];
  if (reader.handle == nullptr) {
    slot_.heap_call = heap + 1;
    void *handle;
    DWORD error;
    {
      CallScope call(slot_, kCallHeapOpen, heap);
      handle = QSHattach(name.c_str(), 0);
      error = GetLastError();
      if (handle != nullptr) slot_.heap_open[heap][0] = 1;
    }
    slot_.heap_call = 0;
    if (handle == nullptr) {
      // The controller holds every heap through the epoch, so it exists; its published version may
      // have gone with the processes that held it.
      if (error == ERROR_FILE_NOT_FOUND) {
        Event(kEvHeapAttachGone);
      } else {
        Violation("QSHattach(heap %d) failed: error %lu", heap, error);
      }
      return;
    }
    reader = HeapHandle{handle, -1, nullptr, false};
    Count(kOpHeapAttach);
  }

  int changed;
  void *buffer;
  uint32_t size;
  int id;
  const char *handle_name;
  {
    CallScope call(slot_, kCallHeapOther, heap);
    slot_.heap_call = heap + 1;
    changed = QSHhaschanged(reader.handle);
    buffer = QSHgetbuffer(reader.handle);
    size = QSHgetsize(reader.handle);
    id = QSHgetid(reader.handle);
    handle_name = QSHgetname(reader.handle);
    slot_.heap_inuse[heap][0] = id;
    slot_.heap_call = 0;
  }
  if (changed != 0 && changed != 1) Violation("QSHhaschanged(heap %d) returned %d", heap, changed);
  if (handle_name == nullptr || name != handle_name)
    Violation("QSHgetname(heap %d) does not give its name", heap);
  if (buffer == nullptr) {
    if (id != -1 || size != 0) Violation("heap %d: no buffer, but slot %d and size %u", heap, id, size);
  } else {
    if (id < 0 || id >= QEL_SH_SLOT_COUNT) Violation("heap %d: a buffer in slot %d", heap, id);
    // The same version again (the same view, slot and publication: a slot's next version may be
    // mapped at the same address): a version never changes once sealed.
    const auto *words = static_cast<const volatile uint32_t *>(buffer);
    bool sealed = buffer == reader.buffer && id == reader.slot && reader.sealed &&
                  words[3] == reader.publisher && words[4] == reader.sequence;
    CheckVersion(heap, words, size, id, &sealed, "reader");
    reader.buffer = words;
    reader.slot = id;
    reader.sealed = sealed;
    reader.publisher = words[3];
    reader.sequence = words[4];
  }
  Count(kOpHeapRead);
  if (rng_.Chance(50)) FreeHeapHandle(heap, 0, &reader);
}

// ---------------------------------------------------------------------------------------------------
// Administration, through the service in the controller

uint32_t ThreadRunner::RandomSize() {
  const uint32_t limit = rng_.Chance(10) ? 65536 : 4096;
  return (kMinContentBytes + rng_.Below(limit - kMinContentBytes)) & ~3u;
}

bool ThreadRunner::Request(ServiceOp op, LONG size, LONG number, LONG block, LONG *result, LONG *error) {
  ServiceCell &cell = board().service[cell_index_];
  const LONG seq = cell.seq + 1;
  cell.op = op;
  cell.size = size;
  cell.number = number;
  cell.block = block;
  cell.seq = seq;
  FullFence();
  cell.state = kCellRequested;
  SetEvent(ctx_.service_event);
  CallScope call(slot_, kCallService, op);
  const LONG start = Tick();
  while (!(cell.state == kCellDone && cell.reply_seq == seq)) {
    if (Elapsed(start) > kOwnWaitMs) {
      Violation("the service did not answer request %d within %u ms", op, kOwnWaitMs);
      return false;
    }
    WaitForSingleObject(reply_event_, 100);
  }
  FullFence();
  *result = cell.result;
  *error = cell.error;
  cell.state = kCellIdle;
  return true;
}

// A staging number of size bytes from the service; false when there is none.
bool ThreadRunner::RequestStaging(uint32_t size, LONG *number) {
  LONG result, error;
  if (!Request(kSvcCreate, static_cast<LONG>(size), 0, 0, &result, &error)) return false;
  *number = board().service[cell_index_].number;
  if (result == QELADM_OK) return true;
  if (result == QELADM_TABLE_FULL && *number == kStagingFullExplained) {
    Event(kEvAdminStagingFull);
  } else {
    Violation("QELADM_CreateSHM(%u) gave %ld (error %ld)", size, result, error);
  }
  return false;
}

// A held version whose block has moved on is final: no copy goes into it any more.
void ThreadRunner::VerifyFinalVersion(int b, HeldBlock &held) {
  if (!held.version) return;
  const auto *control = held.control.view.as<volatile BlockControl>();
  if (control->version_id == held.id) return;
  std::string why;
  if (CheckBlockVersion(held.version.view.as<volatile uint32_t>(), held.size, b, &why) == BlockCheck::kBad) {
    Violation("block %d version %u: %s", b, held.id, why.c_str());
  }
  Event(kEvAdminVersionsChecked);
}

void ThreadRunner::CloseBlock(int b) {
  HeldBlock &held = blocks_[b];
  if (held.control) VerifyFinalVersion(b, held);
  held.version = qeltool::MappedSection{};
  held.control = qeltool::MappedSection{};
  held.id = 0;
  held.size = 0;
}

void ThreadRunner::AdminPublishOp() {
  const int b = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().blocks)));
  const uint32_t size = RandomSize();
  const LONG start = Tick();
  LONG result, error;
  LONG number;
  if (!RequestStaging(size, &number)) return;
  {
    const std::string staging =
        qeltool::StagingSectionName(static_cast<uint32_t>(number), static_cast<uint32_t>(board().os_code));
    const qeltool::MappedSection section = qeltool::OpenSection(staging, FILE_MAP_WRITE);
    if (!section || section.bytes < size) {
      Violation("staging section %s (%u bytes) cannot be opened: error %lu", staging.c_str(), size,
                section.error);
      return;
    }
    VersionHeader header{static_cast<uint32_t>(b),
                         size,
                         PublisherWord(ctx_.worker, thread_, ctx_.generation),
                         ++publish_sequence_,
                         static_cast<uint32_t>(rng_.Next()) | 1,
                         0};
    BuildBlockVersion(section.view.as<uint32_t>(), header);
  }
  // The staging number is ours for 2000 ms; a client that took longer gives it up rather than let
  // its bytes meet those of the next owner of the number.
  if (Elapsed(start) > 1500) {
    Event(kEvAdminLate);
    Request(kSvcInvalidate, 0, number, b, &result, &error);
    return;
  }
  if (!Request(kSvcValidate, 0, number, b, &result, &error)) return;
  if (result == QELADM_OK) {
    Count(kOpAdminPublish);
  } else if (result == QELADM_SLOT_EMPTY && Elapsed(start) > QELADM_EXPIRY_MS) {
    Event(kEvAdminExpired);
  } else if (result == QELADM_EXISTS) {
    Event(kEvAdminRace);  // as from QELADM_MallocSHM: the first version outlived the block's last life
    Request(kSvcInvalidate, 0, number, b, &result, &error);
  } else {
    Violation("QELADM_ValidateSHM(%ld, block %d) gave %ld (error %ld) after %u ms", number, b, result, error,
              Elapsed(start));
  }
}

void ThreadRunner::AdminMallocOp() {
  const int b = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().blocks)));
  const uint32_t size = RandomSize();
  LONG result, error;
  if (!Request(kSvcMalloc, static_cast<LONG>(size), 0, b, &result, &error)) return;
  if (result == QELADM_OK) {
    Count(kOpAdminMalloc);
  } else if (result == QELADM_EXISTS) {
    Event(kEvAdminRace);  // a new block's first version outlived the block's previous life
  } else {
    Violation("QELADM_MallocSHM(%u, block %d) gave %ld (error %ld)", size, b, result, error);
  }
}

void ThreadRunner::AdminReadOp() {
  const int b = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().blocks)));
  const std::string name = BlockName(ctx_.tag, b);
  HeldBlock &held = blocks_[b];
  if (!held.control) {
    qeltool::MappedSection control = qeltool::OpenSection(qeltool::BlockControlName(name), FILE_MAP_READ);
    if (!control.section) {
      if (control.error != ERROR_FILE_NOT_FOUND)
        Violation("block %d control section: error %lu", b, control.error);
      Event(kEvAdminBlockAbsent);
      return;
    }
    if (!control || control.bytes < sizeof(BlockControl)) {
      Violation("block %d control section cannot be mapped: error %lu", b, control.error);
      return;
    }
    held.control = std::move(control);
  }
  // The administration writes the size before the id: an id read twice around the size is the id of
  // that size.
  const auto *control = held.control.view.as<volatile BlockControl>();
  uint32_t id, size;
  do {
    id = control->version_id;
    MemoryBarrier();
    size = control->size;
    MemoryBarrier();
  } while (id != control->version_id);
  if (id == 0) {
    Event(kEvAdminBlockAbsent);  // its first version is being made
    return;
  }
  if (id < held.id) Violation("block %d: its version id went back from %u to %u", b, held.id, id);
  if (held.version && held.id != id) {
    VerifyFinalVersion(b, held);
    held.version = qeltool::MappedSection{};
  }
  if (!held.version) {
    const std::string version_name = qeltool::BlockVersionName(name, id);
    qeltool::MappedSection version = qeltool::OpenSection(version_name, FILE_MAP_READ);
    if (!version.section) {
      if (version.error != ERROR_FILE_NOT_FOUND)
        Violation("%s: error %lu", version_name.c_str(), version.error);
      Event(kEvAdminVersionGone);
      return;
    }
    if (!version || version.bytes < size) {
      Violation("%s: cannot be mapped over its %u bytes", version_name.c_str(), size);
      return;
    }
    held.version = std::move(version);
    held.id = id;
    held.size = size;
  }
  Count(kOpAdminRead);
}

void ThreadRunner::AdminFreeOp() {
  const int b = static_cast<int>(rng_.Below(static_cast<uint32_t>(board().blocks)));
  CloseBlock(b);
  LONG result, error;
  if (!Request(kSvcFree, 0, 0, b, &result, &error)) return;
  if (result != QELADM_OK) Violation("QELADM_FreeSHM(block %d) gave %ld (error %ld)", b, result, error);
  Count(kOpAdminFree);
}

void ThreadRunner::AdminInvalidateOp() {
  const LONG start = Tick();
  LONG result, error;
  LONG number;
  if (!RequestStaging(RandomSize(), &number)) return;
  if (!Request(kSvcInvalidate, 0, number, 0, &result, &error)) return;
  if (result == QELADM_OK) {
    Count(kOpAdminInvalidate);
  } else if (!(result == QELADM_SLOT_EMPTY && Elapsed(start) > QELADM_EXPIRY_MS)) {
    Violation("QELADM_InvalidateSHM(%ld) gave %ld (error %ld)", number, result, error);
  }
}

// ---------------------------------------------------------------------------------------------------

void ThreadRunner::CloseEverything() {
  for (int k = 0; k < kMaxElements; ++k) DestroySync(k);
  for (int h = 0; h < kMaxHeaps; ++h) FreeHeapHandle(h, 0, &reader_[h]);
  if (publisher_.handle != nullptr) FreeHeapHandle(publisher_heap_, 1, &publisher_);
  for (int b = 0; b < kMaxBlocks; ++b) CloseBlock(b);
}

void ThreadRunner::Park(LONG epoch) {
  CloseEverything();
  slot_.parked_epoch = epoch;
  const LONG start = Tick();
  while (board().pause_epoch == epoch && !Stopping()) {
    if (Elapsed(start) > kOwnWaitMs + ctx_.wedge_ms) {
      Violation("parked for epoch %ld longer than %u ms", epoch, kOwnWaitMs + ctx_.wedge_ms);
      return;
    }
    Sleep(2);
  }
}

void ThreadRunner::Step() {
  const uint32_t pick = rng_.Below(100);
  if (pick < 12) {
    slot_.op = kOpHeapPublishBuffer;
    HeapPublishOp();
  } else if (pick < 30) {
    slot_.op = kOpHeapRead;
    HeapReadOp();
  } else if (pick < 50) {
    slot_.op = kOpSyncIncrement;
    SyncIncrementOp();
  } else if (pick < 65) {
    slot_.op = kOpSyncRead;
    SyncReadOp();
  } else if (pick < 70) {
    slot_.op = kOpSyncDestroy;
    SyncDestroyOp();
  } else if (pick < 78) {
    slot_.op = kOpAdminPublish;
    AdminPublishOp();
  } else if (pick < 82) {
    slot_.op = kOpAdminMalloc;
    AdminMallocOp();
  } else if (pick < 94) {
    slot_.op = kOpAdminRead;
    AdminReadOp();
  } else if (pick < 98) {
    slot_.op = kOpAdminFree;
    AdminFreeOp();
  } else {
    slot_.op = kOpAdminInvalidate;
    AdminInvalidateOp();
  }
  slot_.op = kOpNone;
  if (publisher_.handle != nullptr && publisher_keep_-- <= 0) FreeHeapHandle(publisher_heap_, 1, &publisher_);
}

int ThreadRunner::Run() {
  slot_.thread_id = static_cast<LONG>(GetCurrentThreadId());
  slot_.seed = static_cast<LONG>(seed_);
  ClearHeapInUse(slot_);
  reply_event_ =
      OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, ReplyEventName(ctx_.tag, cell_index_).c_str());
  if (reply_event_ == nullptr) {
    Violation("reply event cannot be opened: error %lu", GetLastError());
    return kWorkerSetupFailed;
  }
  // A request of the killed predecessor may still be served: wait for its answer before reusing the
  // cell.
  ServiceCell &cell = board().service[cell_index_];
  const LONG start = Tick();
  while (cell.state == kCellRequested || cell.state == kCellServing) {
    if (Elapsed(start) > kOwnWaitMs) {
      Violation("the predecessor's request was never answered");
      return kWorkerSetupFailed;
    }
    Sleep(1);
  }
  cell.state = kCellIdle;
  slot_.started = 1;

  uint32_t steps = 0;
  while (!Stopping()) {
    const LONG epoch = board().pause_epoch;
    if (epoch != 0 && slot_.parked_epoch != epoch) {
      Park(epoch);
      continue;
    }
    if (epoch != 0) {
      Sleep(2);
      continue;
    }
    if (++steps % 64 == 0 && (WaitForSingleObject(ctx_.controller, 0) != WAIT_TIMEOUT ||
                              static_cast<LONG>(Tick() - board().deadline_tick) > 0)) {
      CloseEverything();
      return kWorkerOrphaned;
    }
    Step();
  }
  CloseEverything();
  slot_.finished = 1;
  CloseHandle(reply_event_);
  return slot_.violations != 0 ? kWorkerFoundViolation : kWorkerClean;
}

struct ThreadStart {
  WorkerContext *ctx;
  int thread;
  int result;
};

DWORD WINAPI ThreadMain(void *parameter) {
  auto *start = static_cast<ThreadStart *>(parameter);
  ThreadRunner runner(*start->ctx, start->thread);
  start->result = runner.Run();
  return 0;
}

}  // namespace

int RunWorker(const std::string &tag, int worker, long generation) {
  WorkerContext ctx;
  ctx.tag = tag;
  ctx.worker = worker;
  ctx.generation = generation;
  qel::UniqueHandle section(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, BoardName(tag).c_str()));
  qel::UniqueView view(
      section ? MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Board)) : nullptr);
  if (!view || view.as<Board>()->magic != kBoardMagic || worker < 0 || worker >= kMaxWorkers) {
    std::fprintf(stderr, "qelsoak worker %d: the board of run %s cannot be opened\n", worker, tag.c_str());
    return kWorkerSetupFailed;
  }
  ctx.board = view.as<Board>();
  ctx.wedge_ms = static_cast<uint32_t>(ctx.board->wedge_ms);
  qel::UniqueHandle controller(
      OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ctx.board->controller_pid)));
  qel::UniqueHandle service_event(OpenEventA(EVENT_MODIFY_STATE, FALSE, ServiceEventName(tag).c_str()));
  if (!controller || !service_event) {
    std::fprintf(stderr, "qelsoak worker %d: the controller's objects cannot be opened\n", worker);
    return kWorkerSetupFailed;
  }
  ctx.controller = controller.get();
  ctx.service_event = service_event.get();

  const int threads = ctx.board->threads;
  std::vector<ThreadStart> starts(threads);
  std::vector<HANDLE> handles;
  for (int t = 0; t < threads; ++t) {
    starts[t] = ThreadStart{&ctx, t, kWorkerClean};
    HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, &starts[t], 0, nullptr);
    if (thread == nullptr) return kWorkerSetupFailed;
    handles.push_back(thread);
  }
  // Bounded: every thread ends by the deadline on the board at the latest.
  const DWORD limit = static_cast<DWORD>(ctx.board->deadline_tick - Tick()) + kOwnWaitMs;
  const DWORD waited =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, limit);
  if (waited == WAIT_TIMEOUT) {
    std::fprintf(stderr, "qelsoak worker %d: threads did not end by the deadline\n", worker);
    return kWorkerOrphaned;
  }
  int result = kWorkerClean;
  for (const ThreadStart &s : starts) result = s.result > result ? s.result : result;
  for (HANDLE h : handles) CloseHandle(h);
  return result;
}

}  // namespace qelsoak
