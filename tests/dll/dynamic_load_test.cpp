// The DLL loaded at run time, as a module that loads and unloads it would.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

using GetAllocVersionFn = uint32_t(__cdecl *)();
using Exchange64Fn = int64_t(__cdecl *)(volatile int64_t *, int64_t);
using SecurityAttrFn = SECURITY_ATTRIBUTES *(__cdecl *)();

template <typename Fn>
Fn Lookup(HMODULE module, const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Uses both process-wide locks through the exports that take them.
void ExpectProcessLocksUsable(HMODULE module) {
  auto version = Lookup<GetAllocVersionFn>(module, "GetAllocVersion");
  auto exchange64 = Lookup<Exchange64Fn>(module, "QInterlockedExchange64");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(exchange64, nullptr);
  EXPECT_EQ(version(), 2u);
  volatile int64_t value = 0x100000002LL;
  EXPECT_EQ(exchange64(&value, 0x300000004LL), 0x100000002LL);
  EXPECT_EQ(value, 0x300000004LL);
  if (auto security = Lookup<SecurityAttrFn>(module, "GetNULLSecurityAttr")) {
    SECURITY_ATTRIBUTES *attributes = security();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes, security());
  }
}

// Tests that loading, unloading and loading the DLL again in one process gives a working library
// each time: the attach work runs again after the detach work deleted the process-wide locks.
TEST(DllLifecycle, LoadUnloadLoad) {
  ASSERT_EQ(GetModuleHandleW(L"qelalloc.dll"), nullptr);
  for (int round = 0; round < 3; ++round) {
    HMODULE module = LoadLibraryW(L"qelalloc.dll");
    ASSERT_NE(module, nullptr) << "round " << round << " error " << GetLastError();
    ExpectProcessLocksUsable(module);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"qelalloc.dll"), nullptr) << "the DLL stayed loaded";
  }
}

// Tests that a second load while loaded only adds a reference (the attach work runs once).
TEST(DllLifecycle, NestedLoad) {
  HMODULE first = LoadLibraryW(L"qelalloc.dll");
  ASSERT_NE(first, nullptr);
  HMODULE second = LoadLibraryW(L"qelalloc.dll");
  EXPECT_EQ(first, second);
  ASSERT_TRUE(FreeLibrary(second));
  ExpectProcessLocksUsable(first);
  ASSERT_TRUE(FreeLibrary(first));
}

using HeapOpenFn = void *(__cdecl *)(const char *, uint32_t, int);
using HeapFreeFn = void(__cdecl *)(void *);

// Tests that unloading the DLL while shared heap handles are open ends their watcher thread without
// waiting and leaves the process healthy: the DLL goes away, loads again and works. The sleep only
// gives the watcher time to run through its loop; it decides nothing.
TEST(DllLifecycle, UnloadWithWatcherRunning) {
  for (int round = 0; round < 3; ++round) {
    HMODULE module = LoadLibraryW(L"qelalloc.dll");
    ASSERT_NE(module, nullptr);
    auto heap_malloc = Lookup<HeapOpenFn>(module, "QSHmalloc");
    ASSERT_NE(heap_malloc, nullptr);
    const std::string name = "dll_unload_" + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(round);
    ASSERT_NE(heap_malloc(name.c_str(), 64, 0), nullptr);
    ASSERT_NE(heap_malloc(name.c_str(), 64, 0), nullptr);  // a newer version for the watcher to stage
    Sleep(2500);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"qelalloc.dll"), nullptr);
  }
  HMODULE module = LoadLibraryW(L"qelalloc.dll");
  ASSERT_NE(module, nullptr);
  ExpectProcessLocksUsable(module);
  auto heap_malloc = Lookup<HeapOpenFn>(module, "QSHmalloc");
  auto heap_free = Lookup<HeapFreeFn>(module, "QSHfree");
  void *heap = heap_malloc(("dll_reload_" + std::to_string(GetCurrentProcessId())).c_str(), 16, 0);
  ASSERT_NE(heap, nullptr);
  heap_free(heap);
  ASSERT_TRUE(FreeLibrary(module));
}

// Tests that the two names of the one "can update" routine lead to the same code.
TEST(DllExports, AliasSharesOneAddress) {
  HMODULE module = LoadLibraryW(L"qelalloc.dll");
  ASSERT_NE(module, nullptr);
  FARPROC realloc_entry = GetProcAddress(module, "QSHrealloc");
  ASSERT_NE(realloc_entry, nullptr);
  EXPECT_EQ(GetProcAddress(module, "QSHcanupdate"), realloc_entry);
  FreeLibrary(module);
}

}  // namespace
