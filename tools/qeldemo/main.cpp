// qeldemo: loads qelalloc.dll like any product module and shows the library at work.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "qelalloc.h"

namespace {

void ShowFrame() {
  std::printf("qelalloc interface version: %u\n", GetAllocVersion());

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

}  // namespace

int main() {
  ShowFrame();
  return 0;
}
