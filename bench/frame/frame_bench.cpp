// What the test seams cost the DLL: the library's Qmalloc/Qfree and QInterlockedExchange64 linked as
// the DLL has them (frame/seams/no_seams.cpp: the bare allocation calls, an empty exchange window),
// against copies of the routines as they were before the seams, in the same run. Prints ns/op for
// both and the ratio (library / copy); about 1.00 means the seams cost nothing measurable.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../common/bench_clock.h"
#include "frame/frame_internal.h"
#include "qel_locks.h"
#include "qel_memory.h"

namespace {

using qelbench::NowNs;

constexpr int kOps = 2000000;
constexpr int kRounds = 7;

// The routines as they were before the seams, kept out of line like the library's.
__attribute__((noinline)) void *PlainMalloc(uint32_t size, uint32_t) { return std::malloc(size); }
__attribute__((noinline)) void PlainFree(void *block) { std::free(block); }

__attribute__((noinline)) int64_t PlainExchange64(volatile int64_t *target, int64_t value) {
  auto *words = reinterpret_cast<volatile uint32_t *>(target);
  QEnterCriticalSection(qel::Exchange64Lock);
  const uint32_t old_low = words[0];
  const uint32_t old_high = words[1];
  words[0] = static_cast<uint32_t>(value);
  words[1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  QLeaveCriticalSection(qel::Exchange64Lock);
  return static_cast<int64_t>((static_cast<uint64_t>(old_high) << 32) | old_low);
}

// Best of kRounds, ns per operation; the two sides alternate so that drift hits both.
template <typename Library, typename Copy>
void Compare(const char *name, Library library, Copy copy) {
  double best_library = 1e300, best_copy = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    double start = NowNs();
    library();
    best_library = std::min(best_library, (NowNs() - start) / kOps);
    start = NowNs();
    copy();
    best_copy = std::min(best_copy, (NowNs() - start) / kOps);
  }
  std::printf("%-34s library %7.2f ns/op   copy without seams %7.2f ns/op   ratio %5.3f\n", name,
              best_library, best_copy, best_library / best_copy);
}

}  // namespace

int main() {
  qel::LibraryAttach();  // the process-wide locks, as the DLL's entry point makes them
  std::vector<void *> blocks(64);
  Compare(
      "Qmalloc(48) + Qfree",
      [&] {
        for (int i = 0; i < kOps; ++i) {
          void *&slot = blocks[i & 63];
          Qfree(slot);
          slot = Qmalloc(48, 0);
        }
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          void *&slot = blocks[i & 63];
          PlainFree(slot);
          slot = PlainMalloc(48, 0);
        }
      });
  for (void *&block : blocks) {
    Qfree(block);
    block = nullptr;
  }

  volatile int64_t target = 0;
  Compare(
      "QInterlockedExchange64",
      [&] {
        for (int i = 0; i < kOps; ++i) QInterlockedExchange64(&target, i);
      },
      [&] {
        for (int i = 0; i < kOps; ++i) PlainExchange64(&target, i);
      });
  qel::LibraryDetach();
  return 0;
}
