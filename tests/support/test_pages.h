// Pages laid out for tests of code that must never fault on a caller's pointer: committed
// read-write, no-access, guard, read-only, then a reserved page that was never committed.
#pragma once

#include <windows.h>

#include <cstddef>

namespace qeltest {

class TestPages {
 public:
  TestPages() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char *>(VirtualAlloc(nullptr, page_ * 5, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base_, page_ * 4, MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(page(1), page_, PAGE_NOACCESS, &old);
    VirtualProtect(page(2), page_, PAGE_READWRITE | PAGE_GUARD, &old);
    VirtualProtect(page(3), page_, PAGE_READONLY, &old);
  }
  ~TestPages() { VirtualFree(base_, 0, MEM_RELEASE); }
  TestPages(const TestPages &) = delete;
  TestPages &operator=(const TestPages &) = delete;

  static constexpr int kReadWrite = 0, kNoAccess = 1, kGuard = 2, kReadOnly = 3, kReserved = 4;
  char *page(int index) const { return base_ + page_ * index; }
  size_t size() const { return page_; }
  bool GuardStillArmed() const {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(page(kGuard), &info, sizeof info);
    return (info.Protect & PAGE_GUARD) != 0;
  }

 private:
  size_t page_ = 0;
  char *base_ = nullptr;
};

}  // namespace qeltest
