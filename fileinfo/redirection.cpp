// WOW64 file-system redirection: when a query must switch it off, and the three system functions
// involved, bound at run time because older systems lack them.
#include <atomic>
#include <cwchar>

#include "fileinfo/fileinfo_internal.h"

namespace qel {
namespace {

using IsWow64ProcessFunction = BOOL(WINAPI *)(HANDLE process, BOOL *wow64);
using DisableRedirectionFunction = BOOL(WINAPI *)(void **saved);
using RevertRedirectionFunction = BOOL(WINAPI *)(void *saved);

constinit LazyEntryPoint<IsWow64ProcessFunction> IsWow64ProcessEntry(&GetKernel32Proc,
                                                                     "IsWow64Process");
constinit LazyEntryPoint<DisableRedirectionFunction> DisableRedirectionEntry(
    &GetKernel32Proc, "Wow64DisableWow64FsRedirection");
constinit LazyEntryPoint<RevertRedirectionFunction> RevertRedirectionEntry(
    &GetKernel32Proc, "Wow64RevertWow64FsRedirection");

constexpr int32_t kWow64Unknown = -1;
constinit std::atomic<int32_t> CurrentProcessWow64{kWow64Unknown};

// The system and Windows directories with their lengths, published together: a reader sees either
// the complete pair or nothing.
struct RedirectionDirs {
  wchar_t system[MAX_PATH];
  size_t system_length;  // 0 when unknown: then nothing lies inside it
  wchar_t windows[MAX_PATH];
  size_t windows_length;
};

constexpr int32_t kDirsEmpty = 0, kDirsFilling = 1, kDirsReady = 2;
constinit RedirectionDirs CachedDirs{};
constinit std::atomic<int32_t> CachedDirsState{kDirsEmpty};

size_t ReadDirectory(UINT (WINAPI *read)(wchar_t *buffer, UINT capacity), wchar_t (&buffer)[MAX_PATH]) {
  const UINT length = read(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {  // failed, or the directory does not fit
    buffer[0] = L'\0';
    return 0;
  }
  return length;
}

// The cached directories. A thread that finds them not yet published reads them itself; the first
// to claim the cache publishes its copy, the others use their own, so nobody waits.
const RedirectionDirs &Directories(RedirectionDirs &own) {
  if (CachedDirsState.load(std::memory_order_acquire) == kDirsReady) return CachedDirs;
  own.system_length = ReadDirectory(&GetSystemDirectoryW, own.system);
  own.windows_length = ReadDirectory(&GetWindowsDirectoryW, own.windows);
  int32_t expected = kDirsEmpty;
  if (!CachedDirsState.compare_exchange_strong(expected, kDirsFilling, std::memory_order_acq_rel))
    return own;
  CachedDirs = own;
  CachedDirsState.store(kDirsReady, std::memory_order_release);
  return CachedDirs;
}

// True when text starts with the first length characters of prefix, ignoring case.
bool StartsWithIgnoringCase(const wchar_t *text, const wchar_t *prefix, size_t length) {
  return length != 0 && _wcsnicmp(text, prefix, length) == 0;
}

}  // namespace

FARPROC GetKernel32Proc(const char *name) {
  HMODULE kernel32 = GetModuleHandleA("kernel32");
  if (kernel32 == nullptr) return nullptr;
  return GetProcAddress(kernel32, name);
}

int IsRedirectedPath(const wchar_t *path, uint32_t flags) {
  if ((flags & kRedirectOnlyUnderWow64) != 0 && IsCurrentProcessWow64() == 0) return 0;
  RedirectionDirs own;
  const RedirectionDirs &dirs = Directories(own);
  const wchar_t *p = path;
  if ((flags & kRedirectSkipPrefix) != 0) {
    if (std::wcslen(path) < 4) return 0;
    p = path + 4;
  }
  if (StartsWithIgnoringCase(p, dirs.system, dirs.system_length)) {
    const wchar_t *rest = p + dirs.system_length;
    for (const RedirectionExemptDir &exempt : RedirectionExemptDirs) {
      if (_wcsnicmp(rest, exempt.name, exempt.length) == 0) {
        rest += exempt.length;
        // Inside an exempt subdirectory; the subdirectory's own name, ending in its backslash, is not.
        if (*rest != L'\0') return 0;
      }
    }
    return 1;
  }
  if (StartsWithIgnoringCase(p, dirs.windows, dirs.windows_length))
    return _wcsicmp(p + dirs.windows_length, kRedirectedWindowsFile) == 0 ? 1 : 0;
  return 0;
}

int IsCurrentProcessWow64() {
  int32_t state = CurrentProcessWow64.load(std::memory_order_acquire);
  if (state == kWow64Unknown) {
    state = IsWow64(GetCurrentProcess());
    CurrentProcessWow64.exchange(state, std::memory_order_acq_rel);
  }
  return state;
}

int IsWow64(HANDLE process) {
  IsWow64ProcessFunction is_wow64_process = IsWow64ProcessEntry.Get();
  if (is_wow64_process == nullptr) return 0;
  BOOL wow64 = FALSE;
  if (!is_wow64_process(process, &wow64)) return 0;
  return wow64 ? 1 : 0;
}

int DisableFsRedirection(void **saved) {
  DisableRedirectionFunction disable = DisableRedirectionEntry.Get();
  return disable == nullptr ? 0 : disable(saved);
}

int RevertFsRedirection(void *saved) {
  RevertRedirectionFunction revert = RevertRedirectionEntry.Get();
  return revert == nullptr ? 0 : revert(saved);
}

}  // namespace qel
