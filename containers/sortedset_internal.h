// Sorted set internals: the search every operation shares.
#pragma once

#include <cstdint>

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

// True when the compare, duplicate and release routines are all set.
inline bool IsSetComplete(const SortedSet *set) {
  return set != nullptr && set->compare != nullptr && set->duplicate != nullptr &&
         set->release != nullptr;
}

inline bool HasSetSignature(const SortedSet *set) {
  return set != nullptr && set->signature == SORTED_SET_SIGNATURE;
}

}  // namespace qel
