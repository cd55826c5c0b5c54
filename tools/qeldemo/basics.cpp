// The library inside one process: the frame, the OS layer and an ordered container.
#include <windows.h>

#include <cstdio>
#include <string>

#include "demo.h"
#include "qelalloc.h"

namespace qeldemo {

namespace {

void ShowFrame() {
  std::printf("interface version: %u\n", GetAllocVersion());

  const MsTime start = GetMsTime();
  Sleep(50);
  const MsTime end = GetMsTime();
  const MsTime elapsed = DiffMsTime(start, end);
  // The cast to 64 bits comes before the shift: a 32-bit high half shifted by 32 would be
  // undefined and lose its value.
  const unsigned long long since_1601 = (static_cast<unsigned long long>(end.high) << 32) | end.low;
  std::printf("millisecond clock: %llu ms since 1601; a 50 ms sleep measured %u ms\n", since_1601,
              elapsed.low);

  char *copy = Qstrdup("shared support library");
  void *pages = QcallocX(4, 4096);
  // Only the last of the 16384 bytes, index 16383, is read for the zero-fill verdict, and the null
  // test before it keeps a failed allocation from being dereferenced.
  std::printf(
      "Qstrdup copy: \"%s\"; QcallocX(4, 4096) pages at %p, zero-filled: %s\n", copy, pages,
      pages != nullptr && static_cast<unsigned char *>(pages)[4 * 4096 - 1] == 0 ? "yes" : "no");
  // The full product is 0x100010000; cut to 32 bits it would be 0x10000, a plausible 64 KB request
  // far smaller than the one asked for.
  std::printf("QcallocX(0x10000, 0x10001), a product over 32 bits: %p\n",
              QcallocX(0x10000, 0x10001));
  // This call takes the address of the pointer, while QfreeX gets a copy, so pages still holds its
  // old value afterwards.
  QSafeFree(reinterpret_cast<void **>(&copy));
  QfreeX(pages);

  QelLockHandle lock = nullptr;
  QInitializeCriticalSection(&lock);
  // Each enter is paired with a leave before the delete, so the lock is no longer held when it
  // goes away.
  QEnterCriticalSection(lock);
  QEnterCriticalSection(lock);  // re-entrant for the owner
  QLeaveCriticalSection(lock);
  QLeaveCriticalSection(lock);
  QDeleteCriticalSection(&lock);
  volatile int64_t value = 0x1111111122222222LL;
  const int64_t old = QInterlockedExchange64(&value, 0x3333333344444444LL);
  std::printf(
      "lock handle created, entered twice, deleted (slot now %p); exchange64 old %llx new %llx\n",
      lock, static_cast<unsigned long long>(old), static_cast<unsigned long long>(value));
}

void ShowOsLayer() {
  std::printf("OS: \"%s\", type %u, code 0x%04X\n", GetOSVersionString(), GetOSType(),
              GetOSVersion());

  // Scope 1 puts the name in the global namespace on systems that have one.
  const std::string name = "qeldemo_mutex_" + std::to_string(GetCurrentProcessId());
  HANDLE mutex = QCreateMutex(GetNULLSecurityAttr(), FALSE, name.c_str(), 1);
  // Widening char by char is right only because the name is pure ASCII: a fixed prefix and decimal
  // digits.
  const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
  // Opened while the first handle is still held, since a named mutex disappears with its last
  // handle.
  HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, global.c_str());
  std::printf("QCreateMutex(\"%s\", scope 1) %s; it opens as Global\\%s: %s\n", name.c_str(),
              mutex != nullptr ? "created" : "failed", name.c_str(),
              seen != nullptr ? "yes" : "no");
  if (seen != nullptr) CloseHandle(seen);
  if (mutex != nullptr) QCloseHandle(mutex);
}

// The elements are small integers stored in the pointers themselves, never dereferenced. Comparing
// avoids a pointer-wide difference being cut to 32 bits; key 7 against element 42 gives -1.
int32_t QEL_CALLBACK CompareNumbers(AvlTree *, const void *key, const void *element) {
  const auto a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

int32_t QEL_CALLBACK OnlyEven(AvlTree *, void *element, void *) {
  return (reinterpret_cast<uintptr_t>(element) % 2 == 0) ? 0 : 1;
}

void ShowContainers() {
  AvlTree *tree = QCreateAvlTree(CompareNumbers, 10, nullptr);
  for (uintptr_t n : {42u, 7u, 19u, 3u, 88u, 64u, 5u, 20u, 11u, 30u}) {
    QInsertAvlTree(tree, reinterpret_cast<void *>(n));
  }
  QRemoveAvlTree(tree, reinterpret_cast<void *>(uintptr_t{19}));

  // Nine numbers remain after 19 is removed; the even ones from 10 on are 20, 30, 42, 64 and 88.
  // The start key 10 is not itself an element.
  AvlFindOptions options{};
  options.size = QEL_AVL_FIND_OPTIONS_SIZE;
  options.version = QEL_AVL_FIND_OPTIONS_VERSION;
  options.flags = QEL_AVL_FIND_START_KEY | QEL_AVL_FIND_FILTER;
  options.filter = OnlyEven;
  options.start_key = reinterpret_cast<void *>(uintptr_t{10});
  AvlEnum *handle = nullptr;
  void *element = nullptr;
  std::printf("AVL tree, even elements from 10 on:");
  if (QFindFirstAvlTree(tree, &options, &handle, &element)) {
    // The first find has already delivered an element, so it is printed before the next one is
    // fetched.
    do std::printf(" %u", static_cast<unsigned>(reinterpret_cast<uintptr_t>(element)));
    while (QFindNextAvlTree(handle, &element));
    QFindCloseAvlTree(handle);
  }
  AvlTreeStats stats{};
  QGetInfoAvlTree(tree, QEL_AVL_INFO_STATS, &stats, sizeof(stats));
  std::printf("\nelements %u, pooled nodes %u\n", stats.in_use_count, stats.free_count);
  QDestroyAvlTree(tree);
}

}  // namespace

void ShowBasics() {
  Section("1. in one process: the frame, the OS layer, an AVL tree");
  ShowFrame();
  ShowOsLayer();
  ShowContainers();
}

}  // namespace qeldemo
