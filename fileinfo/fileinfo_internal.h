// File information: the path forms, the WOW64 redirection decisions and wrappers, and the query
// through the parent directory's native listing, with the entry points all of them look up at run
// time.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/os_internal.h"
#include "qel_fileinfo.h"

namespace qel {

// ---- entry points looked up by name

// The address of a routine of an already loaded system module, or NULL; neither looks up loads or
// frees the module.
FARPROC GetKernel32Proc(const char *name);
FARPROC GetNtdllProc(const char *name);

using ProcLookup = FARPROC (*)(const char *name);

// One entry point looked up at first use and kept for the life of the process. The address and the
// mark of the lookup are one word (all bits set until looked up, then the address or NULL), so a
// thread sees either the address or no lookup yet and then looks it up itself; two threads that do
// so at once store the same value.
template <typename Function>
class LazyEntryPoint {
 public:
  constexpr LazyEntryPoint(ProcLookup lookup, const char *name) : lookup_(lookup), name_(name) {}
  LazyEntryPoint(const LazyEntryPoint &) = delete;
  LazyEntryPoint &operator=(const LazyEntryPoint &) = delete;

  // The entry point, or nullptr when the module lacks it.
  Function Get() {
    uintptr_t address = address_.load(std::memory_order_acquire);
    if (address == kNotLookedUp) {
      address = reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(lookup_(name_)));
      address_.exchange(address, std::memory_order_acq_rel);
    }
    return reinterpret_cast<Function>(reinterpret_cast<void *>(address));
  }

 private:
  static constexpr uintptr_t kNotLookedUp = ~uintptr_t{0};
  ProcLookup lookup_;
  const char *name_;
  std::atomic<uintptr_t> address_{kNotLookedUp};
};

// ---- path forms
// Pure string conversions; each result is a new string (NULL only when the allocation fails).

// path without a leading "\\?\" or "\??\" (only the first of two such prefixes goes).
WideName StripLongPathPrefix(const wchar_t *path);
// The drive or UNC form: the prefix stripped, and a remaining "UNC\" (exactly, with case) made "\\".
WideName ToWin32Path(const wchar_t *path);
// The object-manager form: "\??\UNC\" for "\\...", "\??\" before "X:\...", anything else (relative,
// drive-relative, rooted without a drive, shorter than three characters) unchanged.
WideName ToNtPath(const wchar_t *path);

// ---- WOW64 file-system redirection

// The subdirectories of the system directory that the redirector leaves alone, in the order they
// are compared.
struct RedirectionExemptDir {
  const wchar_t *name;
  size_t length;  // characters
};
inline constexpr RedirectionExemptDir RedirectionExemptDirs[] = {
    {L"\\catroot\\", 9}, {L"\\catroot2\\", 10}, {L"\\drivers\\etc\\", 13},
    {L"\\logfiles\\", 10}, {L"\\spool\\", 7},
};
// The one file of the Windows directory that is redirected.
inline constexpr wchar_t kRedirectedWindowsFile[] = L"\\regedit.exe";

// Flags of IsRedirectedPath.
inline constexpr uint32_t kRedirectOnlyUnderWow64 = 1;  // 0 unless the process runs under WOW64
inline constexpr uint32_t kRedirectSkipPrefix = 8;      // the path starts with "\??\" or "\\?\"
inline constexpr uint32_t kRedirectQueryFlags = kRedirectOnlyUnderWow64 | kRedirectSkipPrefix;

// 1 when redirection must be switched off for a query of this path, else 0. Plain prefix
// comparisons ignoring case against the system directory (no separator needed after it) and the
// Windows directory, both read once per process.
int IsRedirectedPath(const wchar_t *path, uint32_t flags);
// 1 when the current process runs under WOW64 (cached), else 0.
int IsCurrentProcessWow64();
// 1 when the process runs under WOW64; 0 when not, when the call fails or when the system lacks it.
int IsWow64(HANDLE process);
// The system functions' results; 0 without a call when the system lacks them. They act on the
// calling thread only.
int DisableFsRedirection(void **saved);
int RevertFsRedirection(void *saved);

// The three steps QueryUnderToken takes around its query. The system's by default; tests pass their
// own to see which steps run.
struct FsRedirectionCalls {
  int (*is_redirected)(const wchar_t *path, uint32_t flags);
  int (*disable)(void **saved);
  int (*revert)(void *saved);
};
inline constexpr FsRedirectionCalls kSystemFsRedirection = {&IsRedirectedPath, &DisableFsRedirection,
                                                            &RevertFsRedirection};

// ---- the query

// Native types from winternl.h, as the native calls lay them out in a 32-bit process.
static_assert(sizeof(UNICODE_STRING) == 8 && offsetof(UNICODE_STRING, MaximumLength) == 2 &&
              offsetof(UNICODE_STRING, Buffer) == 4);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24 && offsetof(OBJECT_ATTRIBUTES, ObjectName) == 8 &&
              offsetof(OBJECT_ATTRIBUTES, Attributes) == 12 &&
              offsetof(OBJECT_ATTRIBUTES, SecurityQualityOfService) == 20);
static_assert(sizeof(IO_STATUS_BLOCK) == 8 && offsetof(IO_STATUS_BLOCK, Information) == 4);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, CreationTime) == 8 &&
              offsetof(FILE_DIRECTORY_INFORMATION, LastAccessTime) == 16 &&
              offsetof(FILE_DIRECTORY_INFORMATION, LastWriteTime) == 24 &&
              offsetof(FILE_DIRECTORY_INFORMATION, EndOfFile) == 40 &&
              offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes) == 56 &&
              offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64);

// The most characters a counted native string holds with room for its terminator.
inline constexpr size_t kLongestNativeString = 32766;
// The buffer one directory entry is read into.
inline constexpr ULONG kDirectoryEntryBufferSize = 2048;
// What a failed native call reports when its entry point is missing (STATUS_ACCESS_VIOLATION).
inline constexpr NTSTATUS kStatusEntryPointMissing = static_cast<NTSTATUS>(0xC0000005);

// A query of one path into a record: 1 success (record filled), 0 failure (record untouched).
using FileQueryRoutine = int (*)(const wchar_t *path, FileInfoRecord *record);

// QGetFileInfo with the given query routine (the export passes QueryByParentDirectory): input
// probed, the query under the token, and one second attempt without it where the path allows.
int GetFileInfoWith(const wchar_t *path, FileInfoRecord *record, HANDLE token, FileQueryRoutine query);
// Runs query on the calling thread under token (when not NULL) and with redirection switched off
// when the path needs it; both switched back before it returns, the thread's previous impersonation
// token put back in place.
int QueryUnderToken(const wchar_t *path, HANDLE token, FileQueryRoutine query, FileInfoRecord *record,
                    const FsRedirectionCalls &redirection = kSystemFsRedirection);
// The record from the parent directory's entry for the last path component: one directory open
// and one single-entry listing. 0 when that entry is a directory (files only), when the last
// component is empty, or when the directory cannot be opened or holds no match.
int QueryByParentDirectory(const wchar_t *path, FileInfoRecord *record);
// A new copy of path cut at its last backslash (after it when a colon precedes it: C:\f gives C:\);
// NULL for a path without a backslash or a failed allocation. A pure string operation.
WideName GetParentDirectory(const wchar_t *path);
// What follows the last backslash; the whole path when there is none.
const wchar_t *GetLastPathComponent(const wchar_t *path);
// The directory opened for listing through the native interface, or INVALID_HANDLE_VALUE.
HANDLE OpenDirectoryForQuery(const wchar_t *directory);

// The native calls with their entry points looked up once per process; kStatusEntryPointMissing
// when ntdll lacks them.
NTSTATUS CallNtOpenFile(HANDLE *file, ACCESS_MASK access, OBJECT_ATTRIBUTES *attributes,
                        IO_STATUS_BLOCK *io, ULONG share, ULONG options);
NTSTATUS CallNtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                  void *apc_context, IO_STATUS_BLOCK *io, void *buffer, ULONG length,
                                  FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                  UNICODE_STRING *file_name, BOOLEAN restart_scan);

}  // namespace qel
