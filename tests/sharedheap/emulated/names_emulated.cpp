// A heap's object names under an emulated Windows version, as another process sees them.
//
// The program is copied to sharedheap_<case>.exe; Wine picks the emulated version by the file name,
// and the child processes it starts run the same copy. On systems without object namespaces (NT 4.0
// and the 95 family) the object layer adds no prefix, so a global heap's names must carry "Global\"
// themselves: its mutex, control section and versions then still share one namespace. Wine keeps
// "Global\" a namespace apart under every emulated version, so a mutex left with the bare name
// would be a different object from the one a peer finds beside Global\<name>_CTRL.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "../heap_test_util.h"
#include "qel_osversion.h"
#include "sharedheap/sharedheap_internal.h"

namespace {

using namespace heaptest;

struct EmulatedCase {
  const wchar_t *name;  // the program runs as sharedheap_<name>.exe
  bool namespaces;      // the emulated system has object namespaces (OS code above 0x3001)
};
constexpr EmulatedCase kCases[] = {{L"nt40", false}, {L"win98", false}, {L"win2k", true}};

const EmulatedCase *ThisCase() {
  const std::wstring self = qeltest::SelfPath();
  for (const EmulatedCase &c : kCases) {
    const std::wstring file = std::wstring(L"sharedheap_") + c.name + L".exe";
    if (self.size() >= file.size() && _wcsicmp(self.c_str() + self.size() - file.size(), file.c_str()) == 0) {
      return &c;
    }
  }
  return nullptr;
}

// Child: opens each named object given as "m:<name>" (mutex) or "s:<name>" (section) with the plain
// system calls. Exit code: bit i set when object i was found; a found mutex is also tried without
// waiting, and 0x100 is added when it was owned by someone else (WAIT_TIMEOUT).
QEL_CHILD_ROLE(find_objects) {
  int found = 0;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const std::wstring name = arg.substr(2);
    if (arg[0] == L'm') {
      HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
      if (mutex == nullptr) continue;
      found |= 1 << i;
      const DWORD wait = WaitForSingleObject(mutex, 0);
      if (wait == WAIT_TIMEOUT) found |= 0x100;
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
      CloseHandle(mutex);
    } else {
      HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
      if (section == nullptr) continue;
      found |= 1 << i;
      CloseHandle(section);
    }
  }
  return found;
}

// Tests that a global heap's mutex, control and version sections all carry "Global\" and a local
// heap's none, as another process finds them, and that the mutex found is the one the library holds
// while it works on the heap.
TEST(HeapNamesEmulated, EveryObjectInTheHeapsNamespace) {
  const EmulatedCase *row = ThisCase();
  ASSERT_NE(row, nullptr) << "run this program as sharedheap_<case>.exe";
  ASSERT_EQ(GetOSVersion() > QEL_OS_NT4, row->namespaces) << "the emulation is not in effect: 0x"
                                                          << std::hex << GetOSVersion();
  for (int global : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "global " << global);
    const std::string name = UniqueHeapName("emu");
    const std::wstring wide = Widen(name);
    const std::wstring prefix = global == 1 ? L"Global\\" : L"";
    const std::wstring other = global == 1 ? L"" : L"Global\\";
    Heap heap(QSHmallocfrombuffer(name.c_str(), "v", 2, global));
    ASSERT_TRUE(heap) << GetLastError();

    const qel::HeapMutexHold hold = qel::LockHeap(static_cast<qel::SharedHeapHandle *>(heap.get()));
    ASSERT_TRUE(hold);
    ScopedChild child(qeltest::SpawnChild(
        L"find_objects", {L"m:" + prefix + wide + L"_MTX", L"s:" + prefix + wide + L"_CTRL",
                          L"s:" + prefix + wide + L"_0", L"m:" + other + wide + L"_MTX",
                          L"s:" + other + wide + L"_CTRL"}));
    ASSERT_TRUE(child->started());
    const long code = child->Wait(kStepTimeoutMs);
    ASSERT_NE(code, -1) << "the child did not end";
    EXPECT_EQ(code & 0x1F, 0x7) << "found objects 0x" << std::hex << code;
    EXPECT_EQ(code & 0x100, 0x100) << "the mutex found is not the one this process holds";
  }
}

}  // namespace
