// The content qelsoak publishes: every shared heap version and every administration block version
// carries a header that says who wrote it and a checksum over the whole, so that a reader can tell an
// intact version from a torn or mixed one.
//
// Heap version, 32-bit words:
//   0 magic   1 heap   2 size   3 publisher   4 sequence   5 seed   6 slot (or kUnknownSlot)
//   7 checksum of words 1..6 and the body   8 seal   9.. body: BodyWord(seed, index)
// A version published from a buffer is complete before anyone sees it. One published by QSHmalloc is
// visible zero-filled at once and filled afterwards in this order: words 1..6, then the magic, then
// the body, the checksum and last the seal. So a reader that finds no seal still knows: without the
// magic nothing can be checked yet; with it, every body word is either 0 or its final value.
//
// Block version: 0 magic  1 block  2 size  3 publisher  4 sequence  5 seed  6 checksum  7.. body.
// A block version is all zeros (QELADM_MallocSHM) or a complete copy of what one client staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelsoak {

constexpr uint32_t kHeapMagic = 0x52455648;   // "HVER"
constexpr uint32_t kHeapSeal = 0x4C414553;    // "SEAL"
constexpr uint32_t kBlockMagic = 0x52455641;  // "AVER"
constexpr uint32_t kUnknownSlot = 0xFFFFFFFFu;
constexpr uint32_t kHeapHeaderWords = 9;
constexpr uint32_t kBlockHeaderWords = 7;
constexpr uint32_t kMinContentBytes = 64;

struct VersionHeader {
  uint32_t index;  // heap or block
  uint32_t size;
  uint32_t publisher;
  uint32_t sequence;
  uint32_t seed;
  uint32_t slot;  // heaps only
};

uint32_t BodyWord(uint32_t seed, uint32_t index);
// Publisher words: worker, thread and generation; the controller's own versions use worker 0xFF.
uint32_t PublisherWord(int worker, int thread, long generation);

// A complete, sealed heap version of header.size bytes into words (header.size / 4 words).
void BuildHeapVersion(uint32_t *words, const VersionHeader &header);
// The same, written in place into a version other processes may read meanwhile, in the order the
// readers rely on.
void FillHeapVersion(volatile uint32_t *words, const VersionHeader &header);

enum class HeapCheck { kSealed, kPartial, kUnfilled, kBad };
// Checks a heap version as the reading handle reports it (its size and slot; slot -1 unknown).
// kBad with *why set when the content cannot be what one publisher wrote.
HeapCheck CheckHeapVersion(const volatile uint32_t *words, uint32_t size, int heap, int slot,
                           std::string *why);

void BuildBlockVersion(uint32_t *words, const VersionHeader &header);
enum class BlockCheck { kZero, kIntact, kBad };
BlockCheck CheckBlockVersion(const volatile uint32_t *words, uint32_t size, int block, std::string *why);

}  // namespace qelsoak
