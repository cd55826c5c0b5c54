// The controller. One main thread runs the schedule (kills, replacements, epochs, audits); a drain
// thread unwedges survivors of elements that killed threads were inside; the service threads serve
// the administration.
//
// What a killed thread leaves, and what the run does about it:
//   - the element mutex or the table mutex, abandoned: the library gives it back and fails that one
//     call (ERROR_ABANDONED_WAIT_0); workers retry.
//   - a heap mutex, abandoned: the library takes it as acquired. The controller probes every heap
//     mutex after each kill, so it knows exactly when a control section may be half updated.
//   - a hold, a waiter registration or half-updated lock words of a sync element: the lock records no
//     process identity and never gives them back. Every instance (element name) the thread was inside
//     is retired: its flag is set and the element gets a new name for all later work. Survivors
//     already waiting on the retired name are freed through the public interface: the controller,
//     holding its own handle of the name, gives back the dead holds with QReleaseSyncExclusive (which
//     releases whichever hold the lock is in, whoever took it), takes and gives back an exclusive
//     hold when readers wait behind a dead writer's registration, and gives again, on the element's
//     own semaphores, the wake-ups of a releaser killed between updating the words and releasing a
//     semaphore. Nobody touches the counter of a retired name any more (a thread that gets it gives
//     it straight back), so this recovery never lets two threads into one counter.
//   - references in the shared table, heap handles and views in the control sections: kept by the
//     contract while the table or heap lives. They are accounted for as a range (certain .. possible)
//     from the thread's slot, checked at every audit, and gone once every process has closed the
//     table or the heap: every epoch ends with all of them closed.
//   - an increment half done: the slot says the value it read; the retired counter is frozen, so the
//     controller sees whether the write happened.
#include "controller.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "board.h"
#include "common/sections.h"
#include "content.h"
#include "inspect.h"
#include "os/os_internal.h"
#include "qelalloc.h"
#include "service.h"
#include "worker.h"

namespace qelsoak {

namespace {

constexpr uint32_t kDrainSettleMs = 30;
constexpr int kTargets = 8;
const char *const kTargetNames[] = {
    "at any moment",   "inside a heap call",       "holding an exclusive hold",    "holding a shared hold",
    "mid-publication", "inside a service request", "inside a sync create/destroy", "mid-increment"};
static_assert(std::size(kTargetNames) == kTargets, "one name per kind");

const char *const kOpNames[] = {
    "-",
    "heap publish from buffer",
    "heap publish mapped from buffer",
    "heap publish by QSHmalloc + fill",
    "heap attach",
    "heap read (getbuffer + checks)",
    "heap free",
    "sync create",
    "sync destroy",
    "sync exclusive increment",
    "sync shared read",
    "sync nested shared in exclusive",
    "sync exclusive to shared",
    "sync shared to exclusive",
    "admin publish (create+validate)",
    "admin malloc",
    "admin read",
    "admin free",
    "admin create+invalidate",
};
static_assert(std::size(kOpNames) == kOpKinds, "one name per kind");

const char *const kEventNames[] = {
    "heap versions verified sealed",
    "heap versions verified while being filled",
    "heap versions seen before their header",
    "heap publication refused: 64 slots taken",
    "heap publication refused: slot section outlived its counts",
    "heap attach: published version gone with its holders",
    "sync: abandoned element mutex met (call failed once)",
    "sync: abandoned table mutex met (call failed once)",
    "sync: hold of a retired name given back untouched",
    "sync: release on a retired name already drained",
    "admin block versions verified final",
    "admin staging expired before validation",
    "admin staging given up by a late client",
    "admin block absent when read",
    "admin version replaced before it was opened",
    "admin validate/malloc: first version existed",
    "admin staging refused: every number out",
};
static_assert(std::size(kEventNames) == kEventKinds, "one name per kind");

const char *const kCallNames[] = {"none",        "heap open",    "heap close", "heap call",
                                  "sync create", "sync destroy", "sync lock",  "service request"};
static_assert(std::size(kCallNames) == kCallKinds, "one name per kind");

struct InstanceInfo {
  int element = -1;
  LONG ghost_lo = 0;  // references left in its table entry by killed threads: certain
  LONG ghost_hi = 0;  // ... and possible
  LONG dead_readers = 0;
  LONG dead_writers = 0;
  bool retired = false;
  QelSyncElement handle = nullptr;  // the controller's own, while the epoch lasts
  // drain state, drain thread only
  uint32_t entry_offset = 0;
  QelSyncEntry last{};
  LONG last_change = 0;
  bool have_last = false;
  volatile LONG helper_active = 0;
  volatile LONG helper_start = 0;
};

struct HeapInfo {
  void *keeper = nullptr;  // the controller's handle, which keeps the heap through the epoch
  qel::UniqueHandle mutex;
  qeltool::MappedSection control;
  LONG ghost_lo = 0;  // handles left open by killed threads: certain .. possible
  LONG ghost_hi = 0;
  LONG certain_views[QEL_SH_SLOT_COUNT] = {};  // in-use views of those handles known from their slots
  bool torn = false;                    // a killed thread held the heap mutex this epoch
  uint32_t counts_at_audit[QEL_SH_SLOT_COUNT] = {};
  int keeper_slot_at_audit = -1;
};

struct Worker {
  qel::UniqueHandle process;
  long generation = 0;
  bool alive = false;
  LONG spawned = 0;
};

class Controller {
 public:
  explicit Controller(const Options &options) : opt_(options), rng_(1) {}
  int Run();

 private:
  void Violation(const char *format, ...);
  Board &board() { return *board_; }
  bool CreateBoard();
  std::string MutexName(const std::string &object) const {
    return (os_code_ > 0x3001 ? "Local\\" : "") + object;
  }

  // workers
  bool Spawn(int w);
  void HandleDeath(int w, bool killed);
  void AccountSlot(int w, int t, bool killed);
  void KillOne();
  int FindVictim(int target);
  void CheckWorkers();
  bool WedgeWatch();
  std::string DescribeInstance(LONG instance);
  void KillAll();

  // sync elements
  LONG NewInstance(int element);
  bool OpenInstanceHandle(LONG instance);
  void DestroyInstanceHandle(LONG instance);
  void Retire(LONG instance, bool killed_inside);
  static DWORD WINAPI DrainMain(void *self);
  static DWORD WINAPI HelperMain(void *parameter);
  void DrainLoop();
  void DrainStep(LONG instance);
  void PauseDrain();
  void ResumeDrain() { InterlockedExchange(&drain_paused_, 0); }

  // heaps
  void ProbeHeapMutexes();
  bool OpenHeap(int h);
  void CloseHeap(int h);

  // epochs and audits
  bool OpenEpoch();
  void CloseEpoch();
  bool Barrier(LONG epoch, bool final);
  void AuditSync();
  void AuditCounters();
  void AuditHeap(int h);
  void Summary(uint32_t took_ms);

  Options opt_;
  Random rng_;
  std::string tag_;
  std::wstring self_;
  uint32_t run_seed_ = 0;
  uint32_t os_code_ = 0;
  qel::UniqueHandle board_section_;
  qel::UniqueView board_view_;
  Board *board_ = nullptr;
  qel::UniqueHandle service_event_;
  std::vector<qel::UniqueHandle> reply_events_;
  Service *service_ = nullptr;
  Worker workers_[kMaxWorkers];
  std::vector<InstanceInfo> instances_;
  LONG next_instance_ = 1;
  HeapInfo heaps_[kMaxHeaps];
  qel::UniqueHandle table_mutex_;
  qeltool::MappedSection table_;
  bool stopping_ = false;
  bool fatal_ = false;
  CRITICAL_SECTION lock_;  // instances_ between the main and the drain thread
  HANDLE drain_thread_ = nullptr;
  volatile LONG drain_quit_ = 0;
  volatile LONG drain_paused_ = 0;
  volatile LONG drain_idle_ = 0;
  std::vector<std::string> violations_;
  CRITICAL_SECTION violation_lock_;

  // figures for the summary
  uint64_t ops_[kOpKinds] = {};
  uint64_t events_[kEventKinds] = {};
  uint64_t banked_increments_ = 0;
  uint64_t kills_ = 0;
  uint64_t kills_by_target_[kTargets] = {};
  uint64_t targets_missed_ = 0;
  uint64_t kills_left_heap_mutex_ = 0;
  uint64_t kills_mid_publication_ = 0;
  uint64_t kills_holding_exclusive_ = 0;
  uint64_t kills_holding_shared_ = 0;
  uint64_t kills_waiting_element_ = 0;
  uint64_t kills_in_heap_call_ = 0;
  uint64_t kills_in_service_ = 0;
  uint64_t kills_in_table_call_ = 0;
  uint64_t pending_applied_ = 0;
  uint64_t pending_not_applied_ = 0;
  uint64_t retired_ = 0;
  uint64_t renamed_for_dead_entries_ = 0;
  volatile LONG drain_releases_ = 0;
  volatile LONG drain_cycles_ = 0;
  volatile LONG drain_wakes_ = 0;
  uint64_t unexpected_exits_ = 0;
  uint64_t ghost_sync_refs_ = 0;
  uint64_t ghost_heap_handles_ = 0;
  uint64_t leftover_backing_files_ = 0;
  uint64_t surviving_versions_checked_ = 0;
  uint64_t tables_kept_by_others_ = 0;
  uint64_t audits_ = 0;
  LONG longest_call_ms_ = 0;
  LONG longest_call_kind_ = 0;
  LONG longest_cut_ms_ = 0;
  LONG longest_cut_kind_ = 0;
  bool longest_cut_retired_ = false;
  LONG epochs_ = 0;
  uint32_t longest_park_ms_ = 0;
  uint64_t barrier_ms_ = 0;
};

void Controller::Violation(const char *format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  EnterCriticalSection(&violation_lock_);
  violations_.push_back(message);
  LeaveCriticalSection(&violation_lock_);
  std::fprintf(stderr, "qelsoak: VIOLATION %s\n", message);
  std::fflush(stderr);
}

bool Controller::CreateBoard() {
  const std::string name = BoardName(tag_);
  board_section_.reset(
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Board), name.c_str()));
  if (!board_section_ || GetLastError() == ERROR_ALREADY_EXISTS) return false;
  board_view_.reset(MapViewOfFile(board_section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Board)));
  if (!board_view_) return false;
  board_ = board_view_.as<Board>();
  board_->controller_pid = static_cast<LONG>(GetCurrentProcessId());
  board_->workers = opt_.workers;
  board_->threads = opt_.threads;
  board_->elements = opt_.elements;
  board_->heaps = opt_.heaps;
  board_->blocks = opt_.blocks;
  board_->os_code = static_cast<LONG>(os_code_);
  board_->run_seed = run_seed_;
  board_->wedge_ms = static_cast<LONG>(opt_.wedge_seconds * 1000);
  board_->deadline_tick =
      static_cast<LONG>(GetTickCount() + (opt_.seconds + 4 * opt_.wedge_seconds + 120) * 1000u);
  for (int w = 0; w < kMaxWorkers; ++w) {
    for (int t = 0; t < kMaxThreads; ++t) {
      ClearHeapInUse(board_->slots[w][t]);
    }
  }
  board_->magic = kBoardMagic;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Workers

bool Controller::Spawn(int w) {
  Worker &worker = workers_[w];
  worker.generation += 1;
  std::wstring command = L"\"" + self_ + L"\" --worker " + std::wstring(tag_.begin(), tag_.end()) + L" " +
                         std::to_wstring(w) + L" " + std::to_wstring(worker.generation);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Only the standard handles are inheritable in this process.
  if (!CreateProcessW(self_.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    Violation("worker %d cannot be started: error %lu", w, GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  worker.process.reset(info.hProcess);
  worker.alive = true;
  worker.spawned = Tick();
  for (int t = 0; t < opt_.threads; ++t) board().slots[w][t].generation = worker.generation;
  if (opt_.verbose || worker.generation == 1) {
    std::printf("qelsoak: worker %d generation %ld started, thread seeds:", w, worker.generation);
    for (int t = 0; t < opt_.threads; ++t)
      std::printf(" %08X", ThreadSeed(run_seed_, w, worker.generation, t));
    std::printf("\n");
    std::fflush(stdout);
  }
  return true;
}

// Folds what a dead (killed or ended) thread left into the run's accounting, then clears its slot
// for the replacement.
void Controller::AccountSlot(int w, int t, bool killed) {
  ThreadSlot &slot = board().slots[w][t];
  for (int k = 0; k < kOpKinds; ++k) ops_[k] += static_cast<uint32_t>(slot.ops[k]);
  for (int k = 0; k < kEventKinds; ++k) events_[k] += static_cast<uint32_t>(slot.events[k]);
  if (slot.violations != 0) {
    char text[sizeof slot.violation_text + 1] = {};
    std::memcpy(text, slot.violation_text, sizeof slot.violation_text);
    Violation("(%ld found by the worker) %s", slot.violations, text);
  }
  if (slot.longest_call_ms > longest_call_ms_) {
    longest_call_ms_ = slot.longest_call_ms;
    longest_call_kind_ = slot.longest_call_kind;
  }
  banked_increments_ += static_cast<uint32_t>(slot.increments);

  if (killed) {
    if (slot.call_start != 0 && static_cast<LONG>(Elapsed(slot.call_start)) > longest_cut_ms_) {
      longest_cut_ms_ = static_cast<LONG>(Elapsed(slot.call_start));
      longest_cut_kind_ = slot.call;
      longest_cut_retired_ = slot.touch != 0 && board().cells[slot.touch].retired != 0;
    }
    // An increment cut short: the counter is frozen (its name is retired below, and the dead thread
    // held it exclusively), so the value shows whether the write happened.
    if (slot.pending_seq == slot.increments + 1) {
      const LONG instance = slot.pending_instance;
      const LONG value = board().cells[instance].counter;
      if (value == slot.pending_old + 1) {
        ++banked_increments_;
        ++pending_applied_;
      } else if (value == slot.pending_old) {
        ++pending_not_applied_;
      } else {
        Violation(
            "instance %ld: a killed writer read %ld, the counter is now %ld (another writer was inside)",
            instance, slot.pending_old, value);
      }
    }
    const LONG touch = slot.touch;
    if (touch != 0) {
      if (slot.hold_mode == kHoldExclusive) {
        ++kills_holding_exclusive_;
      } else if (slot.hold_mode == kHoldShared) {
        ++kills_holding_shared_;
      } else {
        ++kills_waiting_element_;
      }
      EnterCriticalSection(&lock_);
      instances_[touch].dead_readers += (slot.presence & kPresentReader) != 0 ? 1 : 0;
      instances_[touch].dead_writers += (slot.presence & kPresentWriter) != 0 ? 1 : 0;
      LeaveCriticalSection(&lock_);
      Retire(touch, true);
    }
    if (slot.publishing != 0) ++kills_mid_publication_;
    if (slot.call == kCallService) ++kills_in_service_;
    if (slot.call == kCallSyncCreate || slot.call == kCallSyncDestroy) ++kills_in_table_call_;
    if (slot.call == kCallHeapOpen || slot.call == kCallHeapClose || slot.call == kCallHeapOther)
      ++kills_in_heap_call_;
  }

  // References the thread leaves in the sync table: certain for every handle it lists, possible for
  // the one being created or destroyed.
  EnterCriticalSection(&lock_);
  const LONG in_call = slot.sync_call;
  bool call_listed = false;
  for (int j = 0; j < kMaxOpenSync; ++j) {
    const LONG instance = slot.sync_open[j];
    if (instance <= 0 || instance >= kMaxInstances) continue;
    if (!killed) Violation("worker %d thread %d ended with a handle of instance %ld open", w, t, instance);
    if (in_call == -instance || in_call == instance) call_listed = true;
    if (in_call != -instance) ++instances_[instance].ghost_lo;
    ++instances_[instance].ghost_hi;
    ++ghost_sync_refs_;
  }
  if (in_call > 0 && in_call < kMaxInstances && !call_listed) ++instances_[in_call].ghost_hi;
  LeaveCriticalSection(&lock_);

  // Heap handles it leaves open, and the in-use views they hold.
  for (int h = 0; h < opt_.heaps; ++h) {
    HeapInfo &heap = heaps_[h];
    const LONG handles = slot.heap_open[h][0] + slot.heap_open[h][1];
    if (!killed && handles != 0)
      Violation("worker %d thread %d ended with %ld handles of heap %d open", w, t, handles, h);
    if (slot.heap_call == h + 1) {
      heap.ghost_lo += handles > 0 ? handles - 1 : 0;
      heap.ghost_hi += handles + 1;
    } else {
      heap.ghost_lo += handles;
      heap.ghost_hi += handles;
      for (int role = 0; role < 2; ++role) {
        const LONG in_use = slot.heap_inuse[h][role];
        if (slot.heap_open[h][role] != 0 && in_use >= 0 && in_use < QEL_SH_SLOT_COUNT)
          ++heap.certain_views[in_use];
      }
    }
    ghost_heap_handles_ += static_cast<uint32_t>(handles);
  }

  const LONG generation = slot.generation;
  std::memset(&slot, 0, sizeof slot);
  ClearHeapInUse(slot);
  slot.generation = generation;
}

void Controller::HandleDeath(int w, bool killed) {
  Worker &worker = workers_[w];
  if (!worker.alive) return;
  if (WaitForSingleObject(worker.process.get(), opt_.wedge_seconds * 1000) != WAIT_OBJECT_0) {
    Violation("worker %d did not end within %u s", w, opt_.wedge_seconds);
    fatal_ = true;
    return;
  }
  DWORD code = 0;
  GetExitCodeProcess(worker.process.get(), &code);
  worker.alive = false;
  worker.process.reset();
  if (!killed) {
    if (code != kWorkerClean && code != kWorkerFoundViolation) {
      ++unexpected_exits_;
      Violation("worker %d generation %ld ended by itself with exit code 0x%lX", w, worker.generation, code);
    } else if (!stopping_) {
      ++unexpected_exits_;
      Violation("worker %d generation %ld stopped without being asked (exit code %lu)", w, worker.generation,
                code);
    }
  }
  // Counters and ghosts are read once the process is gone: its slots are final.
  for (int t = 0; t < opt_.threads; ++t) AccountSlot(w, t, killed);
  for (int t = 0; t < opt_.threads; ++t) board().slots[w][t].generation = 0;
  if (killed) ProbeHeapMutexes();
}

// A thread doing the target's kind of thing right now, or -1.
int Controller::FindVictim(int target) {
  if (target == 0) return -1;
  const LONG start = Tick();
  while (Elapsed(start) < 300) {
    const int first = static_cast<int>(rng_.Below(static_cast<uint32_t>(opt_.workers)));
    for (int i = 0; i < opt_.workers; ++i) {
      const int w = (first + i) % opt_.workers;
      if (!workers_[w].alive) continue;
      for (int t = 0; t < opt_.threads; ++t) {
        const ThreadSlot &slot = board().slots[w][t];
        const LONG call = slot.call;
        bool match = false;
        switch (target) {
          case 1:
            match = call == kCallHeapOpen || call == kCallHeapClose || call == kCallHeapOther;
            break;
          case 2:
            match = slot.hold_mode == kHoldExclusive && slot.call == kCallNone;
            break;
          case 3:
            match = slot.hold_mode == kHoldShared && slot.call == kCallNone;
            break;
          case 4:
            match = slot.publishing != 0;
            break;
          case 5:
            match = call == kCallService;
            break;
          case 6:
            match = call == kCallSyncCreate || call == kCallSyncDestroy;
            break;
          case 7:
            match = slot.pending_seq == slot.increments + 1;
            break;
          default:
            break;
        }
        if (match) return w;
      }
    }
    SwitchToThread();
  }
  return -1;
}

void Controller::KillOne() {
  const int target = static_cast<int>(rng_.Below(kTargets));
  int w = FindVictim(target);
  int counted_as = target;
  if (w < 0) {
    if (target != 0) ++targets_missed_;
    counted_as = 0;
    std::vector<int> alive;
    for (int i = 0; i < opt_.workers; ++i) {
      if (workers_[i].alive) alive.push_back(i);
    }
    if (alive.empty()) return;
    w = alive[rng_.Below(static_cast<uint32_t>(alive.size()))];
  }
  if (WaitForSingleObject(workers_[w].process.get(), 0) == WAIT_OBJECT_0) {
    HandleDeath(w, false);  // it ended by itself first
  } else {
    TerminateProcess(workers_[w].process.get(), kKilledExitCode);
    ++kills_;
    ++kills_by_target_[counted_as];
    HandleDeath(w, true);
  }
  if (!fatal_) Spawn(w);
}

void Controller::CheckWorkers() {
  for (int w = 0; w < opt_.workers; ++w) {
    if (!workers_[w].alive || WaitForSingleObject(workers_[w].process.get(), 0) != WAIT_OBJECT_0) continue;
    HandleDeath(w, false);
    if (!stopping_ && !fatal_) Spawn(w);
  }
}

// Every call a thread is inside ends within the bound, or the run is wedged.
bool Controller::WedgeWatch() {
  const uint32_t bound = opt_.wedge_seconds * 1000;
  for (int w = 0; w < opt_.workers; ++w) {
    if (!workers_[w].alive) continue;
    for (int t = 0; t < opt_.threads; ++t) {
      const ThreadSlot &slot = board().slots[w][t];
      const LONG start = slot.call_start;
      if (start != 0 && Elapsed(start) > bound) {
        Violation(
            "WEDGED: worker %d thread %d (seed %08lX) inside a %s call on %ld for %u ms (touch %ld, hold "
            "%ld)%s",
            w, t, slot.seed, kCallNames[slot.call % kCallKinds], slot.call_arg, Elapsed(start), slot.touch,
            slot.hold_mode, slot.touch != 0 ? DescribeInstance(slot.touch).c_str() : "");
        return false;
      }
    }
  }
  for (LONG i = 1; i < next_instance_; ++i) {
    const InstanceInfo &info = instances_[i];
    if (info.helper_active != 0 && Elapsed(info.helper_start) > bound) {
      Violation("WEDGED: the controller's drain of instance %ld waits for %u ms", i,
                Elapsed(info.helper_start));
      return false;
    }
  }
  return true;
}

// What the run knows of an instance, for the report of a wedge on it.
std::string Controller::DescribeInstance(LONG instance) {
  char text[512];
  int used = 0;
  auto add = [&](const char *format, auto... values) {
    if (used < static_cast<int>(sizeof text))
      used += std::snprintf(text + used, sizeof text - used, format, values...);
  };
  add("; instance %ld: %s", instance, board().cells[instance].retired != 0 ? "retired" : "current");
  QelSyncEntry words{};
  uint32_t offset = 0;
  const std::string narrow = ElementName(tag_, instance);
  if (table_ && ReadEntryWords(table_.view.as<uint8_t>(), std::wstring(narrow.begin(), narrow.end()), &offset,
                               &words)) {
    add(", words state %ld owner %lu readers %lu writers %lu", static_cast<long>(words.state), words.owner,
        words.waitingReaders, words.waitingWriters);
  }
  for (int w = 0; w < opt_.workers; ++w) {
    for (int t = 0; t < opt_.threads; ++t) {
      const ThreadSlot &slot = board().slots[w][t];
      if (slot.generation != 0 && slot.touch == instance) {
        add("; w%d.t%d (tid %lu) hold %ld call %ld for %u ms", w, t,
            static_cast<unsigned long>(slot.thread_id), slot.hold_mode, slot.call,
            slot.call_start != 0 ? Elapsed(slot.call_start) : 0u);
      }
    }
  }
  return text;
}

void Controller::KillAll() {
  for (int w = 0; w < opt_.workers; ++w) {
    if (workers_[w].alive) TerminateProcess(workers_[w].process.get(), kKilledExitCode);
  }
  for (int w = 0; w < opt_.workers; ++w) {
    if (workers_[w].alive) WaitForSingleObject(workers_[w].process.get(), 10000);
  }
}

// ---------------------------------------------------------------------------------------------------
// Sync elements

bool Controller::OpenInstanceHandle(LONG instance) {
  const std::string name = ElementName(tag_, instance);
  for (int attempt = 0; attempt < 200; ++attempt) {
    QelSyncElement element = nullptr;
    if (QCreateSyncElement(&element, name.c_str(), nullptr, 0) == 1) {
      instances_[instance].handle = element;
      return true;
    }
    if (GetLastError() != ERROR_ABANDONED_WAIT_0) break;
  }
  Violation("the controller cannot create element %s: error %lu", name.c_str(), GetLastError());
  return false;
}

void Controller::DestroyInstanceHandle(LONG instance) {
  InstanceInfo &info = instances_[instance];
  if (info.handle == nullptr) return;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (QDestroySyncElement(&info.handle) == 1) return;
    if (GetLastError() != ERROR_ABANDONED_WAIT_0) break;
  }
  Violation("the controller cannot destroy element %ld: error %lu", instance, GetLastError());
  info.handle = nullptr;
}

LONG Controller::NewInstance(int element) {
  if (next_instance_ >= kMaxInstances) {
    Violation("more than %d element names needed", kMaxInstances);
    fatal_ = true;
    return board().current[element];
  }
  const LONG instance = next_instance_;
  instances_[instance].element = element;
  // The controller holds a handle of every current name, so the name's kernel objects never vanish
  // while it is in use (a name whose every holder died would otherwise stay unusable).
  OpenInstanceHandle(instance);
  FullFence();
  next_instance_ = instance + 1;
  return instance;
}

void Controller::Retire(LONG instance, bool killed_inside) {
  EnterCriticalSection(&lock_);
  InstanceInfo &info = instances_[instance];
  if (!info.retired) {
    info.retired = true;
    board().cells[instance].retired = 1;
    FullFence();  // before any touch is read: the other half of the workers' handshake
    ++(killed_inside ? retired_ : renamed_for_dead_entries_);
    const int element = info.element;
    if (board().current[element] == instance) {
      const LONG replacement = NewInstance(element);
      board().current[element] = replacement;
    }
  }
  LeaveCriticalSection(&lock_);
}

DWORD WINAPI Controller::DrainMain(void *self) {
  static_cast<Controller *>(self)->DrainLoop();
  return 0;
}

struct HelperStart {
  Controller *controller;
  InstanceInfo *info;
  volatile LONG *cycles;
};

// Takes and gives back an exclusive hold: readers that queue behind a dead writer's registration are
// admitted once the registrations are answered.
DWORD WINAPI Controller::HelperMain(void *parameter) {
  auto *start = static_cast<HelperStart *>(parameter);
  InstanceInfo *info = start->info;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (QAdquireSyncExclusive(info->handle) == 1) {
      QReleaseSyncExclusive(info->handle);
      break;
    }
    if (GetLastError() != ERROR_ABANDONED_WAIT_0) break;
  }
  InterlockedIncrement(start->cycles);
  InterlockedExchange(&info->helper_active, 0);
  delete start;
  return 0;
}

void Controller::DrainLoop() {
  while (drain_quit_ == 0) {
    if (drain_paused_ != 0) {
      InterlockedExchange(&drain_idle_, 1);
      Sleep(2);
      continue;
    }
    InterlockedExchange(&drain_idle_, 0);
    std::vector<LONG> retired;
    EnterCriticalSection(&lock_);
    for (LONG i = 1; i < next_instance_; ++i) {
      if (instances_[i].retired && instances_[i].handle != nullptr) retired.push_back(i);
    }
    LeaveCriticalSection(&lock_);
    if (table_) {
      for (LONG i : retired) DrainStep(i);
    }
    Sleep(5);
  }
  InterlockedExchange(&drain_idle_, 1);
}

void Controller::PauseDrain() {
  InterlockedExchange(&drain_paused_, 1);
  for (int i = 0; i < 10000 && drain_idle_ == 0; ++i) Sleep(1);
}

void Controller::DrainStep(LONG instance) {
  InstanceInfo &info = instances_[instance];
  int waiters = 0;
  int holders = 0;
  for (int w = 0; w < opt_.workers; ++w) {
    for (int t = 0; t < opt_.threads; ++t) {
      const ThreadSlot &slot = board().slots[w][t];
      if (slot.generation == 0 || slot.touch != instance) continue;
      const LONG mode = slot.hold_mode;
      if (mode == kHoldShared || mode == kHoldExclusive) {
        ++holders;
      } else if (slot.call == kCallSyncLock) {
        ++waiters;
      }
    }
  }
  if (waiters == 0 || holders > 0) {
    info.have_last = false;
    return;
  }
  const std::string narrow = ElementName(tag_, instance);
  const std::wstring name(narrow.begin(), narrow.end());
  QelSyncEntry words{};
  if (!ReadEntryWords(table_.view.as<uint8_t>(), name, &info.entry_offset, &words)) return;
  const bool same = info.have_last && words.state == info.last.state && words.owner == info.last.owner &&
                    words.waitingReaders == info.last.waitingReaders &&
                    words.waitingWriters == info.last.waitingWriters;
  if (!same) {
    info.last = words;
    info.last_change = Tick();
    info.have_last = true;
    return;
  }
  // Unchanged for a while with survivors waiting and none holding: what holds it is dead.
  if (Elapsed(info.last_change) < kDrainSettleMs) return;
  info.have_last = false;
  if (words.state != 0) {
    QReleaseSyncExclusive(info.handle);
    InterlockedIncrement(&drain_releases_);
  } else if (words.waitingWriters == 0 && words.waitingReaders == 0) {
    // Free, nobody registered, and still survivors asleep: a killed releaser answered their
    // registrations in the words and died before releasing the semaphore. Its wake-ups are given
    // again on the element's own semaphores; a woken writer finds the lock free, a woken reader
    // counts itself in (on a retired name nobody relies on the count any more).
    for (const char *suffix : {"xxW", "xxR"}) {
      qel::UniqueHandle semaphore(
          OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, MutexName(narrow + suffix).c_str()));
      if (semaphore) ReleaseSemaphore(semaphore.get(), waiters, nullptr);
    }
    InterlockedIncrement(&drain_wakes_);
  } else if (info.helper_active == 0) {
    InterlockedExchange(&info.helper_start, Tick());
    InterlockedExchange(&info.helper_active, 1);
    HANDLE helper =
        CreateThread(nullptr, 0, &HelperMain, new HelperStart{this, &info, &drain_cycles_}, 0, nullptr);
    if (helper != nullptr) {
      CloseHandle(helper);
    } else {
      InterlockedExchange(&info.helper_active, 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Heaps

struct MutexProbe {
  HANDLE mutex;
  DWORD wait_ms;
  DWORD result;
};

// Waits for a mutex on a thread of its own. A mutex found abandoned is left held when the thread
// ends, so the system hands it on abandoned again: the next worker meets it as it would have
// without the probe.
DWORD WINAPI ProbeMain(void *parameter) {
  auto *probe = static_cast<MutexProbe *>(parameter);
  probe->result = WaitForSingleObject(probe->mutex, probe->wait_ms);
  if (probe->result == WAIT_OBJECT_0) ReleaseMutex(probe->mutex);
  return 0;
}

// After a kill: which heap mutexes did the dead thread hold? Those control sections may be half
// updated until the epoch's end.
void Controller::ProbeHeapMutexes() {
  for (int h = 0; h < opt_.heaps; ++h) {
    HeapInfo &heap = heaps_[h];
    if (!heap.mutex) continue;
    auto *probe = new MutexProbe{heap.mutex.get(), opt_.wedge_seconds * 1000, WAIT_FAILED};
    qel::UniqueHandle thread(CreateThread(nullptr, 0, &ProbeMain, probe, 0, nullptr));
    if (!thread || WaitForSingleObject(thread.get(), opt_.wedge_seconds * 1000 + 10000) != WAIT_OBJECT_0) {
      Violation("heap %d's mutex cannot be probed", h);
      fatal_ = true;
      return;  // the probe may still use its record: it is left to the process's end
    }
    const DWORD result = probe->result;
    delete probe;
    if (result == WAIT_ABANDONED) {
      ++kills_left_heap_mutex_;
      heap.torn = true;
    } else if (result != WAIT_OBJECT_0) {
      Violation("WEDGED: heap %d's mutex not free within %u s after a kill", h, opt_.wedge_seconds);
      fatal_ = true;
    }
  }
}

bool Controller::OpenHeap(int h) {
  HeapInfo &heap = heaps_[h];
  const std::string name = HeapName(tag_, h);
  const uint32_t size = 4096;
  std::vector<uint32_t> words(size / 4);
  BuildHeapVersion(words.data(),
                   VersionHeader{static_cast<uint32_t>(h), size, PublisherWord(0xFF, 0, epochs_),
                                 static_cast<uint32_t>(epochs_),
                                 run_seed_ ^ (static_cast<uint32_t>(h) << 8) ^ 1u, kUnknownSlot});
  heap.keeper = IsFileBackedHeap(h) ? QSHmallocmapfrombuffer(name.c_str(), words.data(), size, 0)
                                    : QSHmallocfrombuffer(name.c_str(), words.data(), size, 0);
  if (heap.keeper == nullptr) {
    Violation("the controller cannot create heap %d: error %lu", h, GetLastError());
    return false;
  }
  heap.mutex.reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MutexName(name + "_MTX").c_str()));
  heap.control = qeltool::OpenSection(name + "_CTRL", FILE_MAP_READ);
  if (!heap.mutex || !heap.control) {
    Violation("heap %d's mutex or control section cannot be opened: error %lu", h, GetLastError());
    return false;
  }
  heap.ghost_lo = heap.ghost_hi = 0;
  std::memset(heap.certain_views, 0, sizeof heap.certain_views);
  heap.torn = false;
  return true;
}

std::wstring BackingFile(const std::string &heap_name, int slot) {
  wchar_t directory[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  std::wstring path = length > 0 && length <= MAX_PATH ? directory : L"";
  const std::string file = heap_name + "_" + std::to_string(slot);
  return path + std::wstring(file.begin(), file.end());
}

void Controller::CloseHeap(int h) {
  HeapInfo &heap = heaps_[h];
  const std::string name = HeapName(tag_, h);
  if (heap.keeper != nullptr) QSHfree(heap.keeper);
  heap.keeper = nullptr;
  // No live handle is left: the control section counts only what dead processes left behind.
  if (heap.control && heap.mutex) {
    const DWORD waited = WaitForSingleObject(heap.mutex.get(), opt_.wedge_seconds * 1000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      const auto *control = heap.control.view.as<const volatile QelHeapControl>();
      const LONG handles = static_cast<LONG>(control->open_handle_count);
      LONG views = 0;
      for (int s = 0; s < QEL_SH_SLOT_COUNT; ++s) views += static_cast<LONG>(control->reference_counts[s]);
      if (handles < heap.ghost_lo || handles > heap.ghost_hi || views > 2 * heap.ghost_hi) {
        Violation(
            "heap %d with no live handle counts %ld handles and %ld views; killed threads left %ld..%ld "
            "handles",
            h, handles, views, heap.ghost_lo, heap.ghost_hi);
      }
      ReleaseMutex(heap.mutex.get());
    } else {
      Violation("heap %d's mutex not free after its last handle closed", h);
    }
  }
  heap.control = qeltool::MappedSection{};
  heap.mutex.reset();
  // Nobody holds the heap now: it must be gone, every version with it.
  DWORD error = 0;
  if (qeltool::SectionExists(name + "_CTRL", &error))
    Violation("heap %d's control section outlived every handle", h);
  for (int s = 0; s < QEL_SH_SLOT_COUNT; ++s) {
    if (qeltool::SectionExists(name + "_" + std::to_string(s), &error)) {
      Violation("heap %d slot %d's section outlived every handle", h, s);
    }
    if (!IsFileBackedHeap(h)) continue;
    const std::wstring file = BackingFile(name, s);
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // A slot that dead processes' views still counted keeps its file: its count never reaches 0.
    const uint32_t live = s == heap.keeper_slot_at_audit ? 1u : 0u;
    if (heap.counts_at_audit[s] > live) {
      ++leftover_backing_files_;
    } else if (!heap.torn) {
      Violation("heap %d slot %d's backing file outlived its last view", h, s);
    }
    DeleteFileW(file.c_str());
  }
}

// ---------------------------------------------------------------------------------------------------
// Epochs and audits

bool Controller::OpenEpoch() {
  ++epochs_;
  for (int h = 0; h < opt_.heaps; ++h) {
    if (!OpenHeap(h)) return false;
  }
  EnterCriticalSection(&lock_);
  for (int k = 0; k < opt_.elements; ++k) {
    const LONG current = board().current[k];
    if (current == 0) {
      board().current[k] = NewInstance(k);
    } else if (instances_[current].handle == nullptr) {
      OpenInstanceHandle(current);
    }
    instances_[board().current[k]].entry_offset = 0;
  }
  LeaveCriticalSection(&lock_);
  table_mutex_.reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MutexName("rmlocks").c_str()));
  table_ = qeltool::OpenSection("rmlocksrscMM", FILE_MAP_READ);
  if (!table_mutex_ || !table_ || table_.bytes < QEL_SYNC_TABLE_BYTES) {
    Violation("the sync table cannot be opened: error %lu", GetLastError());
    return false;
  }
  return true;
}

void Controller::CloseEpoch() {
  for (int h = 0; h < opt_.heaps; ++h) CloseHeap(h);
  EnterCriticalSection(&lock_);
  for (LONG i = 1; i < next_instance_; ++i) DestroyInstanceHandle(i);
  LeaveCriticalSection(&lock_);
  table_ = qeltool::MappedSection{};
  table_mutex_.reset();
  DWORD error = 0;
  if (qeltool::SectionExists("rmlocksrscMM", &error)) {
    // Only another process of this session that has an element of its own may keep the table (and
    // with it the references dead workers left, which the next audit then expects again); with no
    // such element, a process of this run still maps the table although it has none.
    qeltool::MappedSection table = qeltool::OpenSection("rmlocksrscMM", FILE_MAP_READ);
    qel::UniqueHandle mutex(
        OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MutexName("rmlocks").c_str()));
    size_t foreign = 0;
    if (table && mutex && table.bytes >= QEL_SYNC_TABLE_BYTES) {
      const std::wstring prefix = std::wstring(tag_.begin(), tag_.end()) + L"e";
      for (const TableEntry &entry : InspectSyncTable(table.view.as<uint8_t>(), mutex.get(), 10000).entries) {
        if (entry.name.compare(0, prefix.size(), prefix) != 0) ++foreign;
      }
    }
    if (foreign == 0) Violation("the sync table outlived every element of the run's live processes");
    ++tables_kept_by_others_;
    // A current name whose entry keeps dead references has no kernel objects any more (every live
    // handle of it is closed now), and the table keeps the entry: it could never be opened again.
    EnterCriticalSection(&lock_);
    for (int k = 0; k < opt_.elements; ++k) {
      const LONG current = board().current[k];
      if (instances_[current].ghost_hi > 0) Retire(current, false);
    }
    LeaveCriticalSection(&lock_);
  } else {
    for (LONG i = 1; i < next_instance_; ++i) instances_[i].ghost_lo = instances_[i].ghost_hi = 0;
  }
}

void Controller::AuditSync() {
  const TableSnapshot snapshot =
      InspectSyncTable(table_.view.as<uint8_t>(), table_mutex_.get(), opt_.wedge_seconds * 1000);
  for (const std::string &fault : snapshot.faults) Violation("audit: sync table: %s", fault.c_str());
  const std::wstring prefix = std::wstring(tag_.begin(), tag_.end()) + L"e";
  std::vector<uint8_t> seen(static_cast<size_t>(next_instance_), 0);
  for (const TableEntry &entry : snapshot.entries) {
    if (entry.name.compare(0, prefix.size(), prefix) != 0) continue;  // another process's element
    const LONG instance = std::wcstol(entry.name.c_str() + prefix.size(), nullptr, 10);
    if (instance <= 0 || instance >= next_instance_) {
      Violation("audit: sync table holds %ls, a name this run never made", entry.name.c_str());
      continue;
    }
    seen[instance] = 1;
    const InstanceInfo &info = instances_[instance];
    const LONG own = info.handle != nullptr ? 1 : 0;
    const LONG refs = static_cast<LONG>(entry.references);
    if (refs < own + info.ghost_lo || refs > own + info.ghost_hi) {
      Violation(
          "audit: instance %ld has %ld references; the controller holds %ld and killed threads left %ld..%ld",
          instance, refs, own, info.ghost_lo, info.ghost_hi);
    }
    if (!info.retired &&
        (entry.state != 0 || entry.owner != 0 || entry.waiting_readers != 0 || entry.waiting_writers != 0)) {
      Violation(
          "audit: instance %ld, in use by no thread, has lock words state %ld owner %lu readers %lu writers "
          "%lu",
          instance, static_cast<long>(entry.state), entry.owner, entry.waiting_readers,
          entry.waiting_writers);
    }
  }
  for (LONG i = 1; i < next_instance_; ++i) {
    const InstanceInfo &info = instances_[i];
    if (!seen[i] && (info.handle != nullptr || info.ghost_lo > 0)) {
      Violation("audit: instance %ld is missing from the sync table (expected %ld references at least)", i,
                (info.handle != nullptr ? 1 : 0) + info.ghost_lo);
    }
  }
}

void Controller::AuditCounters() {
  uint64_t live = 0;
  for (int w = 0; w < opt_.workers; ++w) {
    if (!workers_[w].alive) continue;
    for (int t = 0; t < opt_.threads; ++t) {
      const ThreadSlot &slot = board().slots[w][t];
      live += static_cast<uint32_t>(slot.increments);
      if (slot.pending_seq == slot.increments + 1)
        Violation("audit: parked worker %d thread %d has an increment pending", w, t);
    }
  }
  uint64_t total = 0;
  for (LONG i = 1; i < next_instance_; ++i) {
    const Cell &cell = board().cells[i];
    total += static_cast<uint32_t>(cell.counter);
    const InstanceInfo &info = instances_[i];
    if (cell.writers < 0 || cell.writers > info.dead_writers || cell.readers < 0 ||
        cell.readers > info.dead_readers) {
      Violation(
          "audit: instance %ld shows %ld writers and %ld readers inside with no thread there (killed ones: "
          "%ld, %ld)",
          i, cell.writers, cell.readers, info.dead_writers, info.dead_readers);
    }
  }
  const uint64_t expected = banked_increments_ + live;
  if (total != expected) {
    Violation("audit: LOST UPDATES: the counters sum to %llu, the threads made %llu increments",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(expected));
  }
}

void Controller::AuditHeap(int h) {
  HeapInfo &heap = heaps_[h];
  const std::string name = HeapName(tag_, h);
  // The keeper takes the newest version; it is then the only view any live process holds.
  void *buffer = QSHgetbuffer(heap.keeper);
  const int keeper_slot = QSHgetid(heap.keeper);
  const uint32_t size = QSHgetsize(heap.keeper);
  if (buffer != nullptr) {
    std::string why;
    const HeapCheck check =
        CheckHeapVersion(static_cast<const volatile uint32_t *>(buffer), size, h, keeper_slot, &why);
    if (check == HeapCheck::kBad)
      Violation("audit: heap %d's surviving version (slot %d): %s", h, keeper_slot, why.c_str());
    ++surviving_versions_checked_;
  } else {
    Violation("audit: heap %d: the controller's handle holds no version", h);
  }
  const DWORD waited = WaitForSingleObject(heap.mutex.get(), opt_.wedge_seconds * 1000);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    Violation("audit: heap %d's mutex not free", h);
    return;
  }
  if (waited == WAIT_ABANDONED) heap.torn = true;
  heap.keeper_slot_at_audit = keeper_slot;
  const auto *control = heap.control.view.as<const volatile QelHeapControl>();
  const LONG handles = static_cast<LONG>(control->open_handle_count) - 1;
  if (handles < heap.ghost_lo || handles > heap.ghost_hi) {
    Violation("audit: heap %d counts %ld handles beside the controller's; killed threads left %ld..%ld", h,
              handles, heap.ghost_lo, heap.ghost_hi);
  }
  if (control->backing_flag != (IsFileBackedHeap(h) ? 1u : 0u)) {
    Violation("audit: heap %d's backing flag is %lu", h, control->backing_flag);
  }
  LONG ghost_views = 0;
  DWORD error = 0;
  for (int s = 0; s < QEL_SH_SLOT_COUNT; ++s) {
    const uint32_t count = control->reference_counts[s];
    heap.counts_at_audit[s] = count;
    const LONG dead = static_cast<LONG>(count) - (s == keeper_slot ? 1 : 0);
    ghost_views += dead;
    if (dead < heap.certain_views[s]) {
      Violation("audit: heap %d slot %d counts %ld dead views, killed threads held %ld there", h, s, dead,
                heap.certain_views[s]);
    }
    if (!heap.torn && (count == 0) != (control->sizes[s] == 0)) {
      Violation("audit: heap %d slot %d: count %lu with size %lu", h, s, count, control->sizes[s]);
    }
    // Live processes hold only the keeper's view, dead ones none: one section may exist.
    const std::string section = name + "_" + std::to_string(s);
    const bool exists = qeltool::SectionExists(section, &error);
    if (exists != (s == keeper_slot)) {
      Violation("audit: heap %d slot %d's section %s (keeper in slot %d)", h, s,
                exists ? "exists without a live view" : "is gone under the keeper's view", keeper_slot);
    }
    if (s == keeper_slot && exists) {
      qeltool::MappedSection raw = qeltool::OpenSection(section, FILE_MAP_READ);
      if (!raw || raw.bytes < size || std::memcmp(raw.view.as<void>(), buffer, size) != 0) {
        Violation("audit: heap %d slot %d reads differently through its own name", h, s);
      }
    }
    if (IsFileBackedHeap(h) && !heap.torn && count == 0 &&
        GetFileAttributesW(BackingFile(name, s).c_str()) != INVALID_FILE_ATTRIBUTES) {
      Violation("audit: heap %d slot %d is free but its backing file remains", h, s);
    }
  }
  if (ghost_views < 0 || ghost_views > 2 * heap.ghost_hi) {
    Violation("audit: heap %d counts %ld dead views for at most %ld dead handles", h, ghost_views,
              heap.ghost_hi);
  }
  const int32_t published = control->published_slot;
  if (!heap.torn && published != -1 &&
      (published < 0 || published >= QEL_SH_SLOT_COUNT || control->reference_counts[published] == 0)) {
    Violation("audit: heap %d publishes slot %ld, which nothing holds", h, static_cast<long>(published));
  }
  ReleaseMutex(heap.mutex.get());
}

bool Controller::Barrier(LONG epoch, bool final) {
  if (final) {
    stopping_ = true;
    InterlockedExchange(&board().stop, 1);
  } else {
    InterlockedExchange(&board().pause_epoch, epoch);
  }
  const LONG start = Tick();
  const uint32_t bound = opt_.wedge_seconds * 1000 + 30000;
  for (;;) {
    bool reached = true;
    for (int w = 0; w < opt_.workers && !fatal_; ++w) {
      if (!workers_[w].alive) continue;
      if (final) {
        if (WaitForSingleObject(workers_[w].process.get(), 0) == WAIT_OBJECT_0) {
          HandleDeath(w, false);
        } else {
          reached = false;
        }
        continue;
      }
      if (WaitForSingleObject(workers_[w].process.get(), 0) == WAIT_OBJECT_0) {
        HandleDeath(w, false);
        if (!fatal_) Spawn(w);
        reached = false;
        continue;
      }
      for (int t = 0; t < opt_.threads; ++t) {
        if (board().slots[w][t].parked_epoch != epoch) reached = false;
      }
    }
    if (fatal_ || !WedgeWatch()) return false;
    if (reached) break;
    if (Elapsed(start) > bound) {
      Violation("WEDGED: the workers did not %s within %u ms", final ? "stop" : "park", bound);
      return false;
    }
    Sleep(5);
  }

  const uint32_t parked_after = Elapsed(start);
  longest_park_ms_ = std::max(longest_park_ms_, parked_after);
  PauseDrain();
  service_->PauseHousekeeping();
  ++audits_;
  AuditCounters();
  AuditSync();
  for (int h = 0; h < opt_.heaps; ++h) AuditHeap(h);
  service_->Audit(&violations_);
  CloseEpoch();
  if (!final) {
    if (!OpenEpoch()) return false;
    service_->ResumeHousekeeping();
    ResumeDrain();
    InterlockedExchange(&board().pause_epoch, 0);
  }
  barrier_ms_ += Elapsed(start);
  return true;
}

void Controller::Summary(uint32_t took_ms) {
  uint64_t heap_checked = events_[kEvHeapVersionsChecked] + events_[kEvHeapPartialChecked];
  std::printf(
      "\nqelsoak summary: run %s, seed %08X, %d workers x %d threads, %d elements, %d heaps, %d blocks\n",
      tag_.c_str(), run_seed_, opt_.workers, opt_.threads, opt_.elements, opt_.heaps, opt_.blocks);
  std::printf("  ran %.1f s for %u s asked (bound %u s over), %ld epochs, %llu audits\n", took_ms / 1000.0,
              opt_.seconds, opt_.wedge_seconds + 30, static_cast<long>(epochs_),
              static_cast<unsigned long long>(audits_));
  std::printf("  epoch ends took %.1f s in all; the longest wait for every worker to park: %u ms\n",
              static_cast<double>(barrier_ms_) / 1000.0, longest_park_ms_);
  std::printf("\n  %-44s %12s\n", "operation", "count");
  uint64_t total_ops = 0;
  for (int k = 1; k < kOpKinds; ++k) {
    std::printf("  %-44s %12llu\n", kOpNames[k], static_cast<unsigned long long>(ops_[k]));
    total_ops += ops_[k];
  }
  std::printf("  %-44s %12llu\n", "all operations", static_cast<unsigned long long>(total_ops));
  std::printf("  %-44s %12llu\n", "administration requests served",
              static_cast<unsigned long long>(service_->requests_served()));
  std::printf("\n  %-44s %12llu\n", "kills (TerminateProcess)", static_cast<unsigned long long>(kills_));
  for (int k = 0; k < kTargets; ++k) {
    std::printf("    %-42s %12llu\n", (std::string("aimed ") + kTargetNames[k]).c_str(),
                static_cast<unsigned long long>(kills_by_target_[k]));
  }
  const struct {
    const char *name;
    uint64_t value;
  } kill_rows[] = {
      {"heap mutexes left abandoned (handed on so)", kills_left_heap_mutex_},
      {"threads killed inside a heap call", kills_in_heap_call_},
      {"threads killed mid-publication (unfilled)", kills_mid_publication_},
      {"threads killed holding an element exclusive", kills_holding_exclusive_},
      {"threads killed holding an element shared", kills_holding_shared_},
      {"threads killed waiting on/converting one", kills_waiting_element_},
      {"threads killed inside a sync create/destroy", kills_in_table_call_},
      {"threads killed inside a service request", kills_in_service_},
      {"increments cut short, applied", pending_applied_},
      {"increments cut short, not applied", pending_not_applied_},
      {"aimed kills that fell back to any worker", targets_missed_},
  };
  for (const auto &row : kill_rows) {
    std::printf("    %-42s %12llu\n", row.name, static_cast<unsigned long long>(row.value));
  }
  std::printf("\n  %-44s %12llu\n", "element names retired (a killed thread inside)",
              static_cast<unsigned long long>(retired_));
  std::printf("  %-44s %12llu\n", "names renewed: entry kept with dead references",
              static_cast<unsigned long long>(renamed_for_dead_entries_));
  std::printf("  %-44s %12ld\n", "dead holds given back by the controller",
              static_cast<long>(drain_releases_));
  std::printf("  %-44s %12ld\n", "exclusive cycles to admit stranded readers",
              static_cast<long>(drain_cycles_));
  std::printf("  %-44s %12ld\n", "wake-ups given again (a killed releaser's)",
              static_cast<long>(drain_wakes_));
  std::printf("  %-44s %12llu\n", "sync references left by killed threads",
              static_cast<unsigned long long>(ghost_sync_refs_));
  std::printf("  %-44s %12llu\n", "heap handles left by killed threads",
              static_cast<unsigned long long>(ghost_heap_handles_));
  std::printf("  %-44s %12llu\n", "backing files left by dead views",
              static_cast<unsigned long long>(leftover_backing_files_));
  std::printf("  %-44s %12llu\n", "staging slots left by killed clients",
              static_cast<unsigned long long>(service_->staging_left_by_clients()));
  std::printf("  %-44s %12llu\n", "epochs whose sync table another process kept",
              static_cast<unsigned long long>(tables_kept_by_others_));
  for (int k = 0; k < kEventKinds; ++k) {
    std::printf("  %-44s %12llu\n", kEventNames[k], static_cast<unsigned long long>(events_[k]));
  }
  std::printf("\n  %-44s %12llu\n", "heap versions checked (all readers)",
              static_cast<unsigned long long>(heap_checked));
  std::printf("  %-44s %12llu\n", "surviving heap versions checked at audits",
              static_cast<unsigned long long>(surviving_versions_checked_));
  std::printf("  %-44s %12llu\n", "block versions checked",
              static_cast<unsigned long long>(events_[kEvAdminVersionsChecked]));
  std::printf("  %-44s %12llu\n", "increments counted", static_cast<unsigned long long>(banked_increments_));
  std::printf("  %-44s %9ld ms (%s)\n", "longest wait of a call that returned",
              static_cast<long>(longest_call_ms_), kCallNames[longest_call_kind_ % kCallKinds]);
  std::printf("  %-44s %9ld ms (%s%s)\n", "longest call cut short by a kill",
              static_cast<long>(longest_cut_ms_), kCallNames[longest_cut_kind_ % kCallKinds],
              longest_cut_retired_ ? " on a retired name" : "");
  std::printf("\n  violations: %zu\n", violations_.size());
  for (size_t i = 0; i < violations_.size() && i < 40; ++i) std::printf("    %s\n", violations_[i].c_str());
  std::printf("qelsoak: %s\n", violations_.empty() ? "PASS" : "FAIL");
  std::fflush(stdout);
}

int Controller::Run() {
  InitializeCriticalSection(&lock_);
  InitializeCriticalSection(&violation_lock_);
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  self_ = path;
  run_seed_ = opt_.seed != 0 ? opt_.seed : (GetTickCount() * 2654435761u) ^ GetCurrentProcessId();
  rng_ = Random((static_cast<uint64_t>(run_seed_) << 1) | 1);
  os_code_ = GetOSVersion();
  char tag[32];
  std::snprintf(tag, sizeof tag, "qs%08lx",
                static_cast<unsigned long>(GetCurrentProcessId() * 0x10001u ^ GetTickCount()));
  tag_ = tag;
  instances_.resize(kMaxInstances);
  // The workers write to the controller's standard handles.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  std::printf(
      "qelsoak: run %s, seed %08X (thread seeds: ThreadSeed(seed, worker, generation, thread)), "
      "%d workers x %d threads for %u s, kills every %u..%u ms, epochs of %u s, wedge bound %u s\n",
      tag_.c_str(), run_seed_, opt_.workers, opt_.threads, opt_.seconds, opt_.kill_min_ms, opt_.kill_max_ms,
      opt_.epoch_seconds, opt_.wedge_seconds);
  std::fflush(stdout);
  if (!CreateBoard()) {
    std::fprintf(stderr, "qelsoak: the board cannot be created: error %lu\n", GetLastError());
    return 3;
  }
  service_event_.reset(CreateEventA(nullptr, FALSE, FALSE, ServiceEventName(tag_).c_str()));
  std::vector<HANDLE> replies(static_cast<size_t>(opt_.workers) * kMaxThreads, nullptr);
  for (int w = 0; w < opt_.workers; ++w) {
    for (int t = 0; t < opt_.threads; ++t) {
      const int cell = w * kMaxThreads + t;
      reply_events_.emplace_back(CreateEventA(nullptr, FALSE, FALSE, ReplyEventName(tag_, cell).c_str()));
      replies[cell] = reply_events_.back().get();
    }
  }
  Service service(board_, tag_);
  service_ = &service;
  if (!service_event_ || !service.Start(service_event_.get(), replies) || !OpenEpoch()) {
    std::fprintf(stderr, "qelsoak: the run cannot be set up: error %lu\n", GetLastError());
    return 3;
  }
  drain_thread_ = CreateThread(nullptr, 0, &DrainMain, this, 0, nullptr);

  const LONG start = Tick();
  for (int w = 0; w < opt_.workers; ++w) Spawn(w);
  const uint32_t duration = opt_.seconds * 1000;
  LONG epoch_start = Tick();
  LONG epoch = 1;
  while (!fatal_ && Elapsed(start) < duration) {
    const uint32_t pause = opt_.kill_min_ms + rng_.Below(opt_.kill_max_ms - opt_.kill_min_ms + 1);
    const LONG waited_from = Tick();
    bool ok = true;
    while (Elapsed(waited_from) < pause && Elapsed(start) < duration) {
      CheckWorkers();
      if (!(ok = WedgeWatch())) break;
      Sleep(10);
    }
    if (!ok) {
      fatal_ = true;
      break;
    }
    if (Elapsed(start) >= duration) break;
    if (Elapsed(epoch_start) >= opt_.epoch_seconds * 1000) {
      if (!Barrier(epoch, false)) {
        fatal_ = true;
        break;
      }
      ++epoch;
      epoch_start = Tick();
      continue;
    }
    KillOne();
  }
  if (!fatal_ && !Barrier(epoch, true)) fatal_ = true;
  if (fatal_) {
    Violation("the run was aborted: the remaining workers are killed");
    KillAll();
  }
  InterlockedExchange(&drain_quit_, 1);
  if (drain_thread_ != nullptr) {
    WaitForSingleObject(drain_thread_, 10000);
    CloseHandle(drain_thread_);
  }
  const uint32_t took = Elapsed(start);
  if (!fatal_ && took > duration + (opt_.wedge_seconds + 30) * 1000) {
    Violation("the run took %u ms for %u ms asked", took, duration);
  }
  service.Stop();
  Summary(took);
  return violations_.empty() ? 0 : 1;
}

}  // namespace

int RunController(const Options &options) {
  Controller *controller = new Controller(options);  // lives until the process ends
  return controller->Run();
}

}  // namespace qelsoak
