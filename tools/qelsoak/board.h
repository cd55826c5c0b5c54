// qelsoak's own shared state: the board, one paging-file section that the controller creates and
// every worker maps. Each worker thread owns one slot and announces there what it is doing, so that
// the controller can account exactly for what a thread it killed left behind: the handles it had
// open, the sync element it was inside, the increment it may have left half done. The counters that
// the sync elements guard live here too, one cell per element name ("instance").
//
// Every field another process reads is a 32-bit word written with a plain volatile store (x86
// keeps stores in order) or an interlocked operation where two processes write it; where a thread
// and the controller must see each other's last store (the retirement handshake), both put a full
// fence between their store and their load.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelsoak {

constexpr int kMaxWorkers = 32;
constexpr int kMaxThreads = 16;
constexpr int kMaxElements = 8;
constexpr int kMaxHeaps = 4;
constexpr int kMaxBlocks = 8;
constexpr int kMaxInstances = 16384;
constexpr uint32_t kBoardMagic = 0x4B414F53;  // "SOAK"

// What a thread is doing, for the kill targeting and the summary.
enum OpKind : int {
  kOpNone,
  kOpHeapPublishBuffer,
  kOpHeapPublishMap,
  kOpHeapPublishMalloc,
  kOpHeapAttach,
  kOpHeapRead,
  kOpHeapFree,
  kOpSyncCreate,
  kOpSyncDestroy,
  kOpSyncIncrement,
  kOpSyncRead,
  kOpSyncNested,
  kOpSyncExclusiveToShared,
  kOpSyncSharedToExclusive,
  kOpAdminPublish,
  kOpAdminMalloc,
  kOpAdminRead,
  kOpAdminFree,
  kOpAdminInvalidate,
  kOpKinds
};

// Things that happen and are allowed, counted for the summary.
enum EventKind : int {
  kEvHeapVersionsChecked,    // sealed versions whose whole content was verified
  kEvHeapPartialChecked,     // versions still being filled, checked as far as they are written
  kEvHeapUnfilled,           // versions published by QSHmalloc whose header is not written yet
  kEvHeapFull,               // publication refused: all 64 slots taken
  kEvHeapSlotSectionExists,  // publication refused: the free slot's section outlived its counts
  kEvHeapAttachGone,         // QSHattach: the heap's published version was gone
  kEvSyncAbandonedElement,   // a lock operation met an element mutex a killed thread left
  kEvSyncAbandonedTable,     // a creation or destruction met a table mutex a killed thread left
  kEvSyncStraggler,          // a hold taken on an element retired meanwhile: given back untouched
  kEvSyncRetiredRelease,     // a release on a retired element found the hold already drained
  kEvAdminVersionsChecked,   // block versions whose content was verified once final
  kEvAdminExpired,           // staging slot expired before validation (client late)
  kEvAdminLate,              // staging given up because the client was late
  kEvAdminBlockAbsent,       // a block to read did not exist (yet, or any more)
  kEvAdminVersionGone,       // the current version section was already replaced and closed
  kEvAdminRace,              // a new block's first version section existed already (result 1)
  kEvAdminStagingFull,       // every staging number out with clients, live or killed
  kEventKinds
};

// The library call a thread is inside, with the tick it began at: the controller's wedge watch.
enum CallKind : int {
  kCallNone,
  kCallHeapOpen,   // QSHattach, QSHmalloc*: may create a handle
  kCallHeapClose,  // QSHfree: may drop one
  kCallHeapOther,  // getbuffer, haschanged, getters
  kCallSyncCreate,
  kCallSyncDestroy,
  kCallSyncLock,  // acquire, release, conversions
  kCallService,   // a request to the administration service
  kCallKinds
};

enum HoldMode : int { kHoldNone, kHoldShared, kHoldExclusive, kHoldConverting };
enum Presence : int { kPresentNone, kPresentReader, kPresentWriter };

// The counter a sync element guards, with who is inside (a reader beside a writer, or two writers,
// is a failure of the lock).
struct Cell {
  volatile LONG counter;
  volatile LONG writers;
  volatile LONG readers;
  volatile LONG retired;  // 1 once the controller replaced this name
};
static_assert(sizeof(Cell) == 16);

constexpr int kMaxOpenSync = kMaxElements + 1;

struct ThreadSlot {
  // identity, written by the thread when it starts
  volatile LONG generation;  // of the worker process running the slot; 0 while none
  volatile LONG thread_id;
  volatile LONG seed;
  volatile LONG started;
  volatile LONG finished;  // returned from its loop (clean stop)
  volatile LONG parked_epoch;
  // progress and the wedge watch
  volatile LONG op;          // OpKind
  volatile LONG call;        // CallKind
  volatile LONG call_arg;    // heap index or instance of the call
  volatile LONG call_start;  // tick count at the call's start, 0 outside calls
  volatile LONG longest_call_ms;
  volatile LONG longest_call_kind;
  // sync elements
  volatile LONG touch;      // instance between the start of its acquire and the end of its release
  volatile LONG hold_mode;  // HoldMode on touch
  volatile LONG presence;   // Presence announced on touch (before the cell's count goes up)
  volatile LONG sync_call;  // instance being created (+) or destroyed (-), 0 none
  volatile LONG sync_open[kMaxOpenSync];  // instances this thread has a handle of, 0 empty
  volatile LONG increments;               // increments completed
  volatile LONG pending_seq;              // == increments + 1 while an increment may be half done
  volatile LONG pending_instance;
  volatile LONG pending_old;
  // shared heaps: handles per heap (reader and publisher), the in-use slot of each, -1 none
  volatile LONG heap_open[kMaxHeaps][2];
  volatile LONG heap_inuse[kMaxHeaps][2];
  volatile LONG heap_call;   // heap index + 1 during a heap call
  volatile LONG publishing;  // heap index + 1 between QSHmalloc and the seal of its content
  // counters
  volatile LONG ops[kOpKinds];
  volatile LONG events[kEventKinds];
  volatile LONG violations;
  char violation_text[200];
};

// One request cell of the administration service per worker thread.
enum ServiceOp : int { kSvcCreate = 1, kSvcValidate, kSvcInvalidate, kSvcMalloc, kSvcFree };
enum ServiceState : int { kCellIdle, kCellRequested, kCellServing, kCellDone };
// The number a refused staging request carries back when every staging number is out.
constexpr LONG kStagingFullExplained = -2;
struct ServiceCell {
  volatile LONG state;
  volatile LONG seq;
  volatile LONG op;
  volatile LONG size;
  volatile LONG number;
  volatile LONG block;
  volatile LONG result;
  volatile LONG error;
  volatile LONG reply_seq;
};

struct Board {
  uint32_t magic;
  // configuration, written once by the controller
  LONG controller_pid;
  LONG workers;
  LONG threads;
  LONG elements;
  LONG heaps;
  LONG blocks;
  LONG os_code;
  LONG deadline_tick;  // workers end themselves after this tick, whatever happens
  LONG wedge_ms;       // a wait longer than this is a wedge
  uint32_t run_seed;
  // run state
  volatile LONG pause_epoch;            // nonzero: close everything and park
  volatile LONG stop;                   // close everything and exit
  volatile LONG current[kMaxElements];  // the instance each element stands for now
  Cell cells[kMaxInstances];
  ThreadSlot slots[kMaxWorkers][kMaxThreads];
  ServiceCell service[kMaxWorkers * kMaxThreads];
};

// A slot with no heap handle: no in-use slot anywhere.
inline void ClearHeapInUse(ThreadSlot &slot) {
  for (int h = 0; h < kMaxHeaps; ++h) {
    slot.heap_inuse[h][0] = -1;
    slot.heap_inuse[h][1] = -1;
  }
}

// ---- names: every object of a run carries its tag, so runs never meet

inline std::string BoardName(const std::string &tag) { return tag + "_board"; }
inline std::string ServiceEventName(const std::string &tag) { return tag + "_svc"; }
inline std::string ReplyEventName(const std::string &tag, int cell) {
  return tag + "_r" + std::to_string(cell);
}
inline std::string HeapName(const std::string &tag, int heap) { return tag + "h" + std::to_string(heap); }
inline std::string BlockName(const std::string &tag, int block) { return tag + "b" + std::to_string(block); }
inline std::string ElementName(const std::string &tag, LONG instance) {
  return tag + "e" + std::to_string(instance);
}
// The heap with backing files: every publication of it goes to a file of the temporary directory.
inline bool IsFileBackedHeap(int heap) { return heap == 2; }

// ---- small helpers

inline void FullFence() { MemoryBarrier(); }
inline LONG Tick() { return static_cast<LONG>(GetTickCount()); }
// Milliseconds since a tick another thread or process took; a tick taken a moment after this thread's
// own reading (or marked by setting its low bit) counts as 0.
inline uint32_t Elapsed(LONG since) {
  const uint32_t difference = static_cast<uint32_t>(GetTickCount()) - static_cast<uint32_t>(since);
  return difference > 0x80000000u ? 0 : difference;
}

// Deterministic randomness (xorshift64*): a thread's whole sequence follows from its seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

// A thread's seed, printed with every failure so that the thread's sequence of operations can be
// replayed: derived from the run seed and the slot's coordinates alone.
inline uint32_t ThreadSeed(uint32_t run_seed, int worker, LONG generation, int thread) {
  uint64_t x = (static_cast<uint64_t>(run_seed) << 32) ^ (static_cast<uint64_t>(worker) << 24) ^
               (static_cast<uint64_t>(generation) << 8) ^ static_cast<uint64_t>(thread);
  x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
  x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<uint32_t>(x ^ (x >> 33)) | 1u;
}

}  // namespace qelsoak
