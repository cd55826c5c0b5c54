// Sorted set internals: the search every operation shares.
#pragma once

#include <cstdint>

#include "frame/memory_probe.h"
#include "qel_sortedset.h"

namespace qel {

// Where a key stands in a set's array: present at index, or absent with index the slot it would
// take (0 to count).
struct SetPosition {
  bool present;
  uint32_t index;
};

// Binary search with the first and last elements tested first, so that insertion in ascending or
// descending order costs one or two comparisons. Only -1 and +1 from the compare routine steer the
// search; any other value counts as equal. The caller has tested that the set is complete.
SetPosition SearchSet(const SortedSet *set, const void *key);

// True when the record the caller handed over is a live set: aligned, accessible as a whole (probed
// before any field is read) and carrying the signature.
inline bool HasSetSignature(const SortedSet *set) {
  return IsWritableRecord(set) && set->signature == SORTED_SET_SIGNATURE;
}

// True when the compare, duplicate and release routines are all set; the caller has tested the
// signature.
inline bool IsSetComplete(const SortedSet *set) {
  return set->compare != nullptr && set->duplicate != nullptr && set->release != nullptr;
}

// What every operation but QSETInitialize and QSETSetConfig requires.
inline bool IsLiveCompleteSet(const SortedSet *set) {
  return HasSetSignature(set) && IsSetComplete(set);
}

}  // namespace qel
