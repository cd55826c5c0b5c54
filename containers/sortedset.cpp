// Sorted set: a contiguous ascending array of owned elements with binary search.
#include <cstring>

#include "containers/sortedset_internal.h"
#include "frame/lock_hold.h"
#include "qel_memory.h"

namespace qel {
namespace {

// Holds the set's lock for one scope.
enum class Order { kBefore, kEqual, kAfter };

// Only -1 and +1 steer; every other answer of the caller's routine is read as equal, so a routine
// that answers 2 cannot place a key on the wrong side of the last element.
Order CompareKey(const SortedSet *set, const void *key, uint32_t index) {
  const int32_t result = set->compare(key, set->elements[index]);
  if (result == -1) return Order::kBefore;
  if (result == 1) return Order::kAfter;
  return Order::kEqual;
}

// Grows the array by one step; false (array and capacity unchanged) when it cannot.
bool GrowSet(SortedSet *set) {
  constexpr uint32_t kMaxSlots = UINT32_MAX / sizeof(void *);
  if (set->capacity > kMaxSlots - SORTED_SET_GROWTH) return false;
  const uint32_t capacity = set->capacity + SORTED_SET_GROWTH;
  void *grown = Qrealloc(set->elements, capacity * sizeof(void *));
  if (grown == nullptr) return false;
  set->elements = static_cast<void **>(grown);
  set->capacity = capacity;
  return true;
}

}  // namespace

SetPosition SearchSet(const SortedSet *set, const void *key) {
  const uint32_t count = set->count;
  if (count == 0) return {false, 0};

  switch (CompareKey(set, key, 0)) {
    case Order::kEqual: return {true, 0};
    case Order::kBefore: return {false, 0};
    case Order::kAfter: break;
  }
  if (count == 1) return {false, 1};
  switch (CompareKey(set, key, count - 1)) {
    case Order::kEqual: return {true, count - 1};
    case Order::kAfter: return {false, count};
    case Order::kBefore: break;
  }

  // The key lies strictly between elements 0 and count - 1. Invariant: every element before lo
  // sorts before the key, element hi sorts after it; so where the range closes is the key's slot.
  uint32_t lo = 1;
  uint32_t hi = count - 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    switch (CompareKey(set, key, mid)) {
      case Order::kEqual: return {true, mid};
      case Order::kBefore: hi = mid; break;
      case Order::kAfter: lo = mid + 1; break;
    }
  }
  return {false, lo};
}

}  // namespace qel

using qel::IsLiveCompleteSet;
using qel::SearchSet;
using qel::LockHold;

namespace {

// Releases every element, the array, the lock and the record of a set that no one else can reach.
QelStatus FreeSetRecord(SortedSet *set) {
  set->signature = SORTED_SET_FREED_SIGNATURE;
  for (uint32_t i = 0; i < set->count; ++i) {
    if (set->elements[i] != nullptr) set->release(set->elements[i]);
  }
  Qfree(set->elements);
  QDeleteCriticalSection(&set->lock);
  Qfree(set);
  return StatusSuccess;
}

}  // namespace

QEL_API(SortedSet *) QSETInitialize(void) {
  auto *set = static_cast<SortedSet *>(Qcalloc(1, sizeof(SortedSet), 0));
  if (set == nullptr) return nullptr;
  QInitializeCriticalSection(&set->lock);
  if (set->lock == nullptr) {  // every locked form relies on the lock
    Qfree(set);
    return nullptr;
  }
  set->signature = SORTED_SET_SIGNATURE;
  return set;
}

QEL_API(QelStatus) QSETSetConfig(SortedSet *set, uint32_t index, void *value) {
  // The signature test keeps a foreign record's (possibly NULL) lock from being entered.
  if (!qel::HasSetSignature(set)) return StatusInvalidParameter;
  if (index > SET_CONFIG_COPY) return StatusUnknownSetting;
  // A routine is called later, under the lock: one that is not code would fault there.
  if (value != nullptr && !qel::IsExecutableMemory(value)) return StatusInvalidParameter;
  LockHold hold(set->lock);
  switch (index) {
    case SET_CONFIG_COMPARE: set->compare = reinterpret_cast<SortedSetCompareRoutine>(value); break;
    case SET_CONFIG_DUPLICATE:
      set->duplicate = reinterpret_cast<SortedSetDuplicateRoutine>(value);
      break;
    case SET_CONFIG_RELEASE: set->release = reinterpret_cast<SortedSetReleaseRoutine>(value); break;
    case SET_CONFIG_COPY: set->copy = reinterpret_cast<SortedSetCopyRoutine>(value); break;
  }
  return StatusSuccess;
}

QEL_API(QelStatus) QSETGetConfig(SortedSet *set, uint32_t index, void *buffer, uint32_t *size) {
  if (!IsLiveCompleteSet(set) || !qel::IsWritableRecord(size)) return StatusInvalidParameter;
  LockHold hold(set->lock);
  if (index != SET_CONFIG_COUNT) return StatusUnknownSetting;
  QelStatus status = StatusBufferTooSmall;
  if (*size >= sizeof(uint32_t) && buffer != nullptr) {
    if (!qel::IsWritableMemory(buffer, sizeof(uint32_t))) return StatusInvalidParameter;
    std::memcpy(buffer, &set->count, sizeof(uint32_t));  // the caller's buffer may be unaligned
    status = StatusSuccess;
  }
  *size = sizeof(uint32_t);
  return status;
}

namespace {

// The operations on a record already proved to be a live set (probed, signature tested). Each tests
// completeness itself: the settings may change until the caller's lock is taken.

QelStatus InsertKey(SortedSet *set, const void *key, int32_t replace) {
  if (!qel::IsSetComplete(set)) return StatusInvalidParameter;
  // Growth comes before the search, also when the key turns out to be present.
  if (set->count == set->capacity && !qel::GrowSet(set)) return StatusNoMemory;

  const qel::SetPosition at = SearchSet(set, key);
  if (at.present) {
    if (replace == 0 || set->copy == nullptr) return StatusAlreadyPresent;
    set->copy(set->elements[at.index], key);
    return StatusSuccess;
  }
  void *element = set->duplicate(key);
  if (element == nullptr) return StatusNoMemory;
  void **slot = set->elements + at.index;
  std::memmove(slot + 1, slot, (set->count - at.index) * sizeof(void *));
  *slot = element;
  ++set->count;
  return StatusSuccess;
}

QelStatus RemoveKey(SortedSet *set, const void *key) {
  if (!qel::IsSetComplete(set)) return StatusInvalidParameter;
  const qel::SetPosition at = SearchSet(set, key);
  if (!at.present) return StatusNotFound;
  void **slot = set->elements + at.index;
  void *element = *slot;
  std::memmove(slot, slot + 1, (set->count - at.index - 1) * sizeof(void *));
  --set->count;
  set->release(element);
  return StatusSuccess;
}

QelStatus LookupKey(SortedSet *set, const void *key) {
  if (!qel::IsSetComplete(set)) return StatusInvalidParameter;
  return SearchSet(set, key).present ? StatusSuccess : StatusNotFound;
}

// The locked forms: the set and the key tested outside the lock, the signature again inside it (a
// QSETFree that ran while this thread waited has written the freed signature), then the operation
// under the lock.
template <typename Operation>
QelStatus RunLocked(SortedSet *set, const void *key, Operation operation) {
  if (!IsLiveCompleteSet(set) || key == nullptr) return StatusInvalidParameter;
  LockHold hold(set->lock);
  if (set->signature != SORTED_SET_SIGNATURE) return StatusInvalidParameter;
  return operation();
}

}  // namespace

QEL_API(QelStatus) QSETInsertUnsafe(SortedSet *set, const void *key, int32_t replace) {
  return qel::HasSetSignature(set) ? InsertKey(set, key, replace) : StatusInvalidParameter;
}

QEL_API(QelStatus) QSETRemoveUnsafe(SortedSet *set, const void *key) {
  return qel::HasSetSignature(set) ? RemoveKey(set, key) : StatusInvalidParameter;
}

QEL_API(QelStatus) QSETLookupUnsafe(SortedSet *set, const void *key) {
  return qel::HasSetSignature(set) ? LookupKey(set, key) : StatusInvalidParameter;
}

QEL_API(QelStatus) QSETFreeUnsafe(SortedSet *set) {
  if (!IsLiveCompleteSet(set)) return StatusInvalidParameter;
  return FreeSetRecord(set);
}

QEL_API(QelStatus) QSETInsert(SortedSet *set, const void *key, int32_t replace) {
  return RunLocked(set, key, [&] { return InsertKey(set, key, replace); });
}

QEL_API(QelStatus) QSETRemove(SortedSet *set, const void *key) {
  return RunLocked(set, key, [&] { return RemoveKey(set, key); });
}

QEL_API(QelStatus) QSETLookup(SortedSet *set, const void *key) {
  return RunLocked(set, key, [&] { return LookupKey(set, key); });
}

QEL_API(QelStatus) QSETFree(SortedSet *set) {
  if (!IsLiveCompleteSet(set)) return StatusInvalidParameter;
  {
    LockHold hold(set->lock);
    if (set->signature != SORTED_SET_SIGNATURE) return StatusInvalidParameter;  // a second QSETFree won
    set->signature = SORTED_SET_FREED_SIGNATURE;
  }
  return FreeSetRecord(set);
}

// The enumeration takes no lock: it reads the array by index between the caller's own changes.

QEL_API(QelStatus) QSETFindClose(SortedSet *set) {
  if (!IsLiveCompleteSet(set)) return StatusInvalidParameter;
  set->enumeration_active = 0;
  set->cursor = 0;
  return StatusSuccess;
}

QEL_API(QelStatus) QSETFindNext(SortedSet *set, void *buffer) {
  if (!IsLiveCompleteSet(set) || set->copy == nullptr || buffer == nullptr ||
      set->enumeration_active == 0) {
    return StatusInvalidParameter;
  }
  if (set->cursor >= set->count) return StatusNoMoreEntries;
  void *element = set->elements[set->cursor++];
  set->copy(buffer, element);
  return SetStatusElementCopied;
}

QEL_API(QelStatus) QSETFindFirst(SortedSet *set, void *buffer) {
  if (!IsLiveCompleteSet(set) || buffer == nullptr) {
    QSETFindClose(set);
    return StatusInvalidParameter;
  }
  set->enumeration_active = 1;
  set->cursor = 0;
  const QelStatus status = QSETFindNext(set, buffer);
  if (status < 0) QSETFindClose(set);
  return status;
}
