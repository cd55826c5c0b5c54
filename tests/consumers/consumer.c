/* A program as a user of the DLL writes it: it calls a few exports and exits with 42 when each gave
 * what it should, or with the number of the first check that failed. Built by the consumer projects
 * (mingw, through the CMake package or add_subdirectory) and by the MSVC-style link test (clang and
 * lld-link without a Windows SDK or C runtime, so it uses nothing but the library and kernel32). */
#include "qel_list.h"
#include "qel_locks.h"
#include "qel_memory.h"
#include "qel_osversion.h"
#include "qel_sharedheap.h"

static int RunChecks(void) {
  static const char text[] = "consumer";
  char *copy;
  size_t i;
  ListEntry head, entry;
  volatile int32_t counter = 41;
  volatile int64_t wide = 0;

  if (GetAllocVersion() != 2) return 1;

  copy = Qstrdup(text);
  if (copy == NULL) return 2;
  for (i = 0; i < sizeof text; ++i)
    if (copy[i] != text[i]) return 3;
  Qfree(copy);

  QInitializeDoubleLinkedList(&head);
  QInsertTailList(&head, &entry);
  if (QIsListEmpty(&head) || QRemoveHeadList(&head) != &entry || !QIsListEmpty(&head)) return 4;

  if (QInterlockedIncrement(&counter) != 42) return 5;
  /* Serialised by a lock the DLL makes when it loads. */
  QInterlockedExchange64(&wide, (int64_t)1 << 40);
  if (QInterlockedExchange64(&wide, 0) != (int64_t)1 << 40) return 6;

  if (GetOSType() != QEL_OS_TYPE_NT || GetOSVersion() <= QEL_OS_NT4) return 7;

  /* The argument-less exports accept whatever a caller passes. */
  if (QSHrealloc(0, 1) != 1 || QSHcanupdate() != 1 || QSHsynclost("any", 2) != 0) return 8;

  return 42;
}

#if defined(_MSC_VER) && !defined(__MINGW32__)
/* No C runtime here: the program's own entry point, and the one kernel32 export it needs. */
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
void __cdecl ConsumerEntry(void) { ExitProcess((unsigned int)RunChecks()); }
#else
int main(void) { return RunChecks(); }
#endif
