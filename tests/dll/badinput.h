// Bad input over every export: the table's vocabulary.
//
// A row describes one export: its parameters, each by a kind (a name, a size, a handle of a family,
// an address the export writes...), what it answers when it refuses, and whether it sets the last
// error. Each kind brings its cases (NULL, unreadable pages, freed and foreign handles, garbage words,
// boundary sizes and names...). The child process runs every case of a row: all other parameters
// get a valid value, the one under test gets the bad one. After each case the live objects of every
// family in the child must still hold their content, and the valid arguments given beside the bad
// one must be untouched when the call refused.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qelalloc.h"

namespace qelbad {

// Every argument and result travels as a 64-bit word (two stack words for 64-bit values).
using Word = uint64_t;
inline constexpr int kMaxParams = 9;

// ---- parameter kinds

enum class Kind : uint8_t {
  // Integers. kAny: every value is valid (keys, codes, ignored words): no bad case. kFlags: flags the
  // system interprets: garbage words, refused or not. kSelector: an index or class the library reads:
  // garbage words are refused. kSize: sizes and counts 0, 1, 0x7FFFFFFF, 0xFFFFFFFF. kStagingNumber:
  // the number of a live staging slot of the administration.
  kAny, kFlags, kSelector, kSize, kStagingNumber,
  // Strings the export reads (any length), and names with their family's limits. kWideFilePath: a
  // full path (the others are names in the child's work directory).
  kString, kWideString, kHeapName, kObjectName, kWideObjectName, kFileName, kWideFileName,
  kWideFilePath, kSyncName, kWideSyncName, kBlockName,
  // Memory the export reads or writes. Buffers and arrays take their length from another parameter.
  // kInOut holds the row's valid value, kLockSlot a live lock, kBlockVariable a heap block,
  // kSyncSlot a live sync element.
  kBytesIn, kBytesOut, kOut, kInOut, kLockSlot, kBlockVariable, kSyncSlot, kRoutine, kSecurity,
  kHandleArray, kSidArray, kPrivilegeArray, kAvlOptions, kDictionaryFilter, kNonNull,
  // The library's own records and blocks.
  kHeapBlock, kVirtualBlock, kView, kLock, kListHead, kListEntry, kLinkedEntry, kTreeNode, kAvlTree,
  kAvlEnum, kDictionary, kDictionaryFind, kSortedSet, kSharedHeap, kSyncElement,
  // Kernel handles by object type; kWaitable and kAnyKernel accept every type.
  kMutex, kEvent, kSemaphore, kMapping, kFile, kThread, kToken, kProcess, kWaitable, kAnyKernel,
  kSearch, kModule,
  // Words pushed to an export that reads none of its arguments.
  kUnread,
};

// What a case may do.
enum class Outcome : uint8_t {
  kFails,     // the row's failure value (and, where the family sets one, the case's last error)
  kEither,    // valid or the system's to decide: no crash; a success is released
  kSucceeds,  // anything but the failure value
};

// The last error a refusal leaves, where the row's family sets one.
enum class Err : uint8_t {
  kUnchecked,
  kParameter,  // ERROR_INVALID_PARAMETER: the library refused memory it cannot use
  kName,       // ERROR_INVALID_NAME: an empty or unconvertible narrow name
  kHandle,     // ERROR_INVALID_HANDLE: the library refused a search handle or a sync element
  kNotFound,   // ERROR_NOT_FOUND: the administration has no such staging slot
  kTooLong,    // ERROR_FILENAME_EXCED_RANGE: a name longer than the library's scan
  kSystem,     // whatever the system said, as long as it said something
};

// How a family reports the reason of a failure.
enum class Family : uint8_t {
  kSilent,  // result only (memory, containers, shared heap)
  kWin32,   // result and last error
  kErrno,   // result and the runtime's errno (the rename exports)
};

// Case identities; a kind lists the ones that apply to it.
enum class C : uint8_t {
  kValid, kNull, kUnmapped, kNoAccess, kGuard, kReadOnly, kStraddle, kUnterminated, kEmpty, kOneChar,
  kLongest, kTooLong, kRefusedChar, kMisaligned, kFreed, kOtherFamily, kGarbage, kInvalidHandleValue,
  kClosedHandle, kOtherType, kRecordAsHandle, kSize, kDataAsCode, kBadContent, kArrayWithClosed,
  kArrayWithGarbage, kDanglingDescriptor
};
inline constexpr uint64_t Bit(C c) { return uint64_t{1} << static_cast<int>(c); }

inline bool IsWideText(Kind k) {
  return k == Kind::kWideString || k == Kind::kWideObjectName || k == Kind::kWideFileName ||
         k == Kind::kWideFilePath || k == Kind::kWideSyncName;
}
// Link records (lists, tree nodes) have no identity: a foreign or freed one cannot be told apart.
inline bool IsLink(Kind k) {
  return k == Kind::kListHead || k == Kind::kListEntry || k == Kind::kLinkedEntry ||
         k == Kind::kTreeNode;
}

// The child's live objects of the library's families; each record parameter is given the others as
// foreign handles.
enum class Fixture : uint8_t {
  kTree, kTreeEnum, kDictionary, kDictionaryFind, kSet, kHeap, kSyncElement
};

// The shared memory administration is process-wide state: what the child makes of it for a row.
enum class AdminWorld : uint8_t {
  kNone,    // not initialised
  kTables,  // initialised, nothing in it
  kLive,    // initialised with a live block (held by the child as a client) and a staging slot, both
            // checked after every case
  kLiveHousekeeping,  // as kLive, for housekeeping, which frees the slot once it has expired
};

struct Param {
  Kind kind;
  Word valid = 0;               // integers and routines: the valid value
  const char *sizes = nullptr;  // kSize: outcomes of 0, 1, 0x7FFFFFFF, 0xFFFFFFFF: 'f' 's' 'e'
  int8_t length_of = -1;        // buffers and arrays: the parameter that holds their length
  uint8_t unit = 1;             // bytes per unit of that length
  bool exists = true;           // names: the valid value names an existing object (else a new one)
  uint64_t either = 0;          // cases that are valid here, or the system's to decide
  uint32_t bytes = 16;          // kOut, kBytesOut without a length parameter: the memory's size
  uint64_t overridden = 0;      // cases whose failure value is this parameter's own
  uint32_t failure = 0;
  Err null_err = Err::kParameter;
  bool err_set = false;  // every refusal of this parameter leaves err
  Err err = Err::kUnchecked;

  // Chained adjustments of a parameter in the table.
  Param Either(uint64_t cases) const {
    Param p = *this;
    p.either |= cases;
    return p;
  }
  Param FailsWith(uint32_t value, uint64_t cases = ~uint64_t{0}) const {
    Param p = *this;
    p.overridden = cases;
    p.failure = value;
    return p;
  }
  Param NullErr(Err e) const {
    Param p = *this;
    p.null_err = e;
    return p;
  }
  Param RefusedWith(Err e) const {
    Param p = *this;
    p.err_set = true;
    p.err = e;
    return p;
  }
};

// ---- results

enum class ResultType : uint8_t {
  kFailure,   // compared with the failure value
  kVoid,      // nothing to compare: the checks after the call say whether anything changed
  kConstant,  // the same value whatever the arguments
  kNone,      // no failure exists (clock, command line...): only no crash
  kBreaks,    // raises a breakpoint exception by contract
};

struct Result {
  ResultType type;
  uint32_t value;  // low 32 bits of the result
};
inline Result Fails(uint32_t value) { return {ResultType::kFailure, value}; }
inline Result Void() { return {ResultType::kVoid, 0}; }
inline Result Constant(uint32_t value) { return {ResultType::kConstant, value}; }
inline Result NoFailure() { return {ResultType::kNone, 0}; }
inline Result Breaks() { return {ResultType::kBreaks, 0}; }

// What a successful call made that the case must release.
enum class Release : uint8_t {
  kNone,
  kQfree,
  kQfreeX,
  kCloseHandle,
  kFindClose,
  kUnmapView,
  kSharedHeap,
  kAvlTree,
  kThread,
  kSortedSet,
  kLeaveLock,
  // Made through an out parameter (the row names it).
  kOutHandle,
  kOutAvlEnum,
  kOutDictionary,
  kOutDictionaryFind,
  kOutLockSlot,
  kOutSyncElement,
  kOutStagingSlot,
  // A block of the administration, freed by the name the row's parameter gives.
  kAdminBlock,
};

// ---- typed calls through the import library

template <typename T>
T FromWord(Word w) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(w));
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<T>(w);
  } else {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(Word));
    T value;
    std::memcpy(&value, &w, sizeof value);
    return value;
  }
}

template <typename T>
Word ToWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<Word>(static_cast<std::make_unsigned_t<T>>(value));
  } else {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(Word));
    Word w = 0;
    std::memcpy(&w, &value, sizeof value);
    return w;
  }
}

template <auto Fn>
struct Export;

template <typename R, typename... A, R (*Fn)(A...)>
struct Export<Fn> {
  static constexpr int kArity = sizeof...(A);
  static constexpr bool kPointer[sizeof...(A) + 1] = {std::is_pointer_v<A>..., false};
  static Word Invoke(const Word *words) { return Call(words, std::index_sequence_for<A...>{}); }

 private:
  template <size_t... I>
  static Word Call([[maybe_unused]] const Word *words, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      Fn(FromWord<A>(words[I])...);
      return 0;
    } else {
      return ToWord<R>(Fn(FromWord<A>(words[I])...));
    }
  }
};

// An export declared with an open argument list: the row's words are pushed as they are.
template <int (*Fn)(...)>
Word InvokeOpenList(const Word *w) {
  return ToWord<int>(
      Fn(static_cast<uint32_t>(w[0]), static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[2])));
}

struct Row {
  const char *name;
  Word (*invoke)(const Word *);
  int arity;                   // -1: an open argument list
  const bool *pointer_params;  // the declaration's parameters, pointer or not
  Family family;
  Result result;
  std::vector<Param> params;
  Release release = Release::kNone;
  int8_t release_param = -1;              // Release::kOut...: the out parameter
  int8_t consumes = -1;                   // a successful call uses up the valid object of this parameter
  Outcome baseline = Outcome::kSucceeds;  // the call with every argument valid
  const char *note = nullptr;             // what the row knows about the export's checks
  AdminWorld admin = AdminWorld::kNone;

  Row &Releases(Release r, int param = -1) {
    release = r;
    release_param = static_cast<int8_t>(param);
    return *this;
  }
  Row &Consumes(int param) {
    consumes = static_cast<int8_t>(param);
    return *this;
  }
  Row &Baseline(Outcome o) {
    baseline = o;
    return *this;
  }
  Row &Note(const char *text) {
    note = text;
    return *this;
  }
  Row &Administration(AdminWorld world) {
    admin = world;
    return *this;
  }
};

template <auto Fn>
Row MakeRow(const char *name, Family family, Result result, std::vector<Param> params) {
  return Row{name,   &Export<Fn>::Invoke, Export<Fn>::kArity, Export<Fn>::kPointer, family,
             result, std::move(params)};
}
template <int (*Fn)(...)>
Row MakeOpenListRow(const char *name, Result result, std::vector<Param> params) {
  static constexpr bool kNoPointers[1] = {false};
  return Row{name, &InvokeOpenList<Fn>, -1, kNoPointers, Family::kSilent, result, std::move(params)};
}
#define QEL_ROW(fn, family, result, ...) ::qelbad::MakeRow<&fn>(#fn, family, result, {__VA_ARGS__})
#define QEL_OPEN_LIST_ROW(fn, result, ...) ::qelbad::MakeOpenListRow<&fn>(#fn, result, {__VA_ARGS__})

// ---- the table and the parameter builders (badinput_rows.cpp, badinput_kinds.cpp)

const std::vector<Row> &Rows();
const Row *FindRow(const std::string &name);
// Exports whose rows are known to fail for faults in code that is being rewritten elsewhere; NULL
// when the export is not on the list.
const char *PendingReason(const std::string &name);
std::vector<std::string> PendingExports();
// Whether a kind's arguments are pointers in the declaration.
bool KindIsPointer(Kind kind);
const char *KindLabel(Kind kind);

inline Param P(Kind kind) { return Param{kind}; }
inline Param Any(Word valid = 0) {
  Param p{Kind::kAny};
  p.valid = valid;
  return p;
}
inline Param AnyPointer(const void *valid) { return Any(reinterpret_cast<uintptr_t>(valid)); }
inline Param Flags(Word valid) {
  Param p{Kind::kFlags};
  p.valid = valid;
  return p;
}
inline Param Selector(Word valid) {
  Param p{Kind::kSelector};
  p.valid = valid;
  return p;
}
inline Param Size(Word valid, const char *outcomes) {
  Param p{Kind::kSize};
  p.valid = valid;
  p.sizes = outcomes;
  return p;
}
// exists: the valid value names an existing object; for object names, of the type object.
inline Param Name(Kind kind, bool exists = true, Kind object = Kind::kAny) {
  Param p{kind};
  p.exists = exists;
  p.valid = static_cast<Word>(object);
  return p;
}
inline Param Buffer(Kind kind, int length_of, uint8_t unit = 1) {
  Param p{kind};
  p.length_of = static_cast<int8_t>(length_of);
  p.unit = unit;
  return p;
}
template <typename Fn>
Param Routine(Fn *valid) {
  Param p{Kind::kRoutine};
  p.valid = reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(valid));
  return p;
}
inline Param Optional(Param p) { return p.Either(Bit(C::kNull)); }
inline Param Fixed(Kind kind, uint32_t bytes) {
  Param p{kind};
  p.bytes = bytes;
  return p;
}
inline Param InOut(Word valid) {
  Param p{Kind::kInOut};
  p.valid = valid;
  return p;
}
inline Param NonNull(Word valid) {
  Param p{Kind::kNonNull};
  p.valid = valid;
  return p;
}
// A live sync element, free or holding one hold of the given kind (as a caller that is about to
// release or convert it).
enum class SyncHold : uint8_t { kFree, kShared, kExclusive };
inline Param SyncElement(SyncHold hold = SyncHold::kFree) {
  Param p{Kind::kSyncElement};
  p.valid = static_cast<Word>(hold);
  return p;
}
// A kernel handle parameter whose valid value is a fixed one (INVALID_HANDLE_VALUE for a section
// in the paging file, the process's pseudo handle...).
inline Param Handle(Kind kind, Word valid = 0) {
  Param p{kind};
  p.valid = valid;
  return p;
}

// Routines the rows hand to the library as valid values: keys and elements are small integers.
int32_t QEL_CALLBACK AvlCompare(AvlTree *tree, const void *key, const void *element);
int32_t QEL_CALLBACK DictionaryCompare(const void *first, const void *second, void *context);
int32_t QEL_CALLBACK SetCompare(const void *key, const void *element);
void *QEL_CALLBACK SetDuplicate(const void *key);
void QEL_CALLBACK SetRelease(void *element);
void QEL_CALLBACK SetCopy(void *destination, const void *source);
DWORD WINAPI ThreadReturnsSeven(void *parameter);

// ---- the child's side (badinput_kinds.cpp)

// One case: which parameter, which bad value, and what must come of it.
struct Case {
  int param;  // -1: the call with every argument valid
  C id;
  Word detail;  // a garbage word, a refused character, a size, a fixture's index...
  std::string label;
  Outcome outcome;
  Err err;
};

std::vector<Case> CasesOf(const Row &row);

// Everything one case made (valid arguments, scratch memory) and what to check after the call.
class CaseScope {
 public:
  CaseScope() = default;
  CaseScope(const CaseScope &) = delete;
  CaseScope &operator=(const CaseScope &) = delete;
  ~CaseScope();

  void OnRelease(std::function<void()> release, int param = -1);
  // Checked after a refused call: the valid argument given beside the bad one is unchanged.
  // library_only: only when the library itself refused (the system may write an output it fails).
  void OnRefusal(std::function<std::string()> check, bool library_only = false);
  void MarkConsumed(int param) { consumed_param_ = param; }
  std::vector<std::string> CheckRefusal(bool library_refused) const;
  void *Scratch(size_t bytes);

 private:
  struct Releaser {
    std::function<void()> release;
    int param;
  };
  struct Checker {
    std::function<std::string()> check;
    bool library_only;
  };
  std::vector<Releaser> releasers_;
  std::vector<Checker> checkers_;
  std::vector<std::vector<char>> scratch_;
  int consumed_param_ = -1;
};

// The child's live objects and special pages, made once per child.
class World {
 public:
  explicit World(const Row &row);
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // The valid argument of a parameter, and the bad one of a case.
  Word ValidArgument(const Row &row, const Word *args, int param, CaseScope &scope);
  Word BadArgument(const Row &row, const Case &c, const Word *args, CaseScope &scope);
  // Every live object still holds its content and works; the messages of those that do not.
  std::vector<std::string> CheckLiveObjects();
  // Re-arms the guard page; false when a case had set it off.
  bool RearmGuard();
  void ReleaseResult(const Row &row, Word result, const Word *args);

  struct Impl;

 private:
  Impl *impl_;
};

}  // namespace qelbad
