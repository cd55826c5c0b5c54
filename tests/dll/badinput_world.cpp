// Bad input over every export: the child's live objects of every family, the valid arguments given
// beside each bad one, and the bad arguments themselves.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "badinput.h"
#include "shmadmin/admin_test_util.h"
#include "support/test_pages.h"
#include "support/text.h"

namespace qelbad {

// ---- the child's world

namespace {

constexpr char kHeapContent[] = "shared heap content";
// Ten characters plus the terminator. The file is written and compared with strlen, so it holds 10
// bytes; the mapped view and the virtual block take sizeof, so 11 bytes there.
constexpr char kFileContent[] = "0123456789";
constexpr char kBlockContent[] = "administration block content";
constexpr char kStagedContent[] = "staged content";
// Has to stay four bytes of kPattern: ReleaseResult reads an out number back and takes this value
// to mean that the call wrote nothing.
constexpr uint32_t kUnwrittenNumber = 0xA5A5A5A5;  // a staging number variable filled with kPattern
// With 4096-byte pages this gives 69632 bytes, or 34816 wide characters including the terminator.
// AtTail does not check the limit, so a longer name needs more pages here.
constexpr size_t kTailPages = 17;  // room for the longest wide name before the no-access page
constexpr uint8_t kPattern = 0xA5;

using qeltest::Narrow;
using qeltest::Widen;

// Elements and keys are small integers cast to pointers, so the containers built here need no
// element memory of their own, and a lookup can be compared with the number itself.
void *Key(uintptr_t value) { return reinterpret_cast<void *>(value); }

// Insert results are not looked at. An element that did not get in shows up later in CheckTree,
// through the count or a failed lookup.
AvlTree *NewTree(std::initializer_list<uintptr_t> elements) {
  AvlTree *tree = QCreateAvlTree(&AvlCompare, 4, nullptr);
  for (uintptr_t e : elements) QInsertAvlTree(tree, Key(e));
  return tree;
}

// Returns an empty string when the tree is intact, otherwise the problem in words. The count and
// the lookups are both needed: if {10, 20, 30} became {10, 20, 40}, the count would still be 3 and
// only the lookup of 30 would tell.
std::string CheckTree(AvlTree *tree, std::initializer_list<uintptr_t> elements, const char *what) {
  AvlTreeStats stats{};
  if (QGetInfoAvlTree(tree, QEL_AVL_INFO_STATS, &stats, sizeof stats) != 1 ||
      stats.in_use_count != elements.size()) {
    return std::string(what) + " lost its count";
  }
  for (uintptr_t e : elements) {
    if (QLookupAvlTree(tree, Key(e)) != Key(e)) return std::string(what) + " lost an element";
  }
  return {};
}

// Each value is its key plus 100, so key 10 maps to 110. CheckDictionary relies on the same
// offset.
Dictionary *NewDictionary(std::initializer_list<uintptr_t> keys) {
  Dictionary *dictionary = nullptr;
  QCreateDictionary(&DictionaryCompare, nullptr, &dictionary);
  void *old = nullptr;
  for (uintptr_t k : keys) QInsertDictionary(dictionary, Key(k), Key(k + 100), &old);
  return dictionary;
}

// Checks that each given key still maps to key + 100. It compares no count, so it answers for the
// listed keys only.
std::string CheckDictionary(Dictionary *dictionary, std::initializer_list<uintptr_t> keys,
                            const char *what) {
  for (uintptr_t k : keys) {
    void *value = nullptr;
    if (QFindDictionary(dictionary, Key(k), &value) != StatusSuccess || value != Key(k + 100)) {
      return std::string(what) + " lost an entry";
    }
  }
  return {};
}

SortedSet *NewSet(std::initializer_list<uintptr_t> keys) {
  SortedSet *set = QSETInitialize();
  // The four routines are configured before the first key goes in, so that no insert runs without
  // them.
  QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&SetCompare));
  QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&SetDuplicate));
  QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&SetRelease));
  QSETSetConfig(set, SET_CONFIG_COPY, reinterpret_cast<void *>(&SetCopy));
  for (uintptr_t k : keys) QSETInsert(set, Key(k), 0);
  return set;
}

std::string CheckSet(SortedSet *set, std::initializer_list<uintptr_t> keys, const char *what) {
  uint32_t count = 0, size = sizeof count;
  if (QSETGetConfig(set, SET_CONFIG_COUNT, &count, &size) != StatusSuccess || count != keys.size()) {
    return std::string(what) + " lost its count";
  }
  for (uintptr_t k : keys) {
    if (QSETLookup(set, Key(k)) != StatusSuccess) return std::string(what) + " lost an element";
  }
  return {};
}

std::string CheckHeap(void *heap, const char *what) {
  // The size comes first, so that the comparison below does not read past a heap that reports
  // fewer bytes. The expected size is 20: 19 characters and the terminator.
  if (QSHgetsize(heap) != sizeof kHeapContent) return std::string(what) + " changed its size";
  const void *buffer = QSHgetbuffer(heap);
  if (buffer == nullptr || std::memcmp(buffer, kHeapContent, sizeof kHeapContent) != 0) {
    return std::string(what) + " changed its content";
  }
  return {};
}

QelSyncElement NewSyncElement() {
  QelSyncElement element = nullptr;
  TCreateSyncElement(&element, nullptr, nullptr, 0);
  return element;
}

// The element is live and free: nothing to release, then one exclusive hold taken and given back.
// Nothing waits for a hold a case may have left: a lock found held is reported as it is.
std::string CheckSyncElement(QelSyncElement element, const char *what) {
  // A release that succeeds means that a hold was still there, and it also takes that hold away.
  // Only an element that refuses this release goes on to the exclusive hold below.
  if (QReleaseSyncLite(element) != 0) return std::string(what) + " was held";
  if (QAdquireSyncExclusive(element) != 1 || QReleaseSyncLite(element) != 1) {
    return std::string(what) + " no longer works";
  }
  return {};
}

// A destroyed element's address.
QelSyncElement DestroyedSyncElement() {
  QelSyncElement element = NewSyncElement();
  // Copied before the destroy, which gets the address of the variable and can overwrite it.
  QelSyncElement address = element;
  QDestroySyncElement(&element);
  return address;
}

// The explicit length keeps the terminator in the string, 15 bytes in all, so that it compares
// equal to a section read back with sizeof kStagedContent.
std::string StagedText() { return std::string(kStagedContent, sizeof kStagedContent); }

// A staging slot of the administration holding kStagedContent; its number, or kUnwrittenNumber.
uint32_t NewStagingSlot() {
  uint32_t n = kUnwrittenNumber;
  if (QELADM_CreateSHM(sizeof kStagedContent, &n) != QELADM_OK) return kUnwrittenNumber;
  // Creating the slot yields only a number. StagingName turns it into the section's name, and the
  // content is written, and later read back, through that name.
  admintest::WriteSection(admintest::StagingName(n), StagedText());
  return n;
}

// Names the family keeps apart per process (shared heaps, blocks, named sync elements): children
// running at once must not meet on a longest name.
bool IsPrivateName(Kind k) {
  return k == Kind::kHeapName || k == Kind::kBlockName || k == Kind::kSyncName ||
         k == Kind::kWideSyncName;
}

// A head with two entries, in memory of the caller's.
struct SmallList {
  ListEntry head, first, second;
};
// Makes a ring: forward goes head, first, second and back to head, backward goes the other way.
// Each initializer is in the order forward, backward. The links are addresses inside the struct,
// so it must stay where it is once linked; a copy would still point into the old one.
void LinkSmallList(SmallList *list) {
  list->head = {&list->first, &list->second};
  list->first = {&list->second, &list->head};
  list->second = {&list->head, &list->first};
}
// Compares all six links with the addresses LinkSmallList set, so a changed or swapped link is
// noticed even if the list could still be walked.
std::string CheckSmallList(const SmallList *list, const char *what) {
  const bool intact = list->head.forward == &list->first && list->head.backward == &list->second &&
                      list->first.forward == &list->second && list->first.backward == &list->head &&
                      list->second.forward == &list->head && list->second.backward == &list->first;
  return intact ? std::string() : std::string(what) + " changed its links";
}

// A parent with a left and a right child.
struct SmallTree {
  BinaryTreeNode parent, left, right;
};
void LinkSmallTree(SmallTree *tree) {
  // The root is its own parent. Each initializer is in the order parent, left, right.
  tree->parent = {&tree->parent, &tree->left, &tree->right};
  tree->left = {&tree->parent, nullptr, nullptr};
  tree->right = {&tree->parent, nullptr, nullptr};
}
std::string CheckSmallTree(const SmallTree *tree, const char *what) {
  const bool intact = tree->parent.parent == &tree->parent && tree->parent.left == &tree->left &&
                      tree->parent.right == &tree->right && tree->left.parent == &tree->parent &&
                      tree->left.left == nullptr && tree->left.right == nullptr &&
                      tree->right.parent == &tree->parent && tree->right.left == nullptr &&
                      tree->right.right == nullptr;
  return intact ? std::string() : std::string(what) + " changed its links";
}

// True when each byte has the given value, and also for a length of zero. With kPattern it tells
// whether a call left a buffer alone.
bool Filled(const void *memory, size_t bytes, uint8_t value) {
  const auto *p = static_cast<const uint8_t *>(memory);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// Lets a thread that may have been started suspended run to its end (bounded).
// Signals its first event, then waits for the second: a started thread that a case can stop.
DWORD WINAPI ThreadParksUntilReleased(void *events) {
  HANDLE *pair = static_cast<HANDLE *>(events);
  SetEvent(pair[0]);
  // The second handle is read from the array after the first event is signalled, so whoever waits
  // for that event must not give up the array yet.
  WaitForSingleObject(pair[1], INFINITE);
  // A run to the normal end gives exit code 7, the same code CheckLiveObjects expects of the
  // world's finished thread.
  return 7;
}

void FinishThread(HANDLE thread) {
  for (int i = 0; i < 16; ++i) {
    // ResumeThread returns the suspend count from before the call, so 1 means that the thread now
    // runs and 0 that it was not suspended. A thread suspended twice gives 2, then 1, and the loop
    // ends. The value -1 is a failure and also ends it.
    const DWORD count = ResumeThread(thread);
    if (count == static_cast<DWORD>(-1) || count <= 1) break;
  }
  // The wait is limited to ten seconds, so a thread that never ends cannot hang the child here.
  WaitForSingleObject(thread, 10000);
}

// Gives a handle value that was valid a moment ago. Windows may hand the same value out for the
// next handle opened, so it stays stale only until then.
HANDLE ClosedHandle() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(event);
  return event;
}

// The wide sharing is needed because files checked here can still be open for writing through
// another handle, the world's own file among them. Without it the open would fail and an unchanged
// file would count as changed.
bool FileHolds(const std::wstring &path, const char *content) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Larger than the expected content, so that a file that has grown is noticed: one extra byte
  // makes the read 11 instead of 10. Content of 64 bytes or more would not fit this check.
  char buffer[64] = {};
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  return ok && read == std::strlen(content) && std::memcmp(buffer, content, read) == 0;
}

// Replaces a file that is already there and writes the text without its terminator, which is the
// form FileHolds compares with. The file is closed again on return, as it is opened here without
// any sharing.
void WriteFileOf(const std::wstring &path, const char *content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, content, static_cast<DWORD>(std::strlen(content)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

// State of one child process. The containers and handles are raw values that this struct does not
// free. The links in list and nodes point into the struct itself, so it is allocated once by World
// and must not be copied or moved.
struct World::Impl {
  qeltest::TestPages pages;
  char *tail = nullptr;  // kTailPages read-write pages, then a no-access page
  char *tail_end = nullptr;
  // Holds the process id, so that names of children running at once differ.
  std::string stem;
  std::string work;  // the child's work directory, the parent of every full path
  unsigned counter = 0;

  // Live objects of every family.
  AvlTree *tree = nullptr;
  AvlEnum *tree_enum = nullptr;
  Dictionary *dictionary = nullptr;
  DictionaryFind *dictionary_find = nullptr;
  SortedSet *set = nullptr;
  void *heap = nullptr;
  QelSyncElement sync = nullptr;
  SmallList list{};
  SmallTree nodes{};
  QelLockHandle lock = nullptr;
  HANDLE event = nullptr, mutex = nullptr, semaphore = nullptr, mapping = nullptr, file = nullptr,
         thread = nullptr, token = nullptr;
  void *view = nullptr;
  void *block = nullptr;  // QmallocX
  std::wstring file_path;
  // Problems found earlier in this process, without the "live " prefix that the returned text
  // gets.
  std::vector<std::string> broken;  // live objects already reported as changed

  // The administration, as the row needs it. Staging names are fixed, so the child holds them for
  // its whole life (against other test processes that stage).
  AdminWorld admin = AdminWorld::kNone;
  std::unique_ptr<admintest::StagingNamesLock> staging_names;
  std::string block_name;
  HANDLE block_control = nullptr;  // held as a client holds it: the block must survive every probe
  uint32_t slot = kUnwrittenNumber;
  DWORD slot_made_at = 0;

  // Builds as much of the administration as the row asks for: nothing for kNone, only the
  // initialization for kTables, and for the other worlds also a block with known content and a
  // staging slot. block_name and slot keep their initial values in the first two cases.
  void MakeAdministration(AdminWorld world) {
    admin = world;
    if (world == AdminWorld::kNone) return;
    // Taken before the administration is initialized and the slot is made, since staging names are
    // shared with other processes and a slot made without the lock could meet theirs.
    if (world != AdminWorld::kTables) staging_names = std::make_unique<admintest::StagingNamesLock>();
    QELADM_Initialize();
    if (world == AdminWorld::kTables) return;
    block_name = Fresh("blk");
    QELADM_MallocSHM(sizeof kBlockContent, block_name.c_str());
    // Opened by name through the control section, which exists only once the block has been made
    // by the call above.
    block_control = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(block_name + "_CTRL").c_str());
    admintest::WriteSection(block_name + "_1", std::string(kBlockContent, sizeof kBlockContent));
    // Read before the slot is made, so the age worked out in CheckAdministration is never less
    // than the slot's real age, and a slot that expires right at the limit is not reported as
    // changed.
    slot_made_at = GetTickCount();
    slot = NewStagingSlot();
  }
  std::string CheckAdministration() const {
    if (admin == AdminWorld::kNone || admin == AdminWorld::kTables) return {};
    const auto control = admintest::ReadControl(block_name + "_CTRL");
    // A missing control section, another id or size, or changed bytes all count as damage. The id
    // must be 1 because the content was written to the section whose name ends in _1.
    if (!control || control->id != 1 || control->size != sizeof kBlockContent ||
        admintest::ReadSection(block_name + "_1", sizeof kBlockContent) !=
            std::string(kBlockContent, sizeof kBlockContent)) {
      return "administration block changed";
    }
    // The administration holds the only handle of the staging section: it is gone once freed.
    const std::string staged =
        admintest::ReadSection(admintest::StagingName(slot), sizeof kStagedContent);
    if (staged == StagedText()) return {};
    // A slot that is gone is accepted only where housekeeping runs, when nothing at all can be
    // read and the expiry time has passed; altered content is still a problem. The unsigned
    // subtraction also holds when the tick counter wraps: made at 0xFFFFFFF0 and checked at 0x10
    // gives 32 ms.
    const bool expired = admin == AdminWorld::kLiveHousekeeping && staged.empty() &&
                         GetTickCount() - slot_made_at > QELADM_EXPIRY_MS;
    return expired ? std::string() : "staging slot changed";
  }

  // One counter serves every kind of name, so a name does not come twice in a process. With
  // process id 4242 the live heap gets qelbad4242_heap1 and the administration block, if there is
  // one, qelbad4242_blk2.
  std::string Fresh(const char *what) { return stem + "_" + what + std::to_string(++counter); }
  // Fixed names without the counter, so that ValidArgument can work out the name of a live object
  // again. A type not listed gives the name of the mapping.
  std::wstring ObjectName(Kind type) const {
    switch (type) {
      case Kind::kMutex: return Widen(stem + "_mtx");
      case Kind::kEvent: return Widen(stem + "_evt");
      case Kind::kSemaphore: return Widen(stem + "_sem");
      default: return Widen(stem + "_map");
    }
  }
  // Address of the live object of a family. CheckLiveObjects looks at these same objects after a
  // case, so damage done through a misused address is found there.
  void *FixtureAddress(Fixture f) const {
    switch (f) {
      case Fixture::kTree: return tree;
      case Fixture::kTreeEnum: return tree_enum;
      case Fixture::kDictionary: return dictionary;
      case Fixture::kDictionaryFind: return dictionary_find;
      case Fixture::kSet: return set;
      case Fixture::kHeap: return heap;
      case Fixture::kSyncElement: return sync;
    }
    return nullptr;
  }
  // Text ending exactly at the no-access page: length characters, then a terminator unless
  // terminated is false.
  Word AtTail(bool wide, size_t length, bool terminated) {
    const size_t unit = wide ? 2 : 1;
    // Counts back from the no-access page. Three wide characters with a terminator start (3 + 1) *
    // 2 = 8 bytes before it; three narrow ones without a terminator start 3 bytes before it. A
    // read past the end therefore faults at once.
    char *start = tail_end - (length + (terminated ? 1 : 0)) * unit;
    for (size_t i = 0; i < length; ++i) {
      if (wide)
        reinterpret_cast<wchar_t *>(start)[i] = L'a';
      else
        start[i] = 'a';
    }
    if (terminated) std::memset(start + length * unit, 0, unit);
    return reinterpret_cast<uintptr_t>(start);
  }
  Word Text(CaseScope &scope, bool wide, const std::string &text) {
    // Two bytes per character are enough for both widths: "x" gets 4 bytes, of which the wide form
    // uses all and the narrow form two. The memory belongs to the scope of the case.
    void *memory = scope.Scratch((text.size() + 1) * 2);
    if (wide) {
      const std::wstring w = Widen(text);
      std::memcpy(memory, w.c_str(), (w.size() + 1) * 2);
    } else {
      std::memcpy(memory, text.c_str(), text.size() + 1);
    }
    return reinterpret_cast<uintptr_t>(memory);
  }
};

// The stem is set first because the names made further down are built from it, and the test pages
// and the tail are ready before any object is made.
World::World(const Row &row) : impl_(new Impl) {
  Impl &w = *impl_;
  w.stem = "qelbad" + std::to_string(GetCurrentProcessId());
  wchar_t directory[MAX_PATH] = L"";
  GetCurrentDirectoryW(MAX_PATH, directory);
  // Files are made with relative names, so joining this directory with such a name gives the full
  // path of the same file.
  w.work = Narrow(directory);
  const size_t page = w.pages.size();
  // One page more than the text needs: 18 pages are committed and the last one loses its access
  // below. tail_end is the first byte of that page, offset 69632 with 4096-byte pages.
  w.tail =
      static_cast<char *>(VirtualAlloc(nullptr, page * (kTailPages + 1), MEM_COMMIT, PAGE_READWRITE));
  w.tail_end = w.tail + page * kTailPages;
  DWORD old = 0;
  VirtualProtect(w.tail_end, page, PAGE_NOACCESS, &old);
  // The read-only page holds words that are not NULL, so writing through it is never skipped.
  char *read_only = w.pages.page(qeltest::TestPages::kReadOnly);
  // The page has to be writable for the fill; the read-only protection is put back right after.
  VirtualProtect(read_only, page, PAGE_READWRITE, &old);
  std::memset(read_only, 0x5A, page);
  VirtualProtect(read_only, page, PAGE_READONLY, &old);

  // CheckLiveObjects names the same three elements for the tree, the dictionary and the set, so
  // the lists in both places have to change together.
  w.tree = NewTree({10, 20, 30});
  void *first = nullptr;
  // The enumeration stays open for the life of the child, so that there is a live handle of this
  // family to pass where another family is expected.
  QFindFirstAvlTree(w.tree, nullptr, &w.tree_enum, &first);
  w.dictionary = NewDictionary({10, 20, 30});
  void *key = nullptr, *value = nullptr;
  QFindFirstDictionary(w.dictionary, nullptr, &w.dictionary_find, &key, &value);
  w.set = NewSet({10, 20, 30});
  w.heap = QSHmallocfrombuffer(w.Fresh("heap").c_str(), kHeapContent, sizeof kHeapContent, 0);
  w.sync = NewSyncElement();
  w.MakeAdministration(row.admin);
  LinkSmallList(&w.list);
  LinkSmallTree(&w.nodes);
  QInitializeCriticalSection(&w.lock);
  // The starting states are what CheckLiveObjects tests for: the event unsignalled, the mutex
  // without an owner, the semaphore with a count of 1 out of 5.
  w.event = TCreateEvent(nullptr, TRUE, FALSE, w.ObjectName(Kind::kEvent).c_str(), 0);
  w.mutex = TCreateMutex(nullptr, FALSE, w.ObjectName(Kind::kMutex).c_str(), 0);
  w.semaphore = TCreateSemaphore(nullptr, 1, 5, w.ObjectName(Kind::kSemaphore).c_str(), 0);
  w.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                 w.ObjectName(Kind::kMapping).c_str());
  w.view = MapViewOfFile(w.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (w.view != nullptr) std::memcpy(w.view, kFileContent, sizeof kFileContent);
  w.file_path = Widen(w.Fresh("file")) + L".txt";
  WriteFileOf(w.file_path, kFileContent);
  // Opened after WriteFileOf has closed its own handle, which shares nothing. This handle shares
  // everything, so FileHolds can open the file by its path while this one stays open.
  w.file = CreateFileW(w.file_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  w.thread = CreateThread(nullptr, 0, &ThreadReturnsSeven, nullptr, 0, nullptr);
  // The thread is finished before any case runs, but its handle stays valid. Its exit code of 7
  // can then be read at any time to show that the handle still means this thread.
  WaitForSingleObject(w.thread, 10000);
  OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &w.token);
  w.block = QmallocX(4096, 0);
  if (w.block != nullptr) std::memcpy(w.block, kFileContent, sizeof kFileContent);
}

World::~World() {
  // The process ends right after; only what outlives it is released (the heap's sections and
  // backing files go with the process too, but the file is removed by the parent).
  if (impl_->file != nullptr) CloseHandle(impl_->file);
  if (impl_->block_control != nullptr) CloseHandle(impl_->block_control);
  // Besides freeing the struct this gives up the staging names lock, which is held through a
  // unique_ptr.
  delete impl_;
}

bool World::RearmGuard() {
  // Read before the page is armed again. Windows removes the guard protection on the first access,
  // so a page no longer armed means that the last case touched it. Without the new arming below,
  // later accesses would go through unnoticed.
  const bool armed = impl_->pages.GuardStillArmed();
  DWORD old = 0;
  VirtualProtect(impl_->pages.page(qeltest::TestPages::kGuard), impl_->pages.size(),
                 PAGE_READWRITE | PAGE_GUARD, &old);
  return armed;
}

// Returns only what is newly broken since the last call; an empty list does not mean that
// everything is still intact, since problems already in w.broken are left out.
std::vector<std::string> World::CheckLiveObjects() {
  Impl &w = *impl_;
  std::vector<std::string> problems;
  auto report = [&](const std::string &problem) {
    if (problem.empty()) return;
    // A broken object is named once; later cases would only repeat it.
    for (const std::string &known : w.broken) {
      if (known == problem) return;
    }
    w.broken.push_back(problem);
    problems.push_back("live " + problem);
  };
  report(CheckTree(w.tree, {10, 20, 30}, "AVL tree"));
  // The handle is opaque to the checks elsewhere, so an intact signature stands for a live
  // enumeration here.
  if (w.tree_enum == nullptr || w.tree_enum->signature != QEL_AVL_ENUM_SIGNATURE) {
    report("AVL enumeration lost its signature");
  }
  report(CheckDictionary(w.dictionary, {10, 20, 30}, "dictionary"));
  if (w.dictionary_find == nullptr || w.dictionary_find->enumeration == nullptr) {
    report("dictionary find lost its enumeration");
  }
  report(CheckSet(w.set, {10, 20, 30}, "sorted set"));
  report(CheckHeap(w.heap, "shared heap"));
  report(CheckSyncElement(w.sync, "sync element"));
  report(w.CheckAdministration());
  report(CheckSmallList(&w.list, "list"));
  report(CheckSmallTree(&w.nodes, "binary tree"));
  // A critical section can be entered again by the thread that owns it, so a failure here means
  // that another thread holds the lock.
  if (!TryEnterCriticalSection(static_cast<CRITICAL_SECTION *>(w.lock))) {
    report("lock is held");
  } else {
    LeaveCriticalSection(static_cast<CRITICAL_SECTION *>(w.lock));
  }
  if (WaitForSingleObject(w.event, 0) != WAIT_TIMEOUT) report("event changed its state");
  // The wait takes the mutex and the release gives it back, so the check leaves it as it was. An
  // abandoned mutex gives another wait result and is reported.
  if (WaitForSingleObject(w.mutex, 0) != WAIT_OBJECT_0 || !ReleaseMutex(w.mutex)) {
    report("mutex changed its state");
  }
  LONG previous = -1;
  // Takes one count and gives it back. From the expected count of 1 the wait goes to 0 and the
  // release reports 0 as the previous count. Had a case raised it to 2, the release would report
  // 1.
  if (WaitForSingleObject(w.semaphore, 0) != WAIT_OBJECT_0 ||
      !ReleaseSemaphore(w.semaphore, 1, &previous) || previous != 0) {
    report("semaphore changed its count");
  }
  if (w.view == nullptr || std::memcmp(w.view, kFileContent, sizeof kFileContent) != 0) {
    report("mapped view changed");
  }
  // The content is read through the path and the size through the open handle, so both the file
  // and the world's handle to it are tested.
  if (!FileHolds(w.file_path, kFileContent) ||
      GetFileSize(w.file, nullptr) != std::strlen(kFileContent)) {
    report("file changed");
  }
  DWORD code = 0;
  if (!GetExitCodeThread(w.thread, &code) || code != 7) report("thread handle changed");
  TOKEN_TYPE type{};
  DWORD length = 0;
  if (!GetTokenInformation(w.token, TokenType, &type, sizeof type, &length)) report("token changed");
  if (w.block == nullptr || std::memcmp(w.block, kFileContent, sizeof kFileContent) != 0) {
    report("virtual block changed");
  }
  return problems;
}

// Makes a fresh good value for one parameter and registers with the scope how to undo it and, for
// many kinds, how to see that a refused call left it alone. Later registrations are undone first,
// so an object others depend on is registered before them. As a rule the release of the argument
// itself carries the parameter's index and that of a helper object does not.
Word World::ValidArgument(const Row &row, const Word *, int index, CaseScope &scope) {
  Impl &w = *impl_;
  const Param &p = row.params[index];
  const auto address = [](const void *a) { return static_cast<Word>(reinterpret_cast<uintptr_t>(a)); };
  // The length a buffer or array parameter is given with (in units) when every argument is valid.
  const size_t length = p.length_of >= 0 ? static_cast<size_t>(row.params[p.length_of].valid) : 0;
  switch (p.kind) {
    case Kind::kAny:
    case Kind::kFlags:
    case Kind::kSelector:
    case Kind::kSize:
    case Kind::kRoutine: return p.valid;
    case Kind::kUnread: return 0;
    case Kind::kStagingNumber: {
      // A slot of the case's own, so that a call that uses it up does not touch the world's slot.
      const uint32_t n = NewStagingSlot();
      const std::string section = admintest::StagingName(n);
      scope.OnRelease([n] { QELADM_InvalidateSHM(n); }, index);
      scope.OnRefusal([section] {
        return admintest::ReadSection(section, sizeof kStagedContent) == StagedText()
                   ? ""
                   : "the valid staging slot changed";
      });
      return n;
    }
    case Kind::kString:
    case Kind::kWideString: return w.Text(scope, p.kind == Kind::kWideString, "C:\\dir\\file.txt");
    case Kind::kHeapName:
      // Where the row wants a name that exists, the live heap lends its own; otherwise the name is
      // new.
      return w.Text(scope, false, p.exists ? std::string(QSHgetname(w.heap)) : w.Fresh("h"));
    case Kind::kObjectName:
    case Kind::kWideObjectName:
      // For a name that exists, p.valid is not the argument but the kind of live object whose name
      // is wanted.
      return w.Text(scope, p.kind == Kind::kWideObjectName,
                    p.exists ? Narrow(w.ObjectName(static_cast<Kind>(p.valid))) : w.Fresh("o"));
    case Kind::kFileName:
    case Kind::kWideFileName: {
      const std::string name = w.Fresh(p.exists ? "f" : "n") + ".txt";
      const std::wstring path = Widen(name);
      if (p.exists) {
        WriteFileOf(path, kFileContent);
        // Two different rules for a refused call: a file that existed keeps its content, and a
        // name that was free must not have become a file.
        scope.OnRefusal(
            [path] { return FileHolds(path, kFileContent) ? "" : "the valid file changed"; });
      } else {
        scope.OnRefusal([path] {
          return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? ""
                                                                             : "a new name was made";
        });
      }
      return w.Text(scope, p.kind == Kind::kWideFileName, name);
    }
    case Kind::kWideFilePath: {
      const std::string name = w.Fresh("f") + ".txt";
      const std::wstring path = Widen(name);
      WriteFileOf(path, kFileContent);
      scope.OnRefusal([path] { return FileHolds(path, kFileContent) ? "" : "the valid file changed"; });
      return w.Text(scope, true, w.work + "\\" + name);
    }
    case Kind::kSyncName:
    case Kind::kWideSyncName: return w.Text(scope, p.kind == Kind::kWideSyncName, w.Fresh("s"));
    case Kind::kBlockName: {
      // Needs a world in which MakeAdministration went on to make the block; before that
      // block_name is empty.
      if (p.exists) return w.Text(scope, false, w.block_name);
      const std::string name = w.Fresh("b");
      scope.OnRefusal([name] {
        return admintest::SectionExists(name + "_CTRL") ? "a new block was made" : "";
      });
      return w.Text(scope, false, name);
    }
    case Kind::kNonNull:
      // A nonzero value in the row is passed as it is. Zero asks for real memory and goes on to
      // the buffer case.
      if (p.valid != 0) return p.valid;
      [[fallthrough]];
    case Kind::kBytesIn:
    case Kind::kBytesOut:
    case Kind::kOut: {
      // With a length parameter the buffer is the length in units plus 64 spare bytes: 5 units of
      // 2 bytes give 74. The spare part is filled and checked too, so a write a little past the
      // stated end is noticed, and a length of zero still gets memory.
      const size_t bytes = p.length_of >= 0 ? length * p.unit + 64 : p.bytes;
      void *memory = scope.Scratch(bytes);
      // The pattern serves two ends: the refusal check sees any output written, and ReleaseResult
      // can tell an out variable that was set from one left alone.
      std::memset(memory, kPattern, bytes);
      if (p.kind == Kind::kBytesOut || p.kind == Kind::kOut) {
        scope.OnRefusal(
            [memory, bytes] { return Filled(memory, bytes, kPattern) ? "" : "an output was written"; },
            true);
      }
      return address(memory);
    }
    case Kind::kInOut: {
      auto *variable = static_cast<uint32_t *>(scope.Scratch(sizeof(uint32_t)));
      *variable = static_cast<uint32_t>(p.valid);
      return address(variable);
    }
    case Kind::kLockSlot: {
      auto *slot = static_cast<QelLockHandle *>(scope.Scratch(sizeof(QelLockHandle)));
      QInitializeCriticalSection(slot);
      scope.OnRelease([slot] { QDeleteCriticalSection(slot); }, index);
      return address(slot);
    }
    case Kind::kLock: {
      // Entered once, as a caller holds a lock it is about to leave.
      auto *slot = static_cast<QelLockHandle *>(scope.Scratch(sizeof(QelLockHandle)));
      QInitializeCriticalSection(slot);
      QEnterCriticalSection(*slot);
      // Registered before the leave below, so it runs after it: the lock is left first and deleted
      // last.
      scope.OnRelease([slot] { QDeleteCriticalSection(slot); });
      // The handle is copied out of the slot because the argument, and the leave, use the lock
      // itself and not the variable.
      QelLockHandle lock = *slot;
      scope.OnRelease([lock] { QLeaveCriticalSection(lock); }, index);
      return address(lock);
    }
    case Kind::kBlockVariable: {
      auto *variable = static_cast<void **>(scope.Scratch(sizeof(void *)));
      *variable = Qmalloc(16, 0);
      return address(variable);
    }
    case Kind::kSyncSlot: {
      auto *variable = static_cast<QelSyncElement *>(scope.Scratch(sizeof(QelSyncElement)));
      *variable = NewSyncElement();
      // Kept apart from the variable, so that an overwritten variable can be told from a damaged
      // element, and the element is tested only while the variable still names it.
      const QelSyncElement element = *variable;
      scope.OnRelease([variable] { QDestroySyncElement(variable); }, index);
      scope.OnRefusal([variable, element] {
        return *variable != element ? "the variable of the valid element was written"
                                    : CheckSyncElement(element, "the valid element");
      });
      return address(variable);
    }
    // No record and no module is the valid choice for these kinds.
    case Kind::kSecurity:
    case Kind::kAvlOptions:
    case Kind::kDictionaryFilter:
    case Kind::kModule: return 0;
    case Kind::kHandleArray: {
      // One entry more than needed, so a length of zero still gives a real address.
      auto *handles = static_cast<HANDLE *>(scope.Scratch(sizeof(HANDLE) * (length + 1)));
      for (size_t i = 0; i < length; ++i) {
        // Manual-reset and signalled from the start, so a wait on one or all of them returns at
        // once.
        handles[i] = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        // Each release keeps its own copy of the handle, so a call that writes over the array
        // cannot make the wrong handle close.
        HANDLE h = handles[i];
        scope.OnRelease([h] { CloseHandle(h); });
      }
      return address(handles);
    }
    case Kind::kSidArray: {
      auto *entries =
          static_cast<SID_AND_ATTRIBUTES *>(scope.Scratch(sizeof(SID_AND_ATTRIBUTES) * (length + 1)));
      SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
      for (size_t i = 0; i < length; ++i) {
        PSID sid = nullptr;
        AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        entries[i] = {sid, 0};
        scope.OnRelease([sid] { FreeSid(sid); });
      }
      return address(entries);
    }
    case Kind::kPrivilegeArray: {
      auto *entries =
          static_cast<LUID_AND_ATTRIBUTES *>(scope.Scratch(sizeof(LUID_AND_ATTRIBUTES) * (length + 1)));
      for (size_t i = 0; i < length; ++i) {
        // Every entry names the same privilege, with attributes of zero, so the array is well
        // formed for any length.
        LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &entries[i].Luid);
        entries[i].Attributes = 0;
      }
      return address(entries);
    }
    case Kind::kHeapBlock: return address(Qmalloc(16, 0));  // what a case does not free, the exit does
    case Kind::kVirtualBlock: {
      void *block = QmallocX(4096, 0);
      scope.OnRelease([block] { QfreeX(block); }, index);
      return address(block);
    }
    case Kind::kView: {
      HANDLE mapping =
          CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
      void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
      scope.OnRelease([mapping] { CloseHandle(mapping); });
      // Registered after the mapping's handle, so the view is unmapped first.
      scope.OnRelease([view] { UnmapViewOfFile(view); }, index);
      return address(view);
    }
    case Kind::kListHead:
    case Kind::kLinkedEntry: {
      auto *list = static_cast<SmallList *>(scope.Scratch(sizeof(SmallList)));
      LinkSmallList(list);
      scope.OnRefusal([list] { return CheckSmallList(list, "the valid list"); });
      // For a linked entry the first one is given, which has a neighbour on each side.
      return address(p.kind == Kind::kListHead ? &list->head : &list->first);
    }
    case Kind::kListEntry: {
      auto *entry = static_cast<ListEntry *>(scope.Scratch(sizeof(ListEntry)));
      // The entry is in no list, so its links hold the pattern and a call that begins to link it
      // is noticed.
      std::memset(entry, kPattern, sizeof *entry);
      scope.OnRefusal(
          [entry] { return Filled(entry, sizeof *entry, kPattern) ? "" : "the valid entry changed"; });
      return address(entry);
    }
    case Kind::kTreeNode: {
      auto *tree = static_cast<SmallTree *>(scope.Scratch(sizeof(SmallTree)));
      LinkSmallTree(tree);
      scope.OnRefusal([tree] { return CheckSmallTree(tree, "the valid tree"); });
      // The first node parameter is the parent; a second one (the child to insert) a leaf.
      return address(index == 0 ? &tree->parent : &tree->right);
    }
    case Kind::kAvlTree: {
      // Different elements from the live tree's 10, 20 and 30, so that the two cannot be mistaken
      // for each other.
      AvlTree *tree = NewTree({1, 2, 3});
      scope.OnRelease([tree] { QDestroyAvlTree(tree); }, index);
      scope.OnRefusal([tree] { return CheckTree(tree, {1, 2, 3}, "the valid AVL tree"); });
      return address(tree);
    }
    case Kind::kAvlEnum: {
      AvlTree *tree = NewTree({1, 2, 3});
      AvlEnum *handle = nullptr;
      void *element = nullptr;
      QFindFirstAvlTree(tree, nullptr, &handle, &element);
      // The tree is registered first and so destroyed last, after the enumeration that walks it
      // has been closed.
      scope.OnRelease([tree] { QDestroyAvlTree(tree); });
      scope.OnRelease([handle] { QFindCloseAvlTree(handle); }, index);
      return address(handle);
    }
    case Kind::kDictionary: {
      Dictionary *dictionary = NewDictionary({1, 2, 3});
      scope.OnRelease([dictionary] { QDestroyDictionary(dictionary); }, index);
      scope.OnRefusal([dictionary] {
        return CheckDictionary(dictionary, {1, 2, 3}, "the valid dictionary");
      });
      return address(dictionary);
    }
    case Kind::kDictionaryFind: {
      Dictionary *dictionary = NewDictionary({1, 2, 3});
      DictionaryFind *find = nullptr;
      void *key = nullptr, *value = nullptr;
      QFindFirstDictionary(dictionary, nullptr, &find, &key, &value);
      scope.OnRelease([dictionary] { QDestroyDictionary(dictionary); });
      scope.OnRelease([find] { QFindCloseDictionary(find); }, index);
      return address(find);
    }
    case Kind::kSortedSet: {
      SortedSet *set = NewSet({1, 2, 3});
      scope.OnRelease([set] { QSETFree(set); }, index);
      scope.OnRefusal([set] { return CheckSet(set, {1, 2, 3}, "the valid sorted set"); });
      return address(set);
    }
    case Kind::kSharedHeap: {
      void *heap = QSHmallocfrombuffer(w.Fresh("h").c_str(), kHeapContent, sizeof kHeapContent, 0);
      scope.OnRelease([heap] { QSHfree(heap); }, index);
      scope.OnRefusal([heap] { return CheckHeap(heap, "the valid shared heap"); });
      return address(heap);
    }
    case Kind::kSyncElement: {
      QelSyncElement element = NewSyncElement();
      // Held as a caller holds an element it is about to release or convert.
      switch (static_cast<SyncHold>(p.valid)) {
        case SyncHold::kFree: break;
        case SyncHold::kShared: QAdquireSyncLite(element); break;
        case SyncHold::kExclusive: QAdquireSyncExclusive(element); break;
      }
      // Destroying does not look at holds.
      scope.OnRelease([element]() mutable { QDestroySyncElement(&element); }, index);
      return address(element);
    }
    case Kind::kMutex:
    case Kind::kEvent:
    case Kind::kSemaphore:
    case Kind::kMapping:
    case Kind::kFile:
    case Kind::kThread:
    case Kind::kToken:
    case Kind::kWaitable:
    case Kind::kAnyKernel: {
      if (p.valid != 0) return p.valid;
      HANDLE h = nullptr;
      switch (p.kind) {
        case Kind::kMutex: h = CreateMutexW(nullptr, TRUE, nullptr); break;  // owned: releasable
        // The event starts unsignalled, while the one for kWaitable below is signalled, so that a
        // wait on a valid waitable does not block.
        case Kind::kEvent:
        case Kind::kAnyKernel: h = CreateEventW(nullptr, TRUE, FALSE, nullptr); break;
        case Kind::kWaitable: h = CreateEventW(nullptr, TRUE, TRUE, nullptr); break;
        case Kind::kSemaphore:
          // Starts at 0, so the refusal check can tell a release: with the count still 0 the wait
          // times out, after a release it succeeds.
          h = CreateSemaphoreW(nullptr, 0, 10, nullptr);
          scope.OnRefusal([h] {
            return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? "" : "the valid semaphore was released";
          });
          break;
        case Kind::kMapping:
          h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
          break;
        case Kind::kFile: {
          const std::wstring path = Widen(w.Fresh("f")) + L".txt";
          WriteFileOf(path, kFileContent);
          h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
          break;
        }
        case Kind::kThread: {
          // A thread that has started and waits: Wine may end the whole process, with exit code
          // 0, when a thread created suspended is terminated before it ever ran.
          HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          auto *events = static_cast<HANDLE *>(scope.Scratch(2 * sizeof(HANDLE)));
          events[0] = started;
          events[1] = release;
          h = CreateThread(nullptr, 0, &ThreadParksUntilReleased, events, 0, nullptr);
          // The thread is known to run before the case gets its handle; the wait is limited to ten
          // seconds.
          WaitForSingleObject(started, 10000);
          scope.OnRelease([h, started, release] {
            CloseHandle(h);
            CloseHandle(started);
            CloseHandle(release);
          });
          scope.OnRelease([h, release] {  // released first: before the handles close
            SetEvent(release);
            WaitForSingleObject(h, 10000);
          });
          // Returns from here because the common release below would close the handle a second
          // time.
          return address(h);
        }
        case Kind::kToken: OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &h); break;
        default: break;
      }
      scope.OnRelease([h] { CloseHandle(h); }, index);
      return address(h);
    }
    // A pseudo handle, which needs no closing.
    case Kind::kProcess: return address(GetCurrentProcess());
    case Kind::kSearch: {
      WIN32_FIND_DATAW data;
      // The world's own file lies in the current directory, so the pattern has at least one match
      // and the search handle is good.
      HANDLE search = FindFirstFileW(L"*", &data);
      scope.OnRelease([search] { FindClose(search); }, index);
      return address(search);
    }
  }
  return 0;
}

// Builds the one bad value a case is about. The array cases read their count from args, so the
// valid length argument must already be there when this is called.
Word World::BadArgument(const Row &row, const Case &c, const Word *args, CaseScope &scope) {
  Impl &w = *impl_;
  const Param &p = row.params[c.param];
  using qeltest::TestPages;
  const auto address = [](const void *a) { return static_cast<Word>(reinterpret_cast<uintptr_t>(a)); };
  const bool wide = IsWideText(p.kind);
  switch (c.id) {
    case C::kNull: return 0;
    case C::kUnmapped: return address(w.pages.page(TestPages::kReserved));
    case C::kNoAccess: return address(w.pages.page(TestPages::kNoAccess));
    case C::kGuard: return address(w.pages.page(TestPages::kGuard));
    case C::kReadOnly: return address(w.pages.page(TestPages::kReadOnly));
    case C::kStraddle: {
      // Two readable bytes, then no access: a 4-byte read from here gets half its data before it
      // faults.
      std::memset(w.tail_end - 2, 0x5A, 2);
      return address(w.tail_end - 2);
    }
    case C::kUnterminated: return w.AtTail(wide, 3, false);
    case C::kEmpty: return w.Text(scope, wide, "");
    case C::kOneChar: return w.Text(scope, wide, "x");
    case C::kLongest: {
      const Word at = w.AtTail(wide, c.detail, true);
      if (IsPrivateName(p.kind)) {
        // A name of its own, so that children running at once do not share one object.
        for (size_t i = 0; i < w.stem.size() && i < c.detail; ++i) {
          if (wide)
            reinterpret_cast<wchar_t *>(at)[i] = static_cast<wchar_t>(w.stem[i]);
          else
            reinterpret_cast<char *>(at)[i] = w.stem[i];
        }
      }
      return at;
    }
    case C::kTooLong: {
      const size_t unit = wide ? 2 : 1;
      // Taken from the scratch and not from the tail, so its length is not limited by kTailPages
      // and a call can read it to the end.
      char *text = static_cast<char *>(scope.Scratch((c.detail + 1) * unit));
      for (size_t i = 0; i < c.detail; ++i) {
        if (wide)
          reinterpret_cast<wchar_t *>(text)[i] = L'a';
        else
          text[i] = 'a';
      }
      return address(text);  // the scratch is zero-filled: terminated
    }
    case C::kRefusedChar: {
      // In a full path, the character goes into the last component.
      std::string text = p.kind == Kind::kWideFilePath ? w.work + "\\a" : "a";
      // With an asterisk as the detail the text becomes a*b, or the work directory followed by
      // \a*b for a full path, so the character stands inside the name and not at an edge.
      text += static_cast<char>(c.detail);
      text += "b";
      return w.Text(scope, wide, text);
    }
    case C::kMisaligned: {
      if (IsLink(p.kind)) {
        // One byte into a live node or entry: the memory is readable, so only the alignment is
        // wrong, and a write through it shows up in CheckLiveObjects.
        return address(reinterpret_cast<char *>(p.kind == Kind::kTreeNode
                                                    ? static_cast<void *>(&w.nodes.left)
                                                    : static_cast<void *>(&w.list.first)) +
                       1);
      }
      // The live object of the parameter's own family, so that nothing but the added byte is
      // wrong. A kind not named here gets the heap.
      const Fixture own = p.kind == Kind::kAvlTree          ? Fixture::kTree
                          : p.kind == Kind::kAvlEnum        ? Fixture::kTreeEnum
                          : p.kind == Kind::kDictionary     ? Fixture::kDictionary
                          : p.kind == Kind::kDictionaryFind ? Fixture::kDictionaryFind
                          : p.kind == Kind::kSortedSet      ? Fixture::kSet
                          : p.kind == Kind::kSyncElement    ? Fixture::kSyncElement
                                                            : Fixture::kHeap;
      return address(static_cast<char *>(w.FixtureAddress(own)) + 1);
    }
    case C::kFreed:
      // Each object is made and ended through its family's own calls, and the old address or
      // number is passed on. Nothing else should be created in between, as a new object could take
      // the same place.
      switch (p.kind) {
        case Kind::kAvlTree: {
          AvlTree *tree = NewTree({1, 2, 3});
          QDestroyAvlTree(tree);
          return address(tree);
        }
        case Kind::kAvlEnum: {
          AvlTree *tree = NewTree({1, 2, 3});
          // The tree stays alive until the case is over, so only the enumeration handle is stale
          // and not the tree behind it.
          scope.OnRelease([tree] { QDestroyAvlTree(tree); });
          AvlEnum *handle = nullptr;
          void *element = nullptr;
          QFindFirstAvlTree(tree, nullptr, &handle, &element);
          QFindCloseAvlTree(handle);
          return address(handle);
        }
        case Kind::kDictionary: {
          Dictionary *dictionary = NewDictionary({1, 2, 3});
          QDestroyDictionary(dictionary);
          return address(dictionary);
        }
        case Kind::kDictionaryFind: {
          Dictionary *dictionary = NewDictionary({1, 2, 3});
          scope.OnRelease([dictionary] { QDestroyDictionary(dictionary); });
          DictionaryFind *find = nullptr;
          void *key = nullptr, *value = nullptr;
          QFindFirstDictionary(dictionary, nullptr, &find, &key, &value);
          QFindCloseDictionary(find);
          return address(find);
        }
        case Kind::kSortedSet: {
          SortedSet *set = NewSet({1, 2, 3});
          QSETFree(set);
          return address(set);
        }
        case Kind::kSharedHeap: {
          void *heap = QSHmalloc(w.Fresh("h").c_str(), 16, 0);
          QSHfree(heap);
          return address(heap);
        }
        case Kind::kSyncElement: return address(DestroyedSyncElement());
        case Kind::kStagingNumber: {
          const uint32_t n = NewStagingSlot();
          // The number is returned after the slot is given up, so it has the form of a real one
          // but names nothing.
          QELADM_InvalidateSHM(n);
          return n;
        }
        case Kind::kVirtualBlock: {
          void *block = QmallocX(4096, 0);
          QfreeX(block);
          return address(block);
        }
        case Kind::kView: {
          HANDLE mapping =
              CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
          void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
          UnmapViewOfFile(view);
          CloseHandle(mapping);
          return address(view);
        }
        case Kind::kSearch: {
          WIN32_FIND_DATAW data;
          HANDLE search = FindFirstFileW(L"*", &data);
          FindClose(search);
          return address(search);
        }
        default: return 0;
      }
    // The detail is the Fixture to pass, a live object of a family the parameter does not expect.
    case C::kOtherFamily: return address(w.FixtureAddress(static_cast<Fixture>(c.detail)));
    case C::kGarbage: return c.detail;
    case C::kInvalidHandleValue: return address(INVALID_HANDLE_VALUE);
    case C::kClosedHandle: return address(ClosedHandle());
    // An event parameter gets the mutex and any other kind gets the event, so the handle is valid
    // but of the wrong type.
    case C::kOtherType: return address(p.kind == Kind::kEvent ? w.mutex : w.event);
    case C::kRecordAsHandle:
    case C::kDataAsCode:
      if (p.kind == Kind::kAvlOptions) {
        auto *options = static_cast<AvlFindOptions *>(scope.Scratch(sizeof(AvlFindOptions)));
        *options = {QEL_AVL_FIND_OPTIONS_SIZE, QEL_AVL_FIND_FILTER, QEL_AVL_FIND_OPTIONS_VERSION,
                    reinterpret_cast<AvlFilterRoutine>(reinterpret_cast<void *>(w.set)), nullptr,
                    nullptr};
        return address(options);
      }
      if (p.kind == Kind::kDictionaryFilter) {
        auto *filter = static_cast<DictionaryFilter *>(scope.Scratch(sizeof(DictionaryFilter)));
        filter->filter = reinterpret_cast<DictionaryFilterRoutine>(reinterpret_cast<void *>(w.set));
        return address(filter);
      }
      // For the remaining kinds the address of the live set itself is the argument, whether a
      // handle or a routine is expected.
      return address(w.set);
    case C::kSize: return c.detail;
    case C::kBadContent:
      if (p.kind == Kind::kAvlOptions) {
        auto *options = static_cast<AvlFindOptions *>(scope.Scratch(sizeof(AvlFindOptions)));
        *options = {c.detail == 0 ? 0u : QEL_AVL_FIND_OPTIONS_SIZE,
                    0,
                    c.detail == 0 ? QEL_AVL_FIND_OPTIONS_VERSION : 2u,
                    nullptr,
                    nullptr,
                    nullptr};
        return address(options);
      }
      if (p.kind == Kind::kSyncSlot) {
        auto *variable = static_cast<QelSyncElement *>(scope.Scratch(sizeof(QelSyncElement)));
        // The detail is an index from 0 to 3: a destroyed element, NULL, an address that was never
        // an element, and a live object of another family. The variable itself is good memory, so
        // only its content is bad.
        const QelSyncElement contents[] = {DestroyedSyncElement(), nullptr, Key(0xDEADBEEF), w.set};
        *variable = contents[c.detail];
        const QelSyncElement content = *variable;
        scope.OnRefusal(
            [variable, content] { return *variable == content ? "" : "the variable was written"; });
        return address(variable);
      }
      if (p.kind == Kind::kTreeNode) {
        // The node can be read, and the fault comes only when its parent link is followed into the
        // reserved page.
        auto *node = static_cast<BinaryTreeNode *>(scope.Scratch(sizeof(BinaryTreeNode)));
        *node = {reinterpret_cast<BinaryTreeNode *>(w.pages.page(TestPages::kReserved)), nullptr,
                 nullptr};
        return address(node);
      }
      {
        auto *entry = static_cast<ListEntry *>(scope.Scratch(sizeof(ListEntry)));
        auto *unmapped = reinterpret_cast<ListEntry *>(w.pages.page(TestPages::kReserved));
        *entry = {unmapped, unmapped};
        return address(entry);
      }
    case C::kArrayWithClosed:
    case C::kArrayWithGarbage: {
      // Uses the count the call will really get. Without a length parameter the array stands for a
      // single handle.
      const size_t count = p.length_of >= 0 ? static_cast<size_t>(args[p.length_of]) : 1;
      auto *handles = static_cast<HANDLE *>(scope.Scratch(sizeof(HANDLE) * (count + 1)));
      // At most 64 entries are filled. The scratch is zeroed, so with a count of 70 the last six
      // stay NULL.
      for (size_t i = 0; i < count && i < 64; ++i) {
        handles[i] = c.id == C::kArrayWithClosed ? ClosedHandle() : reinterpret_cast<HANDLE>(0xDEADBEEF);
      }
      return address(handles);
    }
    case C::kDanglingDescriptor: {
      if (p.kind == Kind::kSecurity) {
        auto *attributes =
            static_cast<SECURITY_ATTRIBUTES *>(scope.Scratch(sizeof(SECURITY_ATTRIBUTES)));
        *attributes = {sizeof(SECURITY_ATTRIBUTES), w.pages.page(TestPages::kReserved), FALSE};
        return address(attributes);
      }
      // A fixed 64 entries, whatever count the call is given, each with an identifier that points
      // to the reserved page.
      auto *entries = static_cast<SID_AND_ATTRIBUTES *>(scope.Scratch(sizeof(SID_AND_ATTRIBUTES) * 64));
      for (int i = 0; i < 64; ++i) entries[i] = {w.pages.page(TestPages::kReserved), 0};
      return address(entries);
    }
    default: return 0;
  }
}

// Undoes what a call gave its caller, as row.release says: either the returned value, or something
// reached through the argument that row.release_param names.
void World::ReleaseResult(const Row &row, Word result, const Word *args) {
  const auto as = [result]() { return reinterpret_cast<void *>(static_cast<uintptr_t>(result)); };
  const auto pointer = [args](int param) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(args[param]));
  };
  // An out variable the call wrote: neither NULL nor the pattern it was given.
  const auto out = [&](int param) -> void * {
    if (param < 0) return nullptr;
    auto *variable = reinterpret_cast<void **>(static_cast<uintptr_t>(args[param]));
    if (variable == nullptr) return nullptr;
    void *value = *variable;
    // An untouched variable still holds the bytes ValidArgument put there, 0xA5 throughout. It
    // must not be released, as it is no object.
    if (value == nullptr || Filled(&value, sizeof value, kPattern)) return nullptr;
    return value;
  };
  switch (row.release) {
    case Release::kNone: break;
    case Release::kQfree: Qfree(as()); break;
    case Release::kQfreeX: QfreeX(as()); break;
    case Release::kCloseHandle: CloseHandle(as()); break;
    case Release::kFindClose: FindClose(as()); break;
    case Release::kUnmapView: UnmapViewOfFile(as()); break;
    case Release::kSharedHeap: QSHfree(as()); break;
    case Release::kAvlTree: QDestroyAvlTree(static_cast<AvlTree *>(as())); break;
    case Release::kSortedSet: {
      auto *set = static_cast<SortedSet *>(as());
      // The set comes from the tested call and may have no routines yet, so they are put in place
      // before the free that may need them.
      QSETSetConfig(set, SET_CONFIG_COMPARE, reinterpret_cast<void *>(&SetCompare));
      QSETSetConfig(set, SET_CONFIG_DUPLICATE, reinterpret_cast<void *>(&SetDuplicate));
      QSETSetConfig(set, SET_CONFIG_RELEASE, reinterpret_cast<void *>(&SetRelease));
      QSETFree(set);
      break;
    }
    case Release::kThread:
      // The thread may still be suspended, so it is run to its end before its handle is closed and
      // nothing is left running into the next case.
      FinishThread(as());
      CloseHandle(as());
      break;
    case Release::kLeaveLock:
      // The lock is the one passed in, so it comes from the arguments and not from the result.
      QLeaveCriticalSection(
          reinterpret_cast<QelLockHandle>(static_cast<uintptr_t>(args[row.release_param])));
      break;
    case Release::kOutHandle:
      if (void *h = out(row.release_param)) CloseHandle(h);
      break;
    case Release::kOutAvlEnum:
      if (void *h = out(row.release_param)) QFindCloseAvlTree(static_cast<AvlEnum *>(h));
      break;
    case Release::kOutDictionary:
      if (void *h = out(row.release_param)) QDestroyDictionary(static_cast<Dictionary *>(h));
      break;
    case Release::kOutDictionaryFind:
      if (void *h = out(row.release_param)) QFindCloseDictionary(static_cast<DictionaryFind *>(h));
      break;
    case Release::kOutSyncElement:
      if (out(row.release_param) != nullptr) {
        // The destroy wants the variable's address, so out only tells whether there is something
        // to destroy and pointer hands the variable over.
        QDestroySyncElement(static_cast<QelSyncElement *>(pointer(row.release_param)));
      }
      break;
    case Release::kOutStagingSlot: {
      uint32_t n = kUnwrittenNumber;
      // A staging number has 32 bits, so it is compared with kUnwrittenNumber and not read through
      // out, which looks at a whole pointer.
      std::memcpy(&n, pointer(row.release_param), sizeof n);
      if (n != kUnwrittenNumber) QELADM_InvalidateSHM(n);
      break;
    }
    case Release::kAdminBlock:
      // The block is freed by the name that was passed to the call.
      QELADM_FreeSHM(static_cast<const char *>(pointer(row.release_param)));
      break;
    case Release::kOutLockSlot:
      if (out(row.release_param) != nullptr) {
        QDeleteCriticalSection(
            reinterpret_cast<QelLockHandle *>(static_cast<uintptr_t>(args[row.release_param])));
      }
      break;
  }
}

}  // namespace qelbad
