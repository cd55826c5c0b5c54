// qeldemo: loads qelalloc.dll like any product module and shows the library at work: the frame, the
// OS layer, an ordered container, and a shared heap followed by a second process.
//
//   qeldemo.exe                      the whole demonstration
//   qeldemo.exe --reader NAME EVENT  (started by the demonstration itself) the reading process
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qelalloc.h"

namespace {

void Section(const char *title) { std::printf("\n== %s\n", title); }

void ShowFrame() {
  Section("frame");
  std::printf("interface version: %u\n", GetAllocVersion());

  const MsTime start = GetMsTime();
  Sleep(50);
  const MsTime end = GetMsTime();
  const MsTime elapsed = DiffMsTime(start, end);
  const unsigned long long since_1601 = (static_cast<unsigned long long>(end.high) << 32) | end.low;
  std::printf("millisecond clock: %llu ms since 1601; a 50 ms sleep measured %u ms\n", since_1601,
              elapsed.low);

  char *copy = Qstrdup("shared support library");
  void *pages = QcallocX(4, 4096);
  std::printf("Qstrdup copy: \"%s\"; QcallocX(4, 4096) pages at %p, zero-filled: %s\n", copy, pages,
              pages != nullptr && static_cast<unsigned char *>(pages)[4 * 4096 - 1] == 0 ? "yes" : "no");
  std::printf("QcallocX(0x10000, 0x10001), a product over 32 bits: %p\n", QcallocX(0x10000, 0x10001));
  QSafeFree(reinterpret_cast<void **>(&copy));
  QfreeX(pages);

  QelLockHandle lock = nullptr;
  QInitializeCriticalSection(&lock);
  QEnterCriticalSection(lock);
  QEnterCriticalSection(lock);  // re-entrant for the owner
  QLeaveCriticalSection(lock);
  QLeaveCriticalSection(lock);
  QDeleteCriticalSection(&lock);
  volatile int64_t value = 0x1111111122222222LL;
  const int64_t old = QInterlockedExchange64(&value, 0x3333333344444444LL);
  std::printf("lock handle created, entered twice, deleted (slot now %p); exchange64 old %llx new %llx\n",
              lock, static_cast<unsigned long long>(old), static_cast<unsigned long long>(value));
}

void ShowOsLayer() {
  Section("operating-system layer");
  std::printf("OS: \"%s\", type %u, code 0x%04X\n", GetOSVersionString(), GetOSType(), GetOSVersion());

  // Scope 1 puts the name in the global namespace on systems that have one.
  const std::string name = "qeldemo_mutex_" + std::to_string(GetCurrentProcessId());
  HANDLE mutex = QCreateMutex(GetNULLSecurityAttr(), FALSE, name.c_str(), 1);
  const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
  HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, global.c_str());
  std::printf("QCreateMutex(\"%s\", scope 1) %s; it opens as Global\\%s: %s\n", name.c_str(),
              mutex != nullptr ? "created" : "failed", name.c_str(), seen != nullptr ? "yes" : "no");
  if (seen != nullptr) CloseHandle(seen);
  if (mutex != nullptr) QCloseHandle(mutex);
}

int32_t QEL_CALLBACK CompareNumbers(AvlTree *, const void *key, const void *element) {
  const auto a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(element);
  return a < b ? -1 : a > b ? 1 : 0;
}

int32_t QEL_CALLBACK OnlyEven(AvlTree *, void *element, void *) {
  return (reinterpret_cast<uintptr_t>(element) % 2 == 0) ? 0 : 1;
}

void ShowContainers() {
  Section("containers");
  AvlTree *tree = QCreateAvlTree(CompareNumbers, 10, nullptr);
  for (uintptr_t n : {42u, 7u, 19u, 3u, 88u, 64u, 5u, 20u, 11u, 30u}) {
    QInsertAvlTree(tree, reinterpret_cast<void *>(n));
  }
  QRemoveAvlTree(tree, reinterpret_cast<void *>(uintptr_t{19}));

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
    do std::printf(" %u", static_cast<unsigned>(reinterpret_cast<uintptr_t>(element)));
    while (QFindNextAvlTree(handle, &element));
    QFindCloseAvlTree(handle);
  }
  AvlTreeStats stats{};
  QGetInfoAvlTree(tree, QEL_AVL_INFO_STATS, &stats, sizeof(stats));
  std::printf("\nelements %u, pooled nodes %u\n", stats.in_use_count, stats.free_count);
  QDestroyAvlTree(tree);
}

// The reading process: attaches and reads the first version, then makes no call while the writer
// publishes a second version and closes it. Only this process's watcher thread can have kept that
// version alive, by staging it in the background; the reader then switches to it.
int RunReader(const char *heap_name, const char *event_name) {
  void *heap = QSHattach(heap_name, 0);
  if (heap == nullptr) {
    std::printf("  [reader %lu] no heap named %s\n", GetCurrentProcessId(), heap_name);
    return 1;
  }
  // One call after the other: the order of a call's arguments is the compiler's choice, and
  // QSHgetbuffer is what moves the staged version into use.
  const int slot = QSHgetid(heap);
  const uint32_t size = QSHgetsize(heap);
  const char *first_text = static_cast<const char *>(QSHgetbuffer(heap));
  std::printf("  [reader %lu] attached; slot %d, %u bytes until QSHgetbuffer, which gives \"%s\"\n",
              GetCurrentProcessId(), slot, size, first_text);
  const std::string writer_done_name = std::string(event_name) + "_done";
  HANDLE writer_done = QCreateEvent(GetNULLSecurityAttr(), TRUE, FALSE, writer_done_name.c_str(), 0);
  HANDLE read_first = QOpenEvent(EVENT_MODIFY_STATE, FALSE, event_name, 0);
  QSetEvent(read_first);
  QCloseHandle(read_first);

  std::printf("  [reader %lu] waiting, no calls on the heap...\n", GetCurrentProcessId());
  QWaitForSingleObject(writer_done, 30000);
  QCloseHandle(writer_done);
  const int changed = QSHhaschanged(heap);
  std::printf("  [reader %lu] QSHhaschanged: %d%s\n", GetCurrentProcessId(), changed,
              changed == 1 ? " (version B outlived its publisher: this process's watcher thread had "
                             "staged it)"
                           : "");
  if (changed == 1) {
    const char *text = static_cast<const char *>(QSHgetbuffer(heap));
    std::printf("  [reader %lu] QSHgetbuffer switched to slot %d: \"%s\"\n", GetCurrentProcessId(),
                QSHgetid(heap), text);
  }
  QSHfree(heap);
  return changed == 1 ? 0 : 2;
}

void ShowSharedHeap(const char *self) {
  Section("shared heap");
  const std::string heap_name = "qeldemo_heap_" + std::to_string(GetCurrentProcessId());
  const std::string event_name = heap_name + "_read";
  HANDLE read_first = QCreateEvent(GetNULLSecurityAttr(), TRUE, FALSE, event_name.c_str(), 0);
  HANDLE writer_done =
      QCreateEvent(GetNULLSecurityAttr(), TRUE, FALSE, (event_name + "_done").c_str(), 0);

  const char first[] = "version A, published by the writer";
  void *writer = QSHmallocfrombuffer(heap_name.c_str(), first, sizeof(first), 0);
  std::printf("[writer %lu] published \"%s\" in slot %d\n", GetCurrentProcessId(), first,
              QSHgetid(writer));

  std::string command = std::string("\"") + self + "\" --reader " + heap_name + " " + event_name;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION reader{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &reader)) {
    std::printf("could not start the reader (error %lu)\n", GetLastError());
    QSHfree(writer);
    QCloseHandle(writer_done);
    QCloseHandle(read_first);
    return;
  }
  QWaitForSingleObject(read_first, 20000);

  const char second[] = "version B, published and closed while the reader made no call";
  void *next = QSHmallocfrombuffer(heap_name.c_str(), second, sizeof(second), 0);
  std::printf("[writer %lu] published \"%s\" in slot %d\n", GetCurrentProcessId(), second,
              QSHgetid(next));
  // The reader's watcher looks for new versions every 2 seconds.
  Sleep(3000);
  QSHfree(next);
  QSHfree(writer);
  std::printf("[writer %lu] closed both of its versions\n", GetCurrentProcessId());
  QSetEvent(writer_done);

  QWaitForSingleObject(reader.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(reader.hProcess, &code);
  std::printf("[writer %lu] reader finished with %lu\n", GetCurrentProcessId(), code);
  QCloseHandle(reader.hThread);
  QCloseHandle(reader.hProcess);
  QCloseHandle(writer_done);
  QCloseHandle(read_first);
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 4 && std::strcmp(argv[1], "--reader") == 0) return RunReader(argv[2], argv[3]);
  ShowFrame();
  ShowOsLayer();
  ShowContainers();
  ShowSharedHeap(argv[0]);
  return 0;
}
