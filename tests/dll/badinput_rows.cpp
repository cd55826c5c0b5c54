// Bad input over every export: one row per export of qelalloc.def.
//
// A row names the export (the macro takes its address, so the declaration and the row agree), the
// way its family reports failure, the failure value, and one kind per parameter. Kinds bring their
// own cases (badinput_kinds.cpp); a parameter can mark cases that are valid there (Either, Optional)
// or give them a failure value of their own (FailsWith).
//
// Adding a family: give its handles a Kind (with its cases, a valid value made fresh per case, and a
// live fixture that the other families' handle parameters are given as a foreign handle), then one
// row per export here. An export of the .def without a row fails the harness.
#include <windows.h>

#include "badinput.h"

namespace qelbad {
namespace {

// Shared target of the four 32-bit interlocked rows. It needs static storage because the table
// keeps its address for the whole run. Its value carries over from one call to the next, which is
// harmless as long as those rows declare that they cannot fail and expect no particular result.
int32_t g_interlocked32 = 0;
// Kept apart from the 32-bit variable because the exchange writes 8 bytes. The row stores
// 0x100000002, which has 1 in the high half and 2 in the low half, so both halves are in use.
int64_t g_interlocked64 = 0;

// For these rows ErrOf leaves the last error unchecked, so the returned value is the whole report.
// It therefore also suits exports that report by status code, and those where only some failures
// set a last error, such as QcallocX.
constexpr Family kSilent = Family::kSilent;
// The one family for which ErrOf predicts a last error. Moving a row here from kSilent makes each
// of its bad cases compare that error too, unless the parameter says kUnchecked.
constexpr Family kWin32 = Family::kWin32;
// Used by the two rename rows, which return -1 on failure, written as 0xFFFFFFFF. ErrOf treats the
// family like kSilent, so no last error is expected from them.
constexpr Family kErrno = Family::kErrno;
constexpr uint32_t kInvalidParameter = static_cast<uint32_t>(StatusInvalidParameter);
// The 32-bit pattern of INVALID_HANDLE_VALUE. It serves as a valid argument in two places: as the
// file of a mapping backed by the paging file, and as the pseudo-handle by which a process refers
// to itself in QOpenProcessToken.
constexpr Word kInvalidHandle = 0xFFFFFFFF;

// Notes that several rows share.
constexpr char kPassThrough[] =
    "the system validates its handles; pointers it would read or write are refused by the library "
    "first (ERROR_INVALID_PARAMETER)";
// The enter and leave rows use the kind kLock, for which KindCasesOf makes no bad cases, so they
// run with the valid argument alone. The note tells the reader of a report that this gap is
// intended.
constexpr char kNotTested[] =
    "not tested by contract: a single system call with no added work on every container operation";
// Matches the kind kHeapBlock, whose single bad case is NULL. Adding a garbage or freed block
// there would hand the runtime heap a pointer it never gave out, with no defined result to expect.
constexpr char kRuntimeHeap[] =
    "a block the runtime heap did not hand out is the runtime's to judge: only NULL applies";

// Builds the whole table in one go. The parameters that many exports share are made first as
// constants and then named in the rows, so a change to one of them reaches each row that uses it.
// Rows keep addresses of functions, of the interlocked variables and of the note texts, all of
// which live as long as the program. Locals of this function must not be referred to by address,
// because they are gone when the table is used.
std::vector<Row> BuildRows() {
  using K = Kind;
  // For the exports that open a named object. The true asks for a name that already exists, and
  // the kind says which type of object must stand behind it, because opening an event by the name
  // of a mutex would fail even with every argument valid. It is a lambda because the type differs
  // from row to row.
  const auto Object = [](K kind) { return Name(K::kWideObjectName, true, kind); };
  // The same for the exports that take narrow names. The kind of the name also changes the
  // expected error: ErrOf answers an empty narrow object name with kName and an empty wide one
  // with kSystem.
  const auto NarrowObject = [](K kind) { return Name(K::kObjectName, true, kind); };
  // For the exports that create an object. The name must not be in use beforehand, and NULL is
  // accepted because it makes an unnamed object. It is const, so the Either call on it for the
  // mapping name cannot change it, and the semaphore, event and mutex rows still refuse an empty
  // name.
  const auto NewObject = Optional(Name(K::kWideObjectName, false));
  // An empty mapping name asks for an unnamed section; NULL for a file is the paging file as well.
  const auto NewMapping = NewObject.Either(Bit(C::kEmpty));
  // INVALID_HANDLE_VALUE is the valid argument here, so the case that tries it as a bad value has
  // to be released from failing. The other bad handles, such as a closed one or one of another
  // type, must still be refused.
  const auto PagingFile =
      Handle(K::kFile, kInvalidHandle).Either(Bit(C::kInvalidHandleValue) | Bit(C::kNull));
  // Also used for the narrow file mapping, without the exception that NewMapping makes. An empty
  // narrow name must therefore fail in QCreateFileMapping, while TCreateFileMapping may accept an
  // empty wide one.
  const auto NewNarrowObject = Optional(Name(K::kObjectName, false));
  // NULL asks for default security and is valid. The remaining cases still have to fail: bad
  // memory, a structure cut off after 2 bytes, and a readable structure whose descriptor pointer
  // leads to unmapped memory.
  const auto Security = Optional(P(K::kSecurity));
  // For results a caller may decline, such as the previous count of a semaphore, the id of a new
  // thread or the high half of a file size. NULL is accepted there, but a pointer that is given
  // must be writable, so the read-only page still has to be refused.
  const auto OptOut = Optional(P(K::kOut));
  // Used wherever the call needs a file to work on: opening, moving, copying, deleting, renaming
  // and searching. QFindFirstFile loosens it with the kRefusedChar bit. That bit stands for the
  // case id and not for one character, so all 38 refused characters may then end either way, the
  // control characters as well as the wildcards.
  const auto ExistingFile = Name(K::kWideFileName, true);
  // A target that must not exist yet. Rows that copy with a fail-if-exists flag of TRUE, move or
  // create a directory depend on this: with a leftover target their valid call would fail, and the
  // bad cases would prove nothing.
  const auto NewFile = Name(K::kWideFileName, false);
  // Changes the error expected for NULL to an invalid name. NULL and the empty string then expect
  // the same error in the narrow file exports, since ErrOf already gives kName for an empty narrow
  // file name. The wide file parameters keep the default for NULL.
  const auto NarrowFile = Name(K::kFileName, true).NullErr(Err::kName);
  // Needs the same NULL error as NarrowFile, because one call can take both and has to answer
  // alike for each. In QMoveFile, for instance, a NULL source and a NULL target expect the same
  // last error.
  const auto NewNarrowFile = Name(K::kFileName, false).NullErr(Err::kName);
  // Read access is enough for the two rows that open an existing file, and it leaves the file
  // unchanged. As a flags parameter its garbage words may succeed or fail, because the system
  // decides which access bits it honours.
  const auto FileAccess = Flags(GENERIC_READ);
  // Sharing everything keeps the valid call from failing with a sharing violation when the file is
  // open elsewhere, and lets the file be deleted while a handle is still open.
  const auto ShareAll = Flags(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  // Reads only: a read-only page, and links that point nowhere, are valid for these.
  const auto ReadNode = P(K::kTreeNode).Either(Bit(C::kReadOnly) | Bit(C::kBadContent));
  // The call stores into the node, so a read-only page must still be refused, unlike with
  // ReadNode. Links that point nowhere may be accepted, because these calls can do their work
  // without following the old links. QIsLeftChildBinaryTree and QIsRightChildBinaryTree use
  // neither constant: they have to look into the parent, so an unmapped parent must be refused.
  const auto WriteNode = P(K::kTreeNode).Either(Bit(C::kBadContent));
  // Turns a status into the 32-bit pattern that the result is compared with, so negative codes
  // compare correctly too. It sets the failure value of the whole row; a parameter can replace it
  // for chosen cases. In QSETGetConfig a NULL buffer must come back as StatusBufferTooSmall, while
  // an unmapped one still gives StatusInvalidParameter.
  const auto Status = [](QelStatus s) { return Fails(static_cast<uint32_t>(s)); };

  // Numbers in a row that refer to parameters count from 0. Releases(Release::kOutAvlEnum, 2)
  // means the third argument of QFindFirstAvlTree, and the 3 in Buffer(K::kBytesOut, 3) names the
  // size that belongs to the buffer. Adding or moving a parameter shifts them all. Size letters
  // answer for 0, 1, 0x7FFFFFFF and 0xFFFFFFFF in turn, so "fsff" on QmallocX demands success for
  // 1 alone. Consumes marks an argument that a successful call takes away, so that it is not
  // released a second time; a closing or destroying export needs it.
  std::vector<Row> rows = {
      // ---- frame: memory and utilities
      QEL_ROW(GetAllocVersion, kSilent, Constant(2)),
      QEL_ROW(QDebugLoadImageSymbols, kSilent, Void()),
      QEL_ROW(Qmalloc, kSilent, Fails(0), Size(16, "ssff"), Any(0xDEADBEEF)).Releases(Release::kQfree),
      QEL_ROW(Qcalloc, kSilent, Fails(0), Size(1, "ssff"), Size(16, "ssff"), Any(0xDEADBEEF))
          .Releases(Release::kQfree),
      QEL_ROW(Qrealloc, kSilent, Fails(0), Optional(P(K::kHeapBlock)), Size(16, "esff"))
          .Releases(Release::kQfree)
          .Note(kRuntimeHeap),
      QEL_ROW(Qfree, kSilent, Void(), P(K::kHeapBlock)).Note(kRuntimeHeap),
      QEL_ROW(QSafeFree, kWin32, Void(), P(K::kBlockVariable).NullErr(Err::kUnchecked))
          .Note("the variable's content is a heap block: the runtime's to judge"),
      QEL_ROW(Qstrdup, kWin32, Fails(0), P(K::kString).NullErr(Err::kUnchecked))
          .Releases(Release::kQfree),
      QEL_ROW(Qwcsdup, kWin32, Fails(0), P(K::kWideString).NullErr(Err::kUnchecked))
          .Releases(Release::kQfree),
      QEL_ROW(QmallocX, kWin32, Fails(0), Size(4096, "fsff"), Any(0xDEADBEEF))
          .Releases(Release::kQfreeX),
      // The overflowing product is refused without a last error; the system sets one otherwise.
      QEL_ROW(QcallocX, kSilent, Fails(0), Size(1, "fsff"), Size(4096, "fsff"))
          .Releases(Release::kQfreeX),
      QEL_ROW(QfreeX, kWin32, Fails(0), P(K::kVirtualBlock)).Consumes(0),
      QEL_ROW(qelDebugBreak, kSilent, Breaks()),
      QEL_ROW(qelAssert, kSilent, Breaks()),
      QEL_ROW(GetMsTime, kSilent, NoFailure()),
      QEL_ROW(DiffMsTime, kSilent, NoFailure(), Any(0xFFFFFFFF00000005ull), Any(3)),
      QEL_ROW(Qsplitpath, kWin32, Void(), P(K::kString), Optional(Fixed(K::kBytesOut, 64)),
              Optional(Fixed(K::kBytesOut, 64)), Optional(Fixed(K::kBytesOut, 64)),
              Optional(Fixed(K::kBytesOut, 64)))
          .Note(
              "the runtime's splitting faults on what it cannot read or write: the library refuses it"),
      QEL_ROW(Tsplitpath, kWin32, Void(), P(K::kWideString), Optional(Fixed(K::kBytesOut, 128)),
              Optional(Fixed(K::kBytesOut, 128)), Optional(Fixed(K::kBytesOut, 128)),
              Optional(Fixed(K::kBytesOut, 128)))
          .Note(
              "the runtime's splitting faults on what it cannot read or write: the library refuses it"),
      QEL_ROW(QGetCommandLine, kSilent, NoFailure()),
      QEL_ROW(TGetCommandLine, kSilent, NoFailure()),
      QEL_ROW(QGetCurrentProcessId, kSilent, NoFailure()),
      QEL_ROW(QSetLastError, kSilent, Void(), Any(1234)),
      QEL_ROW(QGetLastError, kSilent, NoFailure()),

      // ---- frame: locks and interlocked operations
      QEL_ROW(QInitializeCriticalSection, kWin32, Void(), P(K::kOut).NullErr(Err::kUnchecked))
          .Releases(Release::kOutLockSlot, 0),
      QEL_ROW(QDeleteCriticalSection, kWin32, Void(), P(K::kLockSlot).NullErr(Err::kUnchecked))
          .Consumes(0)
          .Note("the slot's content is a lock handle: not tested by contract"),
      QEL_ROW(QEnterCriticalSection, kSilent, Void(), P(K::kLock))
          .Releases(Release::kLeaveLock, 0)
          .Note(kNotTested),
      QEL_ROW(QLeaveCriticalSection, kSilent, Void(), P(K::kLock)).Consumes(0).Note(kNotTested),
      QEL_ROW(QInterlockedIncrement, kSilent, NoFailure(), AnyPointer(&g_interlocked32))
          .Note(kNotTested),
      QEL_ROW(QInterlockedDecrement, kSilent, NoFailure(), AnyPointer(&g_interlocked32))
          .Note(kNotTested),
      QEL_ROW(QInterlockedExchange, kSilent, NoFailure(), AnyPointer(&g_interlocked32), Any(5))
          .Note(kNotTested),
      QEL_ROW(QInterlockedCompareExchange, kSilent, NoFailure(), AnyPointer(&g_interlocked32), Any(6),
              Any(5))
          .Note(kNotTested),
      QEL_ROW(QInterlockedExchange64, kSilent, NoFailure(), AnyPointer(&g_interlocked64),
              Any(0x100000002ull))
          .Note("the target is not tested by contract, like the other interlocked operations"),

      // ---- containers: list and binary tree helpers
      QEL_ROW(QInitializeDoubleLinkedList, kWin32, Void(), P(K::kListHead).Either(Bit(C::kBadContent))),
      QEL_ROW(QIsListEmpty, kWin32, Fails(1),
              P(K::kListHead).Either(Bit(C::kReadOnly) | Bit(C::kBadContent))),
      QEL_ROW(QInsertHeadList, kWin32, Void(), P(K::kListHead),
              P(K::kListEntry).Either(Bit(C::kBadContent))),
      QEL_ROW(QInsertTailList, kWin32, Void(), P(K::kListHead),
              P(K::kListEntry).Either(Bit(C::kBadContent))),
      QEL_ROW(QRemoveEntryList, kWin32, Void(), P(K::kLinkedEntry)),
      QEL_ROW(QRemoveHeadList, kWin32, Fails(0), P(K::kListHead)),
      QEL_ROW(QRemoveTailList, kWin32, Fails(0), P(K::kListHead)),
      QEL_ROW(QInitializeBinaryTree, kWin32, Void(), WriteNode),
      QEL_ROW(QIsLeafBinaryTree, kWin32, Fails(0), ReadNode).Baseline(Outcome::kEither),
      QEL_ROW(QIsRootBinaryTree, kWin32, Fails(0), ReadNode),
      QEL_ROW(QIsLeftChildBinaryTree, kWin32, Fails(0), P(K::kTreeNode)).Baseline(Outcome::kEither),
      QEL_ROW(QIsRightChildBinaryTree, kWin32, Fails(0), P(K::kTreeNode)).Baseline(Outcome::kEither),
      QEL_ROW(QGetParentBinaryTree, kWin32, Fails(0), ReadNode),
      QEL_ROW(QGetLeftChildBinaryTree, kWin32, Fails(0), ReadNode),
      QEL_ROW(QGetRightChildBinaryTree, kWin32, Fails(0), ReadNode),
      QEL_ROW(QSetParentBinaryTree, kWin32, Fails(0), WriteNode, Any(0x1000)),
      QEL_ROW(QSetLeftChildBinaryTree, kWin32, Fails(0), WriteNode, Any(0x1000)),
      QEL_ROW(QSetRightChildBinaryTree, kWin32, Fails(0), WriteNode, Any(0x1000)),
      QEL_ROW(QInsertBinaryTree, kWin32, Fails(0), WriteNode, Optional(WriteNode),
              Selector(QEL_TREE_SIDE_LEFT)),

      // ---- containers: AVL tree
      QEL_ROW(QCreateAvlTree, kSilent, Fails(0), Routine(&AvlCompare), Size(4, "ssss"), Any(0))
          .Releases(Release::kAvlTree),
      QEL_ROW(QDestroyAvlTree, kSilent, Fails(0), P(K::kAvlTree)).Consumes(0),
      QEL_ROW(QIsEmptyAvlTree, kSilent, Fails(1), P(K::kAvlTree)),
      QEL_ROW(QLookupAvlTree, kSilent, Fails(0), P(K::kAvlTree), Any(2)),
      QEL_ROW(QInsertAvlTree, kSilent, Fails(0), P(K::kAvlTree), Any(4)),
      QEL_ROW(QRemoveAvlTree, kSilent, Fails(0), P(K::kAvlTree), Any(2)),
      QEL_ROW(QFindFirstAvlTree, kSilent, Fails(0), P(K::kAvlTree), Optional(P(K::kAvlOptions)),
              P(K::kOut), P(K::kOut))
          .Releases(Release::kOutAvlEnum, 2),
      QEL_ROW(QFindNextAvlTree, kSilent, Fails(0), P(K::kAvlEnum), P(K::kOut)),
      QEL_ROW(QFindCloseAvlTree, kSilent, Fails(0), P(K::kAvlEnum)).Consumes(0),
      QEL_ROW(QGetInfoAvlTree, kSilent, Fails(0), P(K::kAvlTree), Selector(QEL_AVL_INFO_STATS),
              Buffer(K::kBytesOut, 3), Size(12, "ffff")),

      // ---- containers: dictionary
      QEL_ROW(QCreateDictionary, kSilent, Status(StatusFailure), Routine(&DictionaryCompare), Any(0),
              P(K::kOut))
          .Releases(Release::kOutDictionary, 2),
      QEL_ROW(QDestroyDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionary))
          .Consumes(0),
      QEL_ROW(QInsertDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionary), Any(2),
              Any(104), P(K::kOut)),
      QEL_ROW(QRemoveDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionary), Any(2),
              P(K::kOut)),
      QEL_ROW(QFindDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionary), Any(2),
              P(K::kOut)),
      QEL_ROW(QIsEmptyDictionary, kSilent, Fails(1), P(K::kDictionary)),
      QEL_ROW(QFindFirstDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionary),
              Optional(P(K::kDictionaryFilter)), P(K::kOut), P(K::kOut), P(K::kOut))
          .Releases(Release::kOutDictionaryFind, 2),
      QEL_ROW(QFindNextDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionaryFind),
              P(K::kOut), P(K::kOut)),
      QEL_ROW(QFindCloseDictionary, kSilent, Status(StatusInvalidParameter), P(K::kDictionaryFind))
          .Consumes(0),

      // ---- containers: sorted set
      QEL_ROW(QSETInitialize, kSilent, Fails(0)).Releases(Release::kSortedSet),
      QEL_ROW(QSETSetConfig, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet),
              Selector(SET_CONFIG_COMPARE).FailsWith(static_cast<uint32_t>(StatusUnknownSetting)),
              Optional(Routine(&SetCompare))),
      QEL_ROW(
          QSETGetConfig, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet),
          Selector(SET_CONFIG_COUNT).FailsWith(static_cast<uint32_t>(StatusUnknownSetting)),
          Buffer(K::kBytesOut, 3).FailsWith(static_cast<uint32_t>(StatusBufferTooSmall), Bit(C::kNull)),
          InOut(4)),
      QEL_ROW(QSETInsert, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), NonNull(5), Any(0)),
      QEL_ROW(QSETInsertUnsafe, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), Any(5),
              Any(0)),
      QEL_ROW(QSETRemove, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), NonNull(2)),
      QEL_ROW(QSETRemoveUnsafe, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), Any(2)),
      QEL_ROW(QSETLookup, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), NonNull(2)),
      QEL_ROW(QSETLookupUnsafe, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), Any(2)),
      QEL_ROW(QSETFree, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet)).Consumes(0),
      QEL_ROW(QSETFreeUnsafe, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet)).Consumes(0),
      QEL_ROW(QSETFindFirst, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), NonNull(0))
          .Note("the buffer goes to the caller's copy routine untouched: only NULL applies"),
      QEL_ROW(QSETFindNext, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet), NonNull(0))
          .Baseline(Outcome::kEither),
      QEL_ROW(QSETFindClose, kSilent, Status(StatusInvalidParameter), P(K::kSortedSet)),

      // ---- shared heap
      QEL_ROW(QSHattach, kSilent, Fails(0), Name(K::kHeapName, true), Any(0))
          .Releases(Release::kSharedHeap),
      QEL_ROW(QSHmalloc, kSilent, Fails(0), Name(K::kHeapName, false), Size(16, "fsff"), Any(0))
          .Releases(Release::kSharedHeap),
      QEL_ROW(QSHmallocfrombuffer, kSilent, Fails(0), Name(K::kHeapName, false), Buffer(K::kBytesIn, 2),
              Size(16, "fsff"), Any(0))
          .Releases(Release::kSharedHeap),
      QEL_ROW(QSHmallocmapfrombuffer, kSilent, Fails(0), Name(K::kHeapName, false),
              Buffer(K::kBytesIn, 2), Size(16, "fsff"), Any(0))
          .Releases(Release::kSharedHeap),
      QEL_ROW(QSHgetbuffer, kSilent, Fails(0), P(K::kSharedHeap)),
      QEL_ROW(QSHhaschanged, kSilent, Fails(0xFFFFFFFF), P(K::kSharedHeap)),
      QEL_ROW(QSHgetsize, kSilent, Fails(0), P(K::kSharedHeap)),
      QEL_ROW(QSHgetname, kSilent, Fails(0), P(K::kSharedHeap)),
      QEL_ROW(QSHgetid, kSilent, Fails(0xFFFFFFFF), P(K::kSharedHeap)),
      QEL_ROW(QSHfree, kSilent, Void(), P(K::kSharedHeap)).Consumes(0),
      QEL_OPEN_LIST_ROW(QSHrealloc, Constant(1), P(K::kUnread), P(K::kUnread), P(K::kUnread)),
      QEL_OPEN_LIST_ROW(QSHcanupdate, Constant(1), P(K::kUnread), P(K::kUnread), P(K::kUnread)),
      QEL_OPEN_LIST_ROW(QSHsynclost, Constant(0), P(K::kUnread), P(K::kUnread), P(K::kUnread)),

      // ---- sync elements
      // A named element with every argument valid; a NULL name makes a local one.
      QEL_ROW(TCreateSyncElement, kWin32, Fails(0), P(K::kOut),
              Optional(Name(K::kWideSyncName, false)), Security,
              Selector(0).RefusedWith(Err::kParameter))
          .Releases(Release::kOutSyncElement, 0),
      QEL_ROW(QCreateSyncElement, kWin32, Fails(0), P(K::kOut), Optional(Name(K::kSyncName, false)),
              Security, Selector(0).RefusedWith(Err::kParameter))
          .Releases(Release::kOutSyncElement, 0),
      QEL_ROW(QDestroySyncElement, kWin32, Fails(0), P(K::kSyncSlot)).Consumes(0),
      QEL_ROW(QAdquireSyncLite, kWin32, Fails(0), SyncElement()),
      QEL_ROW(QAdquireSyncExclusive, kWin32, Fails(0), SyncElement()),
      QEL_ROW(QReleaseSyncLite, kWin32, Fails(0), SyncElement(SyncHold::kShared)),
      QEL_ROW(QReleaseSyncExclusive, kWin32, Fails(0), SyncElement(SyncHold::kExclusive)),
      QEL_ROW(QSyncExclusiveToShared, kWin32, Fails(0), SyncElement(SyncHold::kExclusive)),
      QEL_ROW(QSyncSharedToExclusive, kWin32, Fails(0), SyncElement(SyncHold::kShared)),

      // ---- shared memory administration
      // Initialising again keeps the live block and staging slot.
      QEL_ROW(QELADM_Initialize, kWin32, Fails(QELADM_NO_RESOURCES)).Administration(AdminWorld::kLive),
      QEL_ROW(QELADM_Finalize, kWin32, Constant(QELADM_OK)).Administration(AdminWorld::kTables),
      QEL_ROW(QELADM_CreateSHM, kWin32, Fails(QELADM_INVALID_ARGUMENT),
              Size(64, "fsee").FailsWith(QELADM_NO_RESOURCES), P(K::kOut))
          .Releases(Release::kOutStagingSlot, 1)
          .Administration(AdminWorld::kLive),
      QEL_ROW(QELADM_InvalidateSHM, kWin32, Fails(QELADM_INVALID_ARGUMENT),
              P(K::kStagingNumber).FailsWith(QELADM_SLOT_EMPTY, Bit(C::kFreed)))
          .Consumes(0)
          .Administration(AdminWorld::kLive),
      QEL_ROW(QELADM_ValidateSHM, kWin32, Fails(QELADM_INVALID_ARGUMENT),
              P(K::kStagingNumber).FailsWith(QELADM_SLOT_EMPTY, Bit(C::kFreed)),
              Name(K::kBlockName, false))
          .Consumes(0)
          .Releases(Release::kAdminBlock, 1)
          .Administration(AdminWorld::kLive),
      QEL_ROW(QELADM_MallocSHM, kWin32, Fails(QELADM_INVALID_ARGUMENT),
              Size(64, "fsee").FailsWith(QELADM_NO_RESOURCES), Name(K::kBlockName, false))
          .Releases(Release::kAdminBlock, 1)
          .Administration(AdminWorld::kLive),
      // The live block, which the child holds as a client: freeing it keeps it.
      QEL_ROW(QELADM_FreeSHM, kWin32, Fails(QELADM_INVALID_ARGUMENT), Name(K::kBlockName, true))
          .Administration(AdminWorld::kLive),
      QEL_ROW(QELADM_CheckList, kWin32, Void()).Administration(AdminWorld::kLiveHousekeeping),

      // ---- os: named kernel objects
      QEL_ROW(TCreateSemaphore, kWin32, Fails(0), Security, Size(0, "ssff"), Size(10, "fssf"), NewObject,
              Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TOpenSemaphore, kWin32, Fails(0), Flags(SEMAPHORE_ALL_ACCESS), Flags(0),
              Object(K::kSemaphore).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TCreateEvent, kWin32, Fails(0), Security, Flags(TRUE), Flags(FALSE), NewObject, Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TOpenEvent, kWin32, Fails(0), Flags(EVENT_ALL_ACCESS), Flags(0),
              Object(K::kEvent).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TCreateMutex, kWin32, Fails(0), Security, Flags(FALSE), NewObject, Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TOpenMutex, kWin32, Fails(0), Flags(MUTEX_ALL_ACCESS), Flags(0),
              Object(K::kMutex).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(TCreateFileMapping, kWin32, Fails(0), PagingFile, Security, Flags(PAGE_READWRITE),
              Size(0, "seee"), Size(4096, "fsee"), NewMapping)
          .Releases(Release::kCloseHandle),
      QEL_ROW(TOpenFileMapping, kWin32, Fails(0), Flags(FILE_MAP_ALL_ACCESS), Flags(0),
              Object(K::kMapping).NullErr(Err::kSystem))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QCreateSemaphore, kWin32, Fails(0), Security, Size(0, "ssff"), Size(10, "fssf"),
              NewNarrowObject, Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QOpenSemaphore, kWin32, Fails(0), Flags(SEMAPHORE_ALL_ACCESS), Flags(0),
              NarrowObject(K::kSemaphore).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QCreateEvent, kWin32, Fails(0), Security, Flags(TRUE), Flags(FALSE), NewNarrowObject,
              Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QOpenEvent, kWin32, Fails(0), Flags(EVENT_ALL_ACCESS), Flags(0),
              NarrowObject(K::kEvent).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QCreateMutex, kWin32, Fails(0), Security, Flags(FALSE), NewNarrowObject, Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QOpenMutex, kWin32, Fails(0), Flags(MUTEX_ALL_ACCESS), Flags(0),
              NarrowObject(K::kMutex).NullErr(Err::kSystem), Flags(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QCreateFileMapping, kWin32, Fails(0), PagingFile, Security, Flags(PAGE_READWRITE),
              Size(0, "seee"), Size(4096, "fsee"), NewNarrowObject)
          .Releases(Release::kCloseHandle),
      QEL_ROW(QOpenFileMapping, kWin32, Fails(0), Flags(FILE_MAP_ALL_ACCESS), Flags(0),
              NarrowObject(K::kMapping).NullErr(Err::kSystem))
          .Releases(Release::kCloseHandle),
      // Wine answers a release count of 0 with success and no change.
      QEL_ROW(QReleaseSemaphore, kWin32, Fails(0), P(K::kSemaphore), Size(1, "esff"), OptOut)
          .Note(kPassThrough),
      QEL_ROW(QSetEvent, kWin32, Fails(0), P(K::kEvent)).Note(kPassThrough),
      QEL_ROW(QResetEvent, kWin32, Fails(0), P(K::kEvent)).Note(kPassThrough),
      QEL_ROW(QReleaseMutex, kWin32, Fails(0), P(K::kMutex)).Note(kPassThrough),
      QEL_ROW(QMapViewOfFile, kWin32, Fails(0), P(K::kMapping), Flags(FILE_MAP_ALL_ACCESS),
              Size(0, "sfff"), Size(0, "sfff"), Size(0, "ssff"))
          .Releases(Release::kUnmapView)
          .Note(kPassThrough),
      QEL_ROW(QUnmapViewOfFile, kWin32, Fails(0), P(K::kView)).Consumes(0).Note(kPassThrough),
      // Wine answers success for an address outside every view; the system decides.
      QEL_ROW(QFlushViewOfFile, kWin32, Fails(0),
              P(K::kView).Either(Bit(C::kUnmapped) | Bit(C::kNoAccess) | Bit(C::kGuard) |
                                 Bit(C::kRecordAsHandle) | Bit(C::kFreed) | Bit(C::kGarbage)),
              Size(0, "ssee"))
          .Note(kPassThrough),

      // ---- os: version
      QEL_ROW(GetOSType, kSilent, NoFailure()),
      QEL_ROW(GetOSVersion, kSilent, NoFailure()),
      QEL_ROW(GetOSVersionString, kSilent, NoFailure()),

      // ---- os: security attributes and tokens
      QEL_ROW(GetNULLSecurityAttr, kSilent, Fails(0)),
      QEL_ROW(QCreateRestrictedToken, kWin32, Fails(0), P(K::kToken), Flags(0), Size(1, "ssff"),
              Buffer(K::kSidArray, 2), Size(1, "ssff"), Buffer(K::kPrivilegeArray, 4), Size(1, "ssff"),
              Buffer(K::kSidArray, 6), P(K::kOut))
          .Releases(Release::kOutHandle, 8)
          .Note(kPassThrough),
      // No impersonation token: every call fails, the library's refusals with their own last error.
      QEL_ROW(QOpenThreadToken, kWin32, Fails(0), P(K::kThread), Flags(TOKEN_QUERY), Flags(TRUE),
              P(K::kOut))
          .Releases(Release::kOutHandle, 3)
          .Baseline(Outcome::kEither)
          .Note(kPassThrough),
      QEL_ROW(QDuplicateToken, kWin32, Fails(0), P(K::kToken), Flags(SecurityImpersonation), P(K::kOut))
          .Releases(Release::kOutHandle, 2)
          .Note(kPassThrough),
      QEL_ROW(QDuplicateTokenEx, kWin32, Fails(0), P(K::kToken), Flags(TOKEN_ALL_ACCESS), Security,
              Flags(SecurityImpersonation), Flags(TokenPrimary), P(K::kOut))
          .Releases(Release::kOutHandle, 5)
          .Note(kPassThrough),
      QEL_ROW(QOpenProcessToken, kWin32, Fails(0),
              Handle(K::kProcess, kInvalidHandle).Either(Bit(C::kInvalidHandleValue)),
              Flags(TOKEN_QUERY), P(K::kOut))
          .Releases(Release::kOutHandle, 2)
          .Note(kPassThrough),

      // ---- os: waits, threads, handles
      QEL_ROW(QWaitForSingleObject, kWin32, Fails(WAIT_FAILED),
              P(K::kWaitable).Either(Bit(C::kInvalidHandleValue)), Any(0))
          .Note(kPassThrough),
      QEL_ROW(QWaitForMultipleObjects, kWin32, Fails(WAIT_FAILED), Size(1, "fsff"),
              Buffer(K::kHandleArray, 0), Flags(FALSE), Any(0))
          .Note(kPassThrough),
      // Wine starts a thread with a stack size of 0xFFFFFFFF; the system decides.
      QEL_ROW(QCreateThread, kWin32, Fails(0), Security, Size(0, "ssfe"), Routine(&ThreadReturnsSeven),
              Any(0), Flags(0), OptOut)
          .Releases(Release::kThread)
          .Note("a start routine that is not in executable memory is refused: the thread would fault"),
      QEL_ROW(QTerminateThread, kWin32, Fails(0), P(K::kThread), Any(1)).Note(kPassThrough),
      QEL_ROW(QGetExitCodeThread, kWin32, Fails(0), P(K::kThread), P(K::kOut)).Note(kPassThrough),
      QEL_ROW(QSetThreadPriority, kWin32, Fails(0), P(K::kThread), Flags(THREAD_PRIORITY_NORMAL))
          .Note(kPassThrough),
      QEL_ROW(QGetCurrentThreadId, kSilent, NoFailure()),
      QEL_ROW(QSleep, kSilent, Void(), Any(0)),
      QEL_ROW(QCloseHandle, kWin32, Fails(0), P(K::kAnyKernel).Either(Bit(C::kInvalidHandleValue)))
          .Consumes(0)
          .Note(kPassThrough),

      // ---- os: files and directories, wide names
      QEL_ROW(TCreateFile, kWin32, Fails(0xFFFFFFFF), ExistingFile, FileAccess, ShareAll, Security,
              Flags(OPEN_EXISTING), Flags(0), Any(0))
          .Releases(Release::kCloseHandle)
          .Note("the template handle is not read when an existing file is opened"),
      QEL_ROW(QGetFileSize, kWin32, Fails(INVALID_FILE_SIZE), P(K::kFile), OptOut).Note(kPassThrough),
      QEL_ROW(TMoveFile, kWin32, Fails(0), ExistingFile, NewFile),
      QEL_ROW(TMoveFileEx, kWin32, Fails(0), ExistingFile, NewFile, Flags(0)),
      QEL_ROW(TCopyFile, kWin32, Fails(0), ExistingFile, NewFile, Flags(TRUE)),
      QEL_ROW(TDeleteFile, kWin32, Fails(0), ExistingFile),
      QEL_ROW(TRenameFile, kErrno, Fails(0xFFFFFFFF), ExistingFile, NewFile),
      QEL_ROW(TPathFileExists, kWin32, Fails(0), ExistingFile),
      QEL_ROW(TCreateDirectory, kWin32, Fails(0), NewFile, Security),
      QEL_ROW(TGetModuleFileName, kWin32, Fails(0), Optional(P(K::kModule)), Buffer(K::kBytesOut, 2, 2),
              Size(260, "fsff")),
      QEL_ROW(QGetModuleFileName, kWin32, Fails(0), Optional(P(K::kModule)), Buffer(K::kBytesOut, 2, 1),
              Size(260, "fsff")),
      // Wildcards are the pattern's own characters.
      QEL_ROW(QFindFirstFile, kWin32, Fails(0xFFFFFFFF), ExistingFile.Either(Bit(C::kRefusedChar)),
              Fixed(K::kBytesOut, sizeof(WIN32_FIND_DATAW)))
          .Releases(Release::kFindClose),
      QEL_ROW(QFindNextFile, kWin32, Fails(0), P(K::kSearch),
              Fixed(K::kBytesOut, sizeof(WIN32_FIND_DATAW)))
          .Note("a search handle is the system's pointer: what the library cannot read it refuses"),
      // Wine answers TRUE for a readable record that is not an open search, and changes nothing.
      QEL_ROW(QFindClose, kWin32, Fails(0),
              P(K::kSearch).Either(Bit(C::kRecordAsHandle) | Bit(C::kFreed)))
          .Consumes(0)
          .Note("a search handle is the system's pointer: what the library cannot read it refuses"),

      // ---- os: files and directories, narrow names
      QEL_ROW(QCreateFile, kWin32, Fails(0xFFFFFFFF), NarrowFile, FileAccess, ShareAll, Security,
              Flags(OPEN_EXISTING), Flags(0), Any(0))
          .Releases(Release::kCloseHandle),
      QEL_ROW(QMoveFile, kWin32, Fails(0), NarrowFile, NewNarrowFile),
      QEL_ROW(QCopyFile, kWin32, Fails(0), NarrowFile, NewNarrowFile, Flags(TRUE)),
      QEL_ROW(QDeleteFile, kWin32, Fails(0), NarrowFile),
      QEL_ROW(QRenameFile, kErrno, Fails(0xFFFFFFFF), NarrowFile, NewNarrowFile),
      QEL_ROW(QCreateDirectory, kWin32, Fails(0), NewNarrowFile, Security),

      // ---- file information
      // A token that cannot be set leaves the query to run under the thread's own identity.
      QEL_ROW(QGetFileInfo, kSilent, Fails(0), Name(K::kWideFilePath, true),
              Fixed(K::kOut, sizeof(FileInfoRecord)),
              Optional(Handle(K::kToken))
                  .Either(Bit(C::kInvalidHandleValue) | Bit(C::kClosedHandle) |
                          Bit(C::kRecordAsHandle) | Bit(C::kOtherType) | Bit(C::kGarbage)))
          .Note("the record must be untouched after every failure"),
  };
  // Handed over by value to the static table in Rows(), the only caller. Sorting or filtering here
  // would be the last chance to do it, since the table is const afterwards.
  return rows;
}

// ---- pending a fix elsewhere
//
// Exports whose rows fail because of faults in code that another engineer is rewriting, with the
// reason. Their rows stay in the table and run with QEL_BADINPUT_PENDING=run; the harness reports
// them as skipped until their fixes land. Empty: every row passes.
struct Pending {
  // Compared as text with the export's name, so the spelling and the case must match the row. It
  // must not be null, because comparing a std::string with a null pointer is undefined.
  const char *name;
  // Must not be null either: PendingReason uses a null result to say that an export is not
  // pending, so an entry without a reason would be found and still look as if it were absent.
  const char *reason;
};
// While this is empty, PendingReason returns null for any name and PendingExports returns an empty
// list. Unlike the table in Rows(), it is a global object, so code that runs during the static
// initialisation of another source file should not rely on it being ready.
const std::vector<Pending> kPending = {};

}  // namespace

// The single way to the table. Callers get a reference to one shared list, so row pointers,
// including those from FindRow, remain good until the program ends.
const std::vector<Row> &Rows() {
  // Built on the first call and not at program start, which avoids depending on the order in which
  // source files initialise their globals. The language guarantees that it is built once, even if
  // two threads make the first call together.
  static const std::vector<Row> rows = BuildRows();
  return rows;
}

// Searches from the front, so if an export were listed twice the second row would never be found
// by name. A linear search is enough for a table of this size. The result points into the table
// and is not to be freed.
const Row *FindRow(const std::string &name) {
  for (const Row &row : Rows()) {
    // One side is a std::string, so this compares the characters and not the addresses. The match
    // is exact and case-sensitive, as export names are.
    if (name == row.name) return &row;
  }
  // Null is an ordinary answer and callers have to test for it: it is how an export without a row
  // becomes visible.
  return nullptr;
}

// Answers two questions at once: whether the export is pending and, if so, why. The returned text
// belongs to the list and must not be freed. A name that has no row at all also gives null, so
// this call cannot be used to find out whether an export is known.
const char *PendingReason(const std::string &name) {
  for (const Pending &p : kPending) {
    if (name == p.name) return p.reason;
  }
  return nullptr;
}

// Returns copies in list order, so the caller may sort or change them freely. The names are not
// checked against the rows; an entry whose export was renamed would still be returned here, while
// FindRow would give null for it.
std::vector<std::string> PendingExports() {
  std::vector<std::string> names;
  for (const Pending &p : kPending) names.push_back(p.name);
  return names;
}

}  // namespace qelbad
