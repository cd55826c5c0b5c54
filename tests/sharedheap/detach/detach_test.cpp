// The last shared heap handle of a process closed from another module's detach routine, and a
// process that ends with handles open. Linked with qelalloc.dll, as the product's modules are.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <string>

#include "../heap_test_util.h"
#include "detach_report.h"

namespace {

using namespace heaptest;

constexpr wchar_t kDetachDll[] = L"sharedheap_detach_dll.dll";

std::set<DWORD> ThreadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

// Tests that closing the last handle inside a DLL's detach routine (the loader lock held) tells the
// watcher to stop without waiting for it and without terminating it: the watcher is still there
// when the close returns (it cannot end while the loader lock is held), and it ends by itself once
// the unload is over. Unloaded and loaded again several times.
TEST(SharedHeapDetach, LastCloseInDetachRoutineLeavesTheWatcherToEndItself) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string name = UniqueHeapName("detach");
    const std::set<DWORD> before = ThreadsOfThisProcess();
    HMODULE module = LoadLibraryW(kDetachDll);
    ASSERT_NE(module, nullptr) << GetLastError();
    auto open = reinterpret_cast<DetachDllOpenFn>(reinterpret_cast<void *>(GetProcAddress(module, "DetachDllOpen")));
    ASSERT_NE(open, nullptr);
    DetachReport report{};
    ASSERT_EQ(open(name.c_str(), &report), 1);

    // The one thread the first handle started.
    std::set<DWORD> started;
    for (DWORD id : ThreadsOfThisProcess()) {
      if (before.count(id) == 0) started.insert(id);
    }
    ASSERT_EQ(started.size(), 1u) << "no single watcher thread appeared";
    report.watcher = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, *started.begin());
    ASSERT_NE(report.watcher, nullptr);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(kDetachDll), nullptr);
    EXPECT_EQ(report.closes, 1);
    EXPECT_EQ(report.watcher_alive_after_close, 1) << "the watcher was terminated inside the loader";
    EXPECT_EQ(WaitForSingleObject(report.watcher, kStepTimeoutMs), WAIT_OBJECT_0) << "the watcher did not end";
    DWORD exit_code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeThread(report.watcher, &exit_code));
    EXPECT_EQ(exit_code, 0u);
    CloseHandle(report.watcher);
    EXPECT_FALSE(PeerControl::Open(name).has_value()) << "the heap outlived its last handle";
  }
  // The library goes on working in this process.
  const std::string name = UniqueHeapName("after");
  Heap heap(QSHmallocfrombuffer(name.c_str(), "after", 6, 0));
  ASSERT_TRUE(heap);
  EXPECT_EQ(Content(heap.get(), 6), std::string("after", 6));
}

// Child: opens a handle through the detach DLL (and, with "both", one of its own), then ends the
// process with them open: the detach routines run at process exit.
QEL_CHILD_ROLE(exit_with_handles) {
  const std::string name = Narrow(argv[0]);
  const bool both = argc > 1 && std::wstring(argv[1]) == L"both";
  HMODULE module = LoadLibraryW(kDetachDll);
  if (module == nullptr) return 10;
  auto open = reinterpret_cast<DetachDllOpenFn>(reinterpret_cast<void *>(GetProcAddress(module, "DetachDllOpen")));
  if (open == nullptr || open(name.c_str(), nullptr) != 1) return 11;
  if (both) {
    if (QSHmalloc(name.c_str(), 16, 0) == nullptr || QSHattach(name.c_str(), 0) == nullptr) return 12;
  }
  return 0;
}

// Tests that a process ending with heap handles open, one of them closed by a DLL's detach routine
// at exit, ends without hanging.
TEST(SharedHeapDetach, ProcessExitWithHandlesOpen) {
  for (const wchar_t *mode : {L"dll", L"both"}) {
    SCOPED_TRACE(testing::Message() << Narrow(mode));
    const std::string name = UniqueHeapName("exit");
    ScopedChild child(qeltest::SpawnChild(L"exit_with_handles", {Widen(name), mode}));
    ASSERT_TRUE(child->started());
    EXPECT_EQ(child->Wait(kStepTimeoutMs), 0) << "-1: the process did not end";
    EXPECT_FALSE(PeerControl::Open(name).has_value());
  }
}

}  // namespace
