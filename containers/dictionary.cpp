// Dictionary: caller-owned keys mapped to caller-owned values, one DictionaryEntry per key in an AVL
// tree.
//
// Every operation that reads or writes an entry holds the tree's lock from the tree call to the last
// use of the entry (the lock is re-entrant, so the tree's own calls still take it): otherwise another
// thread could replace or remove and free the entry between the search and its use.
#include "qel_dictionary.h"

#include "containers/avl_internal.h"
#include "frame/memory_probe.h"
#include "qel_memory.h"

namespace qel {
namespace {

// The free limit of every dictionary's tree.
constexpr uint32_t kDictionaryFreeLimit = 10;

// The (compare routine, context) pair of the Dictionary record, reached through the tree's context.
struct ComparePair {
  DictionaryCompareRoutine compare;
  void *context;
};
static_assert(offsetof(Dictionary, context) - offsetof(Dictionary, compare) ==
              offsetof(ComparePair, context));

// The (filter routine, argument) pair of the DictionaryFind record.
struct FilterPair {
  DictionaryFilterRoutine filter;
  void *argument;
};
static_assert(offsetof(DictionaryFind, filter_argument) - offsetof(DictionaryFind, filter) ==
              offsetof(FilterPair, argument));

// The tree's comparison: (probe or new entry, stored entry) -> the caller's verdict on their keys.
// It runs at every level of every search, so it reads the tree's context from the header itself:
// the same word QGetInfoAvlTree's configuration class would copy out.
int32_t QEL_CALLBACK DictionaryCompareAdapter(AvlTree *tree, const void *probe, const void *stored) {
  if (!IsValidTree(tree)) return 0;
  const auto *pair = static_cast<const ComparePair *>(tree->context);
  if (pair == nullptr || pair->compare == nullptr) return 0;
  return pair->compare(static_cast<const DictionaryEntry *>(probe)->key,
                       static_cast<const DictionaryEntry *>(stored)->key, pair->context);
}

// The enumeration's filter: the caller's filter sees only the key.
int32_t QEL_CALLBACK DictionaryFilterAdapter(AvlTree *, void *element, void *argument) {
  const auto *entry = static_cast<const DictionaryEntry *>(element);
  const auto *pair = static_cast<const FilterPair *>(argument);
  if (entry == nullptr || pair == nullptr || pair->filter == nullptr) return -1;
  return pair->filter(entry->key, pair->argument);
}

// Stands for the caller's filter during QFindFirstDictionary's first step and notes that the tree
// called it. The tree calls the filter as soon as its enumeration exists, so a first step that
// reports no entry without calling it could not allocate the enumeration.
struct FirstStep {
  FilterPair caller;
  bool called;
};

int32_t QEL_CALLBACK FirstStepFilter(const void *key, void *argument) {
  auto *step = static_cast<FirstStep *>(argument);
  step->called = true;
  return step->caller.filter(key, step->caller.argument);
}

// A dictionary a caller handed over, refused before a lock is touched unless: its record is aligned
// and readable (probed before a field is read), and its tree is a live tree made by
// QCreateDictionary for this very record (the tree's comparison is the adapter, its context this
// record's pair). So other families' records, a record pointing at a plain AVL tree, destroyed
// dictionaries and copies of a record are refused, not followed.
bool IsValidDictionary(const Dictionary *dictionary) {
  if (!IsReadableRecord(dictionary) || !IsTreeArgument(dictionary->tree)) return false;
  const AvlTree *tree = dictionary->tree;
  return tree->compare == &DictionaryCompareAdapter && tree->context == &dictionary->compare;
}

// An open find record: aligned and readable, holding a live enumeration handle of a dictionary's
// tree whose filter, when it has one, is this record's pair.
bool IsValidFind(const DictionaryFind *find) {
  if (!IsReadableRecord(find) || !IsEnumArgument(find->enumeration)) return false;
  const AvlEnum *handle = find->enumeration;
  return IsTreeArgument(handle->tree) && handle->tree->compare == &DictionaryCompareAdapter &&
         (handle->filter == nullptr || handle->filter_argument == &find->filter);
}

// NULL, or a readable filter record whose routine is NULL or code (the routine is called under the
// tree's lock at every step: one that is not code would fault there).
bool IsUsableFilter(const DictionaryFilter *filter) {
  if (filter == nullptr) return true;
  if (!IsReadableRecord(filter)) return false;
  return filter->filter == nullptr || IsExecutableMemory(reinterpret_cast<const void *>(filter->filter));
}

// The search key the tree compares: an entry holding the key and no value.
DictionaryEntry Probe(const void *key) { return DictionaryEntry{const_cast<void *>(key), nullptr}; }

// Releases a find record and the enumeration it holds, if any.
void ReleaseFind(DictionaryFind *find) {
  if (find->enumeration != nullptr) QFindCloseAvlTree(find->enumeration);
  Qfree(find);
}

// Writes the entry's key and value, or answers StatusFailure for a NULL entry.
QelStatus ReportEntry(const DictionaryEntry *entry, void **key, void **value) {
  if (entry == nullptr) return StatusFailure;
  *key = entry->key;
  *value = entry->value;
  return StatusSuccess;
}

}  // namespace
}  // namespace qel

using qel::TreeLock;

QEL_API(QelStatus) QCreateDictionary(DictionaryCompareRoutine compare, void *context,
                                     Dictionary **dictionary) {
  // The comparison is called under the tree's lock at every level of every search: one that is not
  // code (NULL included) would fault there.
  if (!qel::IsExecutableMemory(reinterpret_cast<const void *>(compare)) ||
      !qel::IsWritableOutput(dictionary)) {
    return StatusFailure;
  }
  auto *record = static_cast<Dictionary *>(Qcalloc(1, sizeof(Dictionary), 0));
  if (record == nullptr) return StatusNoMemory;
  record->compare = compare;
  record->context = context;
  record->tree = QCreateAvlTree(&qel::DictionaryCompareAdapter, qel::kDictionaryFreeLimit,
                                &record->compare);
  if (record->tree == nullptr) {
    Qfree(record);
    return StatusFailure;
  }
  *dictionary = record;
  return StatusSuccess;
}

QEL_API(QelStatus) QDestroyDictionary(Dictionary *dictionary) {
  if (!qel::IsValidDictionary(dictionary)) return StatusInvalidParameter;
  AvlTree *tree = dictionary->tree;
  {
    // The entries are released straight from the in-use list: no search, so the caller's
    // comparison is not called while the dictionary goes away.
    TreeLock hold(tree);
    for (ListEntry *link = tree->nodes_in_use.forward; link != &tree->nodes_in_use;
         link = link->forward) {
      Qfree(qel::NodeFromLink(link)->element);
      qel::NodeFromLink(link)->element = nullptr;
    }
  }
  QDestroyAvlTree(tree);
  dictionary->tree = nullptr;
  Qfree(dictionary);
  return StatusSuccess;
}

QEL_API(QelStatus) QInsertDictionary(Dictionary *dictionary, void *key, void *value,
                                     void **old_value) {
  // The old-value variable is written only when the key is present, but proved writable first.
  if (!qel::IsValidDictionary(dictionary) || !qel::IsWritableOutput(old_value)) {
    return StatusInvalidParameter;
  }
  AvlTree *tree = dictionary->tree;
  TreeLock hold(tree);
  // One search serves both outcomes: the place where it ended is where a new entry goes, and the
  // lock keeps it so until then.
  const DictionaryEntry probe = qel::Probe(key);
  const qel::FindResult found = qel::FindNode(tree, &probe);
  if (found.code == qel::FindCode::kFound) {
    auto *entry = static_cast<DictionaryEntry *>(found.node->element);
    *old_value = entry->value;
    entry->value = value;
    return StatusAlreadyPresent;
  }
  auto *entry = static_cast<DictionaryEntry *>(Qcalloc(1, sizeof(DictionaryEntry), 0));
  if (entry == nullptr) return StatusNoMemory;
  entry->key = key;
  entry->value = value;
  if (qel::InsertWhereFound(tree, found, entry) == nullptr) {
    Qfree(entry);
    return StatusNoMemory;
  }
  return StatusSuccess;
}

QEL_API(QelStatus) QRemoveDictionary(Dictionary *dictionary, const void *key, void **value) {
  if (!qel::IsValidDictionary(dictionary) || !qel::IsWritableOutput(value)) {
    return StatusInvalidParameter;
  }
  const DictionaryEntry probe = qel::Probe(key);
  // Once out of the tree the entry is reachable by this thread only.
  auto *entry = static_cast<DictionaryEntry *>(QRemoveAvlTree(dictionary->tree, &probe));
  if (entry == nullptr) return StatusNotFound;
  *value = entry->value;
  Qfree(entry);
  return StatusSuccess;
}

QEL_API(QelStatus) QFindDictionary(Dictionary *dictionary, const void *key, void **value) {
  if (!qel::IsValidDictionary(dictionary) || !qel::IsWritableOutput(value)) {
    return StatusInvalidParameter;
  }
  TreeLock hold(dictionary->tree);
  const DictionaryEntry probe = qel::Probe(key);
  const auto *entry = static_cast<const DictionaryEntry *>(QLookupAvlTree(dictionary->tree, &probe));
  if (entry == nullptr) return StatusNotFound;
  *value = entry->value;
  return StatusSuccess;
}

QEL_API(int) QIsEmptyDictionary(Dictionary *dictionary) {
  return qel::IsValidDictionary(dictionary) ? QIsEmptyAvlTree(dictionary->tree) : 1;
}

QEL_API(QelStatus) QFindFirstDictionary(Dictionary *dictionary, const DictionaryFilter *filter,
                                        DictionaryFind **find, void **key, void **value) {
  if (!qel::IsValidDictionary(dictionary) || !qel::IsWritableOutput(find) ||
      !qel::IsWritableOutput(key) || !qel::IsWritableOutput(value) || !qel::IsUsableFilter(filter)) {
    return StatusInvalidParameter;
  }
  auto *record = static_cast<DictionaryFind *>(Qcalloc(1, sizeof(DictionaryFind), 0));
  if (record == nullptr) return StatusNoMemory;

  AvlFindOptions options{};
  options.size = QEL_AVL_FIND_OPTIONS_SIZE;
  options.version = QEL_AVL_FIND_OPTIONS_VERSION;
  options.filter = &qel::DictionaryFilterAdapter;
  options.filter_argument = &record->filter;
  qel::FirstStep first_step{};
  if (filter != nullptr) {
    record->filter = filter->filter;
    record->filter_argument = filter->argument;
    if (filter->filter != nullptr) {
      options.flags = QEL_AVL_FIND_FILTER;
      first_step.caller = {filter->filter, filter->argument};
      record->filter = &qel::FirstStepFilter;
      record->filter_argument = &first_step;
    }
  }

  TreeLock hold(dictionary->tree);
  void *element = nullptr;
  const int found = QFindFirstAvlTree(dictionary->tree, &options, &record->enumeration, &element);
  // The caller's own filter for the steps that follow; no other thread has reached the enumeration
  // yet, the tree's lock being held.
  if (options.flags != 0) {
    record->filter = first_step.caller.filter;
    record->filter_argument = first_step.caller.argument;
  }
  if (found == 0) {
    // The tree answers 0 also when it cannot allocate the enumeration. With entries present, that
    // is the only reason when there is no filter, or when the filter was never called.
    const bool no_memory = QIsEmptyAvlTree(dictionary->tree) == 0 && !first_step.called;
    qel::ReleaseFind(record);
    return no_memory ? StatusNoMemory : StatusNoMoreEntries;
  }
  void *found_key = nullptr;
  void *found_value = nullptr;
  const QelStatus status =
      qel::ReportEntry(static_cast<const DictionaryEntry *>(element), &found_key, &found_value);
  if (status != StatusSuccess) {
    qel::ReleaseFind(record);
    return status;
  }
  *key = found_key;
  *value = found_value;
  *find = record;
  return StatusSuccess;
}

QEL_API(QelStatus) QFindNextDictionary(DictionaryFind *find, void **key, void **value) {
  if (!qel::IsValidFind(find) || !qel::IsWritableOutput(key) || !qel::IsWritableOutput(value)) {
    return StatusInvalidParameter;
  }
  TreeLock hold(find->enumeration->tree);
  void *element = nullptr;
  if (QFindNextAvlTree(find->enumeration, &element) == 0) return StatusNoMoreEntries;
  return qel::ReportEntry(static_cast<const DictionaryEntry *>(element), key, value);
}

QEL_API(QelStatus) QFindCloseDictionary(DictionaryFind *find) {
  // Only a record that holds an open enumeration was handed out by QFindFirstDictionary; anything
  // else is not ours to free.
  if (!qel::IsValidFind(find)) return StatusInvalidParameter;
  if (QFindCloseAvlTree(find->enumeration) == 0) return StatusInvalidParameter;
  find->enumeration = nullptr;
  Qfree(find);
  return StatusSuccess;
}
