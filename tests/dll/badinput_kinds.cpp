// Bad input over every export: the cases of each parameter kind, with what each must come to.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "badinput.h"

namespace qelbad {

// ---- valid routines

int32_t QEL_CALLBACK AvlCompare(AvlTree *, const void *key, const void *element) {
  // Keys and elements here are small numbers passed in pointer form, so they are compared as
  // unsigned integers. Key 2 against element 4 gives -1. Comparing instead of subtracting keeps
  // the sign right for values far apart, such as 1 and 0xFFFFFFFF, whose difference does not fit
  // in an int32_t.
  const auto a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : (a > b ? 1 : 0);
}
// The context argument is ignored, and a null tree may be passed on because AvlCompare never looks
// at its first parameter. Both containers therefore order their keys the same way.
int32_t QEL_CALLBACK DictionaryCompare(const void *first, const void *second, void *) {
  return AvlCompare(nullptr, first, second);
}
int32_t QEL_CALLBACK SetCompare(const void *key, const void *element) {
  return AvlCompare(nullptr, key, element);
}
// Returns the key itself and allocates nothing, so SetRelease must stay empty. If one of the two
// starts to own memory, the other has to change with it.
void *QEL_CALLBACK SetDuplicate(const void *key) { return const_cast<void *>(key); }
void QEL_CALLBACK SetRelease(void *) {}
// The set hands the caller's buffer through untouched; this copy routine only writes a word.
void QEL_CALLBACK SetCopy(void *destination, const void *source) {
  // The address of the parameter is taken, so the pointer value is stored and the memory it points
  // to is never read. The destination must hold sizeof(void *) bytes, 4 in a 32-bit build.
  std::memcpy(destination, &source, sizeof source);
}
// Ends at once with a code that is neither 0 nor STILL_ACTIVE (259), so a finished thread can be
// told from a running one.
DWORD WINAPI ThreadReturnsSeven(void *) { return 7; }

namespace {

// ---- kinds

struct KindInfo {
  Kind kind;
  const char *label;
  // False for the kinds passed as plain numbers: value, flags, selector, size, staging number and
  // unread word. KindIsPointer hands this on unchanged.
  bool pointer;
};

// Info searches this table by kind, so the order is free except for the first entry, which also
// answers for a kind that has no entry. A new Kind needs a line here, or it is labelled "value"
// and treated as no pointer.
constexpr KindInfo kKinds[] = {
    {Kind::kAny, "value", false},
    {Kind::kFlags, "flags", false},
    {Kind::kSelector, "selector", false},
    {Kind::kSize, "size", false},
    {Kind::kStagingNumber, "staging number", false},
    {Kind::kString, "string", true},
    {Kind::kWideString, "wide string", true},
    {Kind::kHeapName, "heap name", true},
    {Kind::kObjectName, "object name", true},
    {Kind::kWideObjectName, "wide object name", true},
    {Kind::kFileName, "file name", true},
    {Kind::kWideFileName, "wide file name", true},
    {Kind::kWideFilePath, "wide full path", true},
    {Kind::kSyncName, "sync element name", true},
    {Kind::kWideSyncName, "wide sync element name", true},
    {Kind::kBlockName, "block name", true},
    {Kind::kBytesIn, "buffer read", true},
    {Kind::kBytesOut, "buffer written", true},
    {Kind::kOut, "out variable", true},
    {Kind::kInOut, "in-out variable", true},
    {Kind::kLockSlot, "lock slot", true},
    {Kind::kBlockVariable, "block variable", true},
    {Kind::kSyncSlot, "sync element variable", true},
    {Kind::kRoutine, "routine", true},
    {Kind::kSecurity, "security attributes", true},
    {Kind::kHandleArray, "handle array", true},
    {Kind::kSidArray, "SID array", true},
    {Kind::kPrivilegeArray, "privilege array", true},
    {Kind::kAvlOptions, "AVL find options", true},
    {Kind::kDictionaryFilter, "dictionary filter", true},
    {Kind::kNonNull, "opaque pointer", true},
    {Kind::kHeapBlock, "heap block", true},
    {Kind::kVirtualBlock, "virtual block", true},
    {Kind::kView, "view address", true},
    {Kind::kLock, "lock handle", true},
    {Kind::kListHead, "list head", true},
    {Kind::kListEntry, "list entry", true},
    {Kind::kLinkedEntry, "linked list entry", true},
    {Kind::kTreeNode, "tree node", true},
    {Kind::kAvlTree, "AVL tree", true},
    {Kind::kAvlEnum, "AVL enumeration", true},
    {Kind::kDictionary, "dictionary", true},
    {Kind::kDictionaryFind, "dictionary find", true},
    {Kind::kSortedSet, "sorted set", true},
    {Kind::kSharedHeap, "shared heap handle", true},
    {Kind::kSyncElement, "sync element", true},
    {Kind::kMutex, "mutex", true},
    {Kind::kEvent, "event", true},
    {Kind::kSemaphore, "semaphore", true},
    {Kind::kMapping, "file mapping", true},
    {Kind::kFile, "file handle", true},
    {Kind::kThread, "thread", true},
    {Kind::kToken, "token", true},
    {Kind::kProcess, "process", true},
    {Kind::kWaitable, "waitable handle", true},
    {Kind::kAnyKernel, "kernel handle", true},
    {Kind::kSearch, "search handle", true},
    {Kind::kModule, "module", true},
    {Kind::kUnread, "unread word", false},
};

// The reference points into the static table, so callers may keep it, and the label in it, for the
// whole run.
const KindInfo &Info(Kind kind) {
  for (const KindInfo &info : kKinds) {
    if (info.kind == kind) return info;
  }
  return kKinds[0];
}

// Consulted by ErrOf for the empty name alone. Block names and sync element names are not listed
// because ErrOf settles them through branches of their own.
bool IsNarrowName(Kind k) { return k == Kind::kObjectName || k == Kind::kFileName; }
// Search handles and modules are left out: they are addresses in the process, and ErrOf treats
// each of them separately. The kinds listed here are the ones that reach the default branch of
// KindCasesOf.
bool IsKernel(Kind k) {
  return k == Kind::kMutex || k == Kind::kEvent || k == Kind::kSemaphore || k == Kind::kMapping ||
         k == Kind::kFile || k == Kind::kThread || k == Kind::kToken || k == Kind::kProcess ||
         k == Kind::kWaitable || k == Kind::kAnyKernel;
}
// The two general kinds accept handles of several types, so "a handle of the wrong type" has no
// meaning for them and KernelHandleCases leaves that case out.
bool IsTypedKernel(Kind k) { return IsKernel(k) && k != Kind::kWaitable && k != Kind::kAnyKernel; }

// Longest name each family takes, and the characters it refuses.
struct NameRules {
  // Counted in characters without the terminator. This length becomes the kLongest case and one
  // more becomes kTooLong, so 63 for a heap name yields names of 63 and 64 characters.
  size_t longest;
  // Each character in the string becomes a case of its own; an empty string produces none.
  std::string refused;
};

// Gives 7 printable characters and the 31 control characters from 1 to 31, so a file name
// parameter gets 38 refused-character cases. Slash and backslash are missing because they separate
// path components. Zero is missing because it would end the name instead of being part of it.
std::string FileRefusedCharacters() {
  std::string refused = "<>:\"|?*";
  for (char c = 1; c < 32; ++c) refused += c;
  return refused;
}

// Meant for the name kinds only: the default answers with the file name rules for whatever else it
// is given, without complaint.
NameRules RulesOf(Kind kind) {
  switch (kind) {
    case Kind::kHeapName: return {63, "\\"};
    case Kind::kObjectName:
    case Kind::kWideObjectName: return {32767, "\\"};
    // 1 to 39 UTF-16 units; the element's kernel objects take the name after a namespace prefix.
    case Kind::kSyncName:
    case Kind::kWideSyncName: return {39, "\\"};
    // The block name proper, after the last backslash: a backslash only moves where it begins.
    case Kind::kBlockName: return {99, ""};
    // The whole path, in characters; the refused characters go into its last component.
    case Kind::kWideFilePath: return {32766, FileRefusedCharacters()};
    default: return {32767, FileRefusedCharacters()};
  }
}

// Indexed by the numeric value of Fixture, so the order must follow that enumeration. A fixture
// added there without a label here would make KindCasesOf read the wrong label or run past the
// array.
constexpr const char *kFixtureLabels[] = {"AVL tree",   "AVL enumeration",    "dictionary",
                                          "dictionary find", "sorted set", "shared heap handle",
                                          "sync element"};

// No list holds the fixture of its own kind, since that one would be a valid argument.
// Enumerations are also given the container type they walk, and the reverse: a find handle gets a
// live dictionary, a dictionary gets a live find. These are the closest mix-ups between records.
std::vector<Fixture> ForeignFixtures(Kind kind) {
  switch (kind) {
    case Kind::kAvlTree:
      return {Fixture::kSet, Fixture::kDictionary, Fixture::kHeap, Fixture::kTreeEnum,
              Fixture::kSyncElement};
    case Kind::kAvlEnum:
      return {Fixture::kTree, Fixture::kDictionaryFind, Fixture::kSet, Fixture::kSyncElement};
    case Kind::kDictionary:
      return {Fixture::kTree, Fixture::kSet, Fixture::kHeap, Fixture::kDictionaryFind,
              Fixture::kSyncElement};
    case Kind::kDictionaryFind:
      return {Fixture::kDictionary, Fixture::kTreeEnum, Fixture::kSet, Fixture::kSyncElement};
    case Kind::kSortedSet:
      return {Fixture::kTree, Fixture::kDictionary, Fixture::kHeap, Fixture::kSyncElement};
    case Kind::kSharedHeap:
      return {Fixture::kSet, Fixture::kTree, Fixture::kDictionary, Fixture::kSyncElement};
    case Kind::kSyncElement:
      return {Fixture::kTree, Fixture::kDictionary, Fixture::kSet, Fixture::kHeap};
    // Kinds outside the container, heap and sync families have no foreign records, so an empty
    // list simply adds no cases.
    default: return {};
  }
}

// The cast makes the argument match %llX whatever the width of Word. The longest result, "0x" with
// 16 digits and the terminator, takes 19 of the 24 bytes.
std::string Hex(Word w) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(w));
  return text;
}

// Characters 32 to 126 are shown in quotes and the rest as hex, so 1 reads 0x01 in a report
// instead of putting a control character there. The unsigned cast stops a negative char from being
// widened to eight hex digits.
std::string CharLabel(char c) {
  if (c >= 32 && c < 127) return std::string("'") + c + "'";
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned char>(c));
  return text;
}

// ---- cases

struct KindCase {
  C id;
  // Read according to the id: the word itself for sizes and garbage, a length for kLongest and
  // kTooLong, a character code for kRefusedChar, a fixture number for kOtherFamily, and a variant
  // number for kBadContent. Elsewhere it is 0.
  Word detail;
  std::string label;
};

// NULL, unmapped, no-access and guard pages apply to any address. The flags add the two cases that
// depend on use: read_only for memory the call writes, straddle for data longer than the 2
// readable bytes.
std::vector<KindCase> MemoryCases(bool read_only, bool straddle) {
  std::vector<KindCase> cases = {{C::kNull, 0, "NULL"},
                                 {C::kUnmapped, 0, "unmapped memory"},
                                 {C::kNoAccess, 0, "a no-access page"},
                                 {C::kGuard, 0, "a guard page"}};
  if (read_only) cases.push_back({C::kReadOnly, 0, "a read-only page"});
  if (straddle) cases.push_back({C::kStraddle, 0, "2 bytes before a no-access page"});
  return cases;
}

// The second list is taken by value, so a temporary can be passed straight in, and appending a
// list to itself would still work.
void Append(std::vector<KindCase> &to, std::vector<KindCase> more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::vector<KindCase> GarbageWords(std::initializer_list<Word> words) {
  std::vector<KindCase> cases;
  for (Word w : words) cases.push_back({C::kGarbage, w, "garbage word " + Hex(w)});
  return cases;
}

std::vector<KindCase> KernelHandleCases(Kind kind) {
  std::vector<KindCase> cases = {{C::kNull, 0, "NULL"},
                                 {C::kInvalidHandleValue, 0, "INVALID_HANDLE_VALUE"},
                                 {C::kClosedHandle, 0, "a closed handle"},
                                 {C::kRecordAsHandle, 0, "a sorted set's address"}};
  // Needs a kind that names one exact object type; see IsTypedKernel.
  if (IsTypedKernel(kind)) cases.push_back({C::kOtherType, 0, "a live handle of another type"});
  Append(cases, GarbageWords({0xDEADBEEF, 0x12345678}));
  return cases;
}

// Lists bad or borderline values only; the valid call is added once per row by CasesOf. Branches
// that start with MemoryCases assign the list, replacing what it held, so extra cases must be
// pushed after that assignment.
std::vector<KindCase> KindCasesOf(const Param &p) {
  std::vector<KindCase> cases;
  const Kind k = p.kind;
  switch (k) {
    case Kind::kAny:
    case Kind::kLock: break;  // a lock handle is not tested by contract
    case Kind::kUnread: Append(cases, GarbageWords({0, 0xDEADBEEF, 0xFFFFFFFF})); break;
    case Kind::kFlags: Append(cases, GarbageWords({0xFFFFFFFF, 0xDEADBEEF, 0x7FFFFFFF})); break;
    case Kind::kSelector: Append(cases, GarbageWords({0xFFFFFFFF, 0xDEADBEEF, 0x7FFFFFFF})); break;
    case Kind::kStagingNumber:
      // 100 is the first number above the slots; -1 is seen as unsigned.
      Append(cases, GarbageWords({100, 0xFFFFFFFF, 0x7FFFFFFF, 0xDEADBEEF}));
      cases.push_back({C::kFreed, 0, "an invalidated number"});
      break;
    case Kind::kSize:
      // These four sizes stand in the same order as the four letters of Param::sizes, which
      // OutcomeOf indexes. Changing, adding or reordering one means changing the index there and
      // the letters in the rows.
      for (Word size : {Word{0}, Word{1}, Word{0x7FFFFFFF}, Word{0xFFFFFFFF}}) {
        cases.push_back({C::kSize, size, "size " + Hex(size)});
      }
      break;
    case Kind::kString:
    case Kind::kWideString:
      // A string has no fixed length to straddle a page with, so the unterminated case plays that
      // part: the scan for the terminator runs into the no-access page.
      cases = MemoryCases(false, false);
      cases.push_back({C::kUnterminated, 0, "unterminated before a no-access page"});
      cases.push_back({C::kEmpty, 0, "empty"});
      cases.push_back({C::kOneChar, 0, "one character"});
      break;
    case Kind::kHeapName:
    case Kind::kObjectName:
    case Kind::kWideObjectName:
    case Kind::kFileName:
    case Kind::kWideFileName:
    case Kind::kWideFilePath:
    case Kind::kSyncName:
    case Kind::kWideSyncName:
    case Kind::kBlockName: {
      const NameRules rules = RulesOf(k);
      cases = MemoryCases(false, false);
      cases.push_back({C::kUnterminated, 0, "unterminated before a no-access page"});
      cases.push_back({C::kEmpty, 0, "empty"});
      cases.push_back({C::kOneChar, 0, "one character"});
      // The longest name ends right at a no-access page, so reading even one character past the
      // terminator faults. For a sync element name the pair is 39 and 40 characters.
      cases.push_back({C::kLongest, rules.longest,
                       std::to_string(rules.longest) + " characters, ending at a no-access page"});
      cases.push_back(
          {C::kTooLong, rules.longest + 1, std::to_string(rules.longest + 1) + " characters"});
      // Going through uint8_t keeps a character above 127 from becoming a huge sign-extended word
      // in the detail.
      for (char c : rules.refused)
        cases.push_back({C::kRefusedChar, Word(uint8_t(c)), "holding " + CharLabel(c)});
      break;
    }
    case Kind::kBytesIn:
    case Kind::kPrivilegeArray: cases = MemoryCases(false, true); break;
    case Kind::kBytesOut:
    case Kind::kOut:
    case Kind::kInOut:
    case Kind::kLockSlot:
    case Kind::kBlockVariable: cases = MemoryCases(true, true); break;
    case Kind::kSyncSlot:
      cases = MemoryCases(true, true);
      // The variable itself is readable and writable here; only the handle stored in it is bad.
      // The detail from 0 to 3 selects what is stored.
      cases.push_back({C::kBadContent, 0, "holding a destroyed element"});
      cases.push_back({C::kBadContent, 1, "holding NULL"});
      cases.push_back({C::kBadContent, 2, "holding garbage 0xDEADBEEF"});
      cases.push_back({C::kBadContent, 3, "holding a sorted set's address"});
      break;
    case Kind::kRoutine:
      cases = MemoryCases(false, false);
      cases.push_back({C::kDataAsCode, 0, "a sorted set's address (data, not code)"});
      Append(cases, GarbageWords({0xDEADBEEF}));
      break;
    case Kind::kSecurity:
      cases = MemoryCases(false, true);
      // The outer structure is readable and the pointer inside it is not, which a check of the
      // outer bytes alone would miss. SID arrays reuse the same id, and ErrOf tells the two apart
      // by kind.
      cases.push_back({C::kDanglingDescriptor, 0, "a descriptor pointer to unmapped memory"});
      break;
    case Kind::kHandleArray:
      cases = MemoryCases(false, true);
      cases.push_back({C::kArrayWithClosed, 0, "holding a closed handle"});
      cases.push_back({C::kArrayWithGarbage, 0, "holding a garbage handle"});
      break;
    case Kind::kSidArray:
      cases = MemoryCases(false, true);
      cases.push_back({C::kDanglingDescriptor, 0, "an entry whose SID is unmapped"});
      break;
    case Kind::kAvlOptions:
      cases = MemoryCases(false, true);
      cases.push_back({C::kBadContent, 0, "size field 0"});
      cases.push_back({C::kBadContent, 1, "version field 2"});
      cases.push_back({C::kDataAsCode, 0, "a filter routine that is data"});
      break;
    case Kind::kDictionaryFilter:
      cases = MemoryCases(false, true);
      cases.push_back({C::kDataAsCode, 0, "a filter routine that is data"});
      break;
    case Kind::kNonNull:
    // NULL is the only case, since other values of these kinds are judged by code outside the
    // call.
    case Kind::kHeapBlock: cases.push_back({C::kNull, 0, "NULL"}); break;
    case Kind::kVirtualBlock:
    case Kind::kView:
      cases = MemoryCases(false, false);
      cases.push_back({C::kFreed, 0, "released"});
      cases.push_back({C::kRecordAsHandle, 0, "a heap block (a sorted set)"});
      Append(cases, GarbageWords({0xDEADBEEF}));
      break;
    case Kind::kListHead:
    case Kind::kListEntry:
    case Kind::kLinkedEntry:
    case Kind::kTreeNode:
      cases = MemoryCases(true, true);
      cases.push_back({C::kMisaligned, 0, "misaligned into a live one"});
      cases.push_back(
          {C::kBadContent, 0, k == Kind::kTreeNode ? "its parent unmapped" : "its links unmapped"});
      Append(cases, GarbageWords({0xDEADBEEF}));
      break;
    case Kind::kAvlTree:
    case Kind::kAvlEnum:
    case Kind::kDictionary:
    case Kind::kDictionaryFind:
    case Kind::kSortedSet:
    case Kind::kSharedHeap:
    case Kind::kSyncElement: {
      cases = MemoryCases(true, true);
      cases.push_back({C::kMisaligned, 0, "misaligned into a live one"});
      cases.push_back({C::kFreed, 0, "freed"});
      // Each fixture is a live, readable record, so a memory check passes and only a check of the
      // record's own type can refuse it.
      for (Fixture f : ForeignFixtures(k)) {
        cases.push_back({C::kOtherFamily, static_cast<Word>(f),
                         std::string("a live ") + kFixtureLabels[static_cast<int>(f)]});
      }
      Append(cases, GarbageWords({1, 0xDEADBEEF, 0xFFFFFFFF}));
      break;
    }
    case Kind::kSearch:
      cases = MemoryCases(false, false);
      cases.push_back({C::kInvalidHandleValue, 0, "INVALID_HANDLE_VALUE"});
      cases.push_back({C::kFreed, 0, "closed"});
      cases.push_back({C::kClosedHandle, 0, "a closed kernel handle"});
      cases.push_back({C::kRecordAsHandle, 0, "a sorted set's address"});
      Append(cases, GarbageWords({0xDEADBEEF}));
      break;
    case Kind::kModule:
      // NULL is left out because, as a module, it means the executable of the calling process.
      cases = {{C::kInvalidHandleValue, 0, "INVALID_HANDLE_VALUE"},
               {C::kUnmapped, 0, "unmapped memory"},
               {C::kClosedHandle, 0, "a closed kernel handle"},
               {C::kRecordAsHandle, 0, "a sorted set's address"}};
      Append(cases, GarbageWords({0xDEADBEEF}));
      break;
    default: cases = KernelHandleCases(k); break;
  }
  return cases;
}

// The row's own exceptions come first, then the rules by case id. A case that matches no rule must
// fail, so new ids are strict until they are relaxed here or in a row.
Outcome OutcomeOf(const Param &p, const KindCase &kc) {
  if ((p.either & Bit(kc.id)) != 0) return Outcome::kEither;
  switch (kc.id) {
    case C::kSize: {
      // Translates the size back into its position among the four letters. With "fsff", size 0
      // takes the f at index 0 and must fail, size 1 takes the s at index 1 and must succeed, and
      // the last two must fail.
      const int index = kc.detail == 0 ? 0 : kc.detail == 1 ? 1 : kc.detail == 0x7FFFFFFF ? 2 : 3;
      // Without a letter string every size may end either way; letters other than f and s mean the
      // same.
      const char o = p.sizes != nullptr ? p.sizes[index] : 'e';
      return o == 'f' ? Outcome::kFails : o == 's' ? Outcome::kSucceeds : Outcome::kEither;
    }
    // Such a name is well formed, but its form does not say whether the call behind it can
    // succeed.
    case C::kOneChar:
    case C::kLongest: return Outcome::kEither;
    case C::kEmpty:
      if (p.kind == Kind::kString || p.kind == Kind::kWideString) return Outcome::kSucceeds;
      // An empty block name proper is a name like any other (its sections are "_CTRL", "_1").
      return p.kind == Kind::kBlockName ? Outcome::kEither : Outcome::kFails;
    // A garbage flag word may happen to hold a combination the system accepts, while a garbage
    // selector or handle must be refused.
    case C::kGarbage: return p.kind == Kind::kFlags ? Outcome::kEither : Outcome::kFails;
    default: return Outcome::kFails;
  }
}

// The order of the tests matters: the family first, then an error fixed by the row, then kinds
// with one answer for every case, and last the case itself. Moving a later test up would override
// the more specific ones.
Err ErrOf(Family family, const Param &p, const KindCase &kc) {
  // Other families do not promise a last error, so their cases are judged without one.
  if (family != Family::kWin32) return Err::kUnchecked;
  // An error set on the parameter covers all its cases, even where the kind has a rule of its own.
  if (p.err_set) return p.err;
  if (p.kind == Kind::kSearch || p.kind == Kind::kSyncElement) return Err::kHandle;
  // The administration answers every name it cannot take with ERROR_INVALID_NAME.
  if (p.kind == Kind::kBlockName) return Err::kName;
  const bool sync_name = p.kind == Kind::kSyncName || p.kind == Kind::kWideSyncName;
  // Handles and addresses go to the system, which says what is wrong with them.
  const bool system_value = IsKernel(p.kind) || p.kind == Kind::kModule ||
                            p.kind == Kind::kVirtualBlock || p.kind == Kind::kView;
  switch (kc.id) {
    // The row's null_err is not looked at for handles, modules, virtual blocks and views: their
    // NULL goes to the system.
    case C::kNull: return system_value ? Err::kSystem : p.null_err;
    case C::kUnmapped:
    case C::kNoAccess:
    case C::kGuard:
    case C::kReadOnly:
    case C::kStraddle:
    case C::kUnterminated:
    case C::kMisaligned:
    // A no-access page given as an out variable expects kParameter, while the same page given as a
    // view address expects kSystem.
    case C::kDataAsCode: return system_value ? Err::kSystem : Err::kParameter;
    // The system takes a security descriptor apart itself, safely; the SIDs of the token calls are
    // measured in the caller's process.
    case C::kDanglingDescriptor: return p.kind == Kind::kSecurity ? Err::kSystem : Err::kParameter;
    // A sync element variable that holds no live element.
    case C::kBadContent:
      return IsLink(p.kind) ? Err::kParameter : p.kind == Kind::kSyncSlot ? Err::kHandle : Err::kSystem;
    case C::kGarbage:
      return IsLink(p.kind) || p.kind == Kind::kStagingNumber ? Err::kParameter : Err::kSystem;
    // An invalidated staging number is still in range, so it is reported as not found; a garbage
    // one is out of range and reported as a bad parameter.
    case C::kFreed: return p.kind == Kind::kStagingNumber ? Err::kNotFound : Err::kSystem;
    case C::kEmpty: return IsNarrowName(p.kind) || sync_name ? Err::kName : Err::kSystem;
    case C::kTooLong: return sync_name ? Err::kName : Err::kTooLong;
    default: return Err::kSystem;
  }
}

}  // namespace

bool KindIsPointer(Kind kind) { return Info(kind).pointer; }
const char *KindLabel(Kind kind) { return Info(kind).label; }

// Each case after the first spoils exactly one argument, so a wrong result points to that
// argument. The cases follow the parameter order, and the row must outlive nothing here, as the
// texts are built as new strings.
std::vector<Case> CasesOf(const Row &row) {
  std::vector<Case> cases;
  // Index -1 means that no argument is replaced. The expected outcome comes from the row, because
  // some exports cannot promise success even with valid arguments.
  cases.push_back({-1, C::kValid, 0, "every argument valid", row.baseline, Err::kUnchecked});
  for (size_t i = 0; i < row.params.size(); ++i) {
    const Param &p = row.params[i];
    for (const KindCase &kc : KindCasesOf(p)) {
      // The stored index counts from 0 and the text from 1. The second size of Qcalloc gives index
      // 1 and "argument 2 (size): size 0x0".
      cases.push_back({static_cast<int>(i), kc.id, kc.detail,
                       "argument " + std::to_string(i + 1) + " (" + KindLabel(p.kind) + "): " + kc.label,
                       OutcomeOf(p, kc), ErrOf(row.family, p, kc)});
    }
  }
  return cases;
}

// ---- one case's scope

CaseScope::~CaseScope() {
  // Runs backwards, so something made from an earlier resource goes before the resource it depends
  // on. Release functions must not throw: an exception leaving a destructor ends the process.
  for (auto it = releasers_.rbegin(); it != releasers_.rend(); ++it) {
    // The call has already taken this argument over, and releasing it again would free it twice.
    // Releasers registered with a negative index belong to no argument and are never skipped.
    if (it->param >= 0 && it->param == consumed_param_) continue;
    it->release();
  }
}

void CaseScope::OnRelease(std::function<void()> release, int param) {
  releasers_.push_back({std::move(release), param});
}

void CaseScope::OnRefusal(std::function<std::string()> check, bool library_only) {
  checkers_.push_back({std::move(check), library_only});
}

// An empty string from a checker means that nothing was disturbed. The library_only checks are
// left out when the system made the refusal, since they hold only if the library stopped the call
// before passing it on.
std::vector<std::string> CaseScope::CheckRefusal(bool library_refused) const {
  std::vector<std::string> problems;
  for (const Checker &checker : checkers_) {
    if (checker.library_only && !library_refused) continue;
    std::string problem = checker.check();
    if (!problem.empty()) problems.push_back(problem);
  }
  return problems;
}

void *CaseScope::Scratch(size_t bytes) {
  // The 16 extra bytes leave room for the alignment step, which skips at most 15. The memory is
  // zeroed and belongs to the scope; it is still there while the destructor's releasers run,
  // because members are destroyed after that loop.
  scratch_.emplace_back(bytes + 16, '\0');
  // Aligned for any record the library reads.
  auto address = reinterpret_cast<uintptr_t>(scratch_.back().data());
  // Rounds up to a multiple of 16: 0x1008 becomes 0x1010, and 0x1000 stays as it is.
  return reinterpret_cast<void *>((address + 15) & ~uintptr_t{15});
}

}  // namespace qelbad
