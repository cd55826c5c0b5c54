// Version contents: building, filling in order, and checking.
#include "content.h"

#include <windows.h>

#include <cstdio>

namespace qelsoak {

namespace {

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// FNV-1a over 32-bit words.
class Checksum {
 public:
  void Add(uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash_ ^= (word >> shift) & 0xFF;
      hash_ *= 16777619u;
    }
  }
  uint32_t value() const { return hash_; }

 private:
  uint32_t hash_ = 2166136261u;
};

std::string Describe(const char *what, uint32_t at, uint32_t found, uint32_t expected) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: word %u is %08X, expected %08X", what, at, found, expected);
  return text;
}

// Over the header's fields (the slot only in heap versions) and the body from its first word.
uint32_t ContentChecksum(const VersionHeader &h, bool with_slot, uint32_t first_body_word, uint32_t words) {
  Checksum sum;
  for (uint32_t w : {h.index, h.size, h.publisher, h.sequence, h.seed}) sum.Add(w);
  if (with_slot) sum.Add(h.slot);
  for (uint32_t i = first_body_word; i < words; ++i) sum.Add(BodyWord(h.seed, i));
  return sum.value();
}
uint32_t HeapChecksum(const VersionHeader &h, uint32_t words) {
  return ContentChecksum(h, true, kHeapHeaderWords, words);
}
uint32_t BlockChecksum(const VersionHeader &h, uint32_t words) {
  return ContentChecksum(h, false, kBlockHeaderWords, words);
}

// The header fields both kinds of version carry in words 1..5, and the body from its first word:
// into a private buffer or, in order, into a published view (volatile).
template <typename Word>
void PutHeaderFields(Word *words, const VersionHeader &h) {
  words[1] = h.index;
  words[2] = h.size;
  words[3] = h.publisher;
  words[4] = h.sequence;
  words[5] = h.seed;
}
template <typename Word>
void PutBody(Word *words, uint32_t seed, uint32_t first_body_word, uint32_t count) {
  for (uint32_t i = first_body_word; i < count; ++i) words[i] = BodyWord(seed, i);
}

}  // namespace

uint32_t BodyWord(uint32_t seed, uint32_t index) { return Mix(seed * 0x9E3779B1u + index); }

uint32_t PublisherWord(int worker, int thread, long generation) {
  return (static_cast<uint32_t>(worker & 0xFF) << 24) | (static_cast<uint32_t>(thread & 0xFF) << 16) |
         (static_cast<uint32_t>(generation) & 0xFFFF);
}

void BuildHeapVersion(uint32_t *words, const VersionHeader &h) {
  const uint32_t count = h.size / 4;
  words[0] = kHeapMagic;
  PutHeaderFields(words, h);
  words[6] = h.slot;
  words[7] = HeapChecksum(h, count);
  words[8] = kHeapSeal;
  PutBody(words, h.seed, kHeapHeaderWords, count);
}

void FillHeapVersion(volatile uint32_t *words, const VersionHeader &h) {
  const uint32_t count = h.size / 4;
  PutHeaderFields(words, h);
  words[6] = h.slot;
  MemoryBarrier();
  words[0] = kHeapMagic;
  MemoryBarrier();
  PutBody(words, h.seed, kHeapHeaderWords, count);
  words[7] = HeapChecksum(h, count);
  MemoryBarrier();
  words[8] = kHeapSeal;
}

HeapCheck CheckHeapVersion(const volatile uint32_t *words, uint32_t size, int heap, int slot,
                           std::string *why) {
  if (size < kMinContentBytes || size % 4 != 0) {
    *why = "version size " + std::to_string(size) + " was never published";
    return HeapCheck::kBad;
  }
  const uint32_t count = size / 4;
  // The seal first: once it is seen, everything before it is final.
  const uint32_t seal = words[8];
  MemoryBarrier();
  const uint32_t magic = words[0];
  MemoryBarrier();
  if (seal != kHeapSeal && seal != 0) {
    *why = Describe("seal", 8, seal, kHeapSeal);
    return HeapCheck::kBad;
  }
  if (magic == 0) {
    if (seal != 0) {
      *why = "sealed version without its magic";
      return HeapCheck::kBad;
    }
    return HeapCheck::kUnfilled;
  }
  if (magic != kHeapMagic) {
    *why = Describe("magic", 0, magic, kHeapMagic);
    return HeapCheck::kBad;
  }
  VersionHeader h{words[1], words[2], words[3], words[4], words[5], words[6]};
  if (h.index != static_cast<uint32_t>(heap)) {
    *why = Describe("heap index (a version of another heap)", 1, h.index, static_cast<uint32_t>(heap));
    return HeapCheck::kBad;
  }
  if (h.size != size) {
    *why = Describe("size (the handle reports another)", 2, h.size, size);
    return HeapCheck::kBad;
  }
  if (slot >= 0 && h.slot != kUnknownSlot && h.slot != static_cast<uint32_t>(slot)) {
    *why = Describe("slot (the handle reports another)", 6, h.slot, static_cast<uint32_t>(slot));
    return HeapCheck::kBad;
  }
  const bool sealed = seal == kHeapSeal;
  for (uint32_t i = kHeapHeaderWords; i < count; ++i) {
    const uint32_t expected = BodyWord(h.seed, i);
    const uint32_t found = words[i];
    if (found != expected && (sealed || found != 0)) {
      *why = Describe(sealed ? "body" : "body of a version being filled", i, found, expected);
      return HeapCheck::kBad;
    }
  }
  if (!sealed) return HeapCheck::kPartial;
  const uint32_t expected_sum = HeapChecksum(h, count);
  if (words[7] != expected_sum) {
    *why = Describe("checksum", 7, words[7], expected_sum);
    return HeapCheck::kBad;
  }
  return HeapCheck::kSealed;
}

void BuildBlockVersion(uint32_t *words, const VersionHeader &h) {
  const uint32_t count = h.size / 4;
  words[0] = kBlockMagic;
  PutHeaderFields(words, h);
  words[6] = BlockChecksum(h, count);
  PutBody(words, h.seed, kBlockHeaderWords, count);
}

BlockCheck CheckBlockVersion(const volatile uint32_t *words, uint32_t size, int block, std::string *why) {
  if (size < kMinContentBytes || size % 4 != 0) {
    *why = "block version size " + std::to_string(size) + " was never asked for";
    return BlockCheck::kBad;
  }
  const uint32_t count = size / 4;
  if (words[0] == 0) {
    for (uint32_t i = 1; i < count; ++i) {
      if (words[i] != 0) {
        *why = Describe("zero-filled version", i, words[i], 0);
        return BlockCheck::kBad;
      }
    }
    return BlockCheck::kZero;
  }
  if (words[0] != kBlockMagic) {
    *why = Describe("block magic", 0, words[0], kBlockMagic);
    return BlockCheck::kBad;
  }
  VersionHeader h{words[1], words[2], words[3], words[4], words[5], 0};
  if (h.index != static_cast<uint32_t>(block)) {
    *why = Describe("block index (content of another block)", 1, h.index, static_cast<uint32_t>(block));
    return BlockCheck::kBad;
  }
  if (h.size != size) {
    *why = Describe("staged size (the control section says another)", 2, h.size, size);
    return BlockCheck::kBad;
  }
  for (uint32_t i = kBlockHeaderWords; i < count; ++i) {
    if (words[i] != BodyWord(h.seed, i)) {
      *why = Describe("block body", i, words[i], BodyWord(h.seed, i));
      return BlockCheck::kBad;
    }
  }
  const uint32_t expected_sum = BlockChecksum(h, count);
  if (words[6] != expected_sum) {
    *why = Describe("block checksum", 6, words[6], expected_sum);
    return BlockCheck::kBad;
  }
  return BlockCheck::kIntact;
}

}  // namespace qelsoak
