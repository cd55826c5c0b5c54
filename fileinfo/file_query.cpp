// QGetFileInfo: a file's directory entry read through its parent directory's native listing, under
// a caller's token and with WOW64 redirection off where the path needs it. The file itself is never
// opened.
#include <cstring>
#include <cwchar>

#include "fileinfo/fileinfo_internal.h"
#include "frame/memory_probe.h"
#include "qel_memory.h"

namespace qel {
namespace {

// Listing access, shared with every other user of the directory, synchronous.
constexpr ACCESS_MASK kDirectoryAccess =
    GENERIC_READ | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY;
constexpr ULONG kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kDirectoryOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED;
static_assert(kDirectoryAccess == 0x80100081 && kDirectoryShare == 7 && kDirectoryOptions == 0x120);

constexpr wchar_t kUncRemainder[] = L"UNC\\";

// A counted native string over length characters of text (not copied).
UNICODE_STRING CountedString(const wchar_t *text, size_t length) {
  UNICODE_STRING counted;
  counted.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  counted.MaximumLength = static_cast<USHORT>(counted.Length + sizeof(wchar_t));
  counted.Buffer = const_cast<wchar_t *>(text);
  return counted;
}

// The token on the calling thread for one scope; at its end the thread is put back under the
// identity it had: its previous impersonation token, or its own when it had none. When the previous
// token cannot be read (so could not be put back), the token is not applied at all. None of these
// steps changes the thread's last-error value.
class ThreadTokenScope {
 public:
  explicit ThreadTokenScope(HANDLE token) {
    if (token != nullptr) PreservingLastError([&] { Apply(token); });
  }
  ~ThreadTokenScope() {
    if (applied_) PreservingLastError([this] { Restore(); });
  }
  ThreadTokenScope(const ThreadTokenScope &) = delete;
  ThreadTokenScope &operator=(const ThreadTokenScope &) = delete;

 private:
  void Apply(HANDLE token) {
    HANDLE previous = nullptr;
    // As self: a client's token on the thread may not be allowed to open its own thread token.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &previous))
      previous_.reset(previous);
    else if (GetLastError() != ERROR_NO_TOKEN)
      return;
    applied_ = SetThreadToken(nullptr, token) == 1;
  }
  void Restore() {
    if (previous_ && SetThreadToken(nullptr, previous_.get())) return;
    // Not impersonating before, or the previous token would not go back on: at least the caller's
    // token does not outlive the call.
    RevertToSelf();
  }

  UniqueHandle previous_;
  bool applied_ = false;
};

// Redirection off on the calling thread for one scope when the path lies where the redirector acts,
// and back on at its end (only when switching it off succeeded). The last-error value is kept.
class RedirectionOffScope {
 public:
  RedirectionOffScope(const wchar_t *path, const FsRedirectionCalls &calls) : calls_(calls) {
    if (calls.is_redirected(path, kRedirectQueryFlags) == 1)
      PreservingLastError([&] { disabled_ = calls.disable(&saved_) == 1; });
  }
  ~RedirectionOffScope() {
    if (disabled_) PreservingLastError([this] { calls_.revert(saved_); });
  }
  RedirectionOffScope(const RedirectionOffScope &) = delete;
  RedirectionOffScope &operator=(const RedirectionOffScope &) = delete;

 private:
  const FsRedirectionCalls &calls_;
  void *saved_ = nullptr;
  bool disabled_ = false;
};

void CopyEntry(const FILE_DIRECTORY_INFORMATION &entry, FileInfoRecord *record) {
  FileInfoRecord result;
  result.creation_time = {entry.CreationTime.LowPart, static_cast<DWORD>(entry.CreationTime.HighPart)};
  result.last_access_time = {entry.LastAccessTime.LowPart,
                             static_cast<DWORD>(entry.LastAccessTime.HighPart)};
  result.last_write_time = {entry.LastWriteTime.LowPart,
                            static_cast<DWORD>(entry.LastWriteTime.HighPart)};
  result.size_high = static_cast<uint32_t>(entry.EndOfFile.HighPart);
  result.size_low = entry.EndOfFile.LowPart;
  result.attributes = entry.FileAttributes;
  *record = result;
}

}  // namespace

int GetFileInfoWith(const wchar_t *path, FileInfoRecord *record, HANDLE token, FileQueryRoutine query) {
  const size_t length = ProbeStringLength(path, kLongestNativeString);
  if (length == 0 || length > kLongestNativeString) return 0;  // empty, unreadable or too long
  if (!IsWritableMemory(record, sizeof *record)) return 0;
  if (const int result = QueryUnderToken(path, token, query, record); result != 0) return result;
  if (token == nullptr) return 0;
  // Failed under the client's token: once more under the thread's own identity, except for network
  // paths written with a prefix and "UNC\".
  const WideName stripped = StripLongPathPrefix(path);
  if (!stripped || std::wcsncmp(stripped.get(), kUncRemainder, 4) == 0) return 0;
  return QueryUnderToken(path, nullptr, query, record);
}

int QueryUnderToken(const wchar_t *path, HANDLE token, FileQueryRoutine query, FileInfoRecord *record,
                    const FsRedirectionCalls &redirection) {
  // Declared in this order so that redirection comes back on before the impersonation ends.
  const ThreadTokenScope impersonation(token);
  const RedirectionOffScope redirection_off(path, redirection);
  return query(path, record);
}

int QueryByParentDirectory(const wchar_t *path, FileInfoRecord *record) {
  if (path == nullptr || record == nullptr) return 0;
  const wchar_t *name = GetLastPathComponent(path);
  const size_t name_length = std::wcslen(name);
  // An empty name would make the listing describe the directory's first entry, whatever it is.
  if (name_length == 0 || name_length > kLongestNativeString) return 0;
  const WideName parent = GetParentDirectory(path);
  if (!parent) return 0;
  const UniqueFileHandle directory(OpenDirectoryForQuery(parent.get()));
  if (!directory) return 0;

  UNICODE_STRING mask = CountedString(name, name_length);
  IO_STATUS_BLOCK io = {};
  alignas(FILE_DIRECTORY_INFORMATION) unsigned char buffer[kDirectoryEntryBufferSize];
  const NTSTATUS status =
      CallNtQueryDirectoryFile(directory.get(), nullptr, nullptr, nullptr, &io, buffer,
                               kDirectoryEntryBufferSize, FileDirectoryInformation, TRUE, &mask, TRUE);
  if (status < 0) return 0;
  FILE_DIRECTORY_INFORMATION entry;
  std::memcpy(&entry, buffer, offsetof(FILE_DIRECTORY_INFORMATION, FileName));
  // Files only: a path naming a directory (or a pattern whose first match is one) yields nothing.
  // Tested on the entry just read, so the listing serves for both and nothing else is listed.
  if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  CopyEntry(entry, record);
  return 1;
}

WideName GetParentDirectory(const wchar_t *path) {
  WideName copy(Qwcsdup(path));
  if (!copy) return copy;
  wchar_t *last = std::wcsrchr(copy.get(), L'\\');
  if (last == nullptr) return WideName();
  // The parent of C:\file is C:\ with its backslash; that of C:\dir\file is C:\dir.
  if (last != copy.get() && last[-1] == L':')
    last[1] = L'\0';
  else
    last[0] = L'\0';
  return copy;
}

const wchar_t *GetLastPathComponent(const wchar_t *path) {
  const wchar_t *last = std::wcsrchr(path, L'\\');
  return last == nullptr ? path : last + 1;
}

HANDLE OpenDirectoryForQuery(const wchar_t *directory) {
  const WideName win32 = ToWin32Path(directory);
  if (!win32) return INVALID_HANDLE_VALUE;
  const WideName nt = ToNtPath(win32.get());
  if (!nt) return INVALID_HANDLE_VALUE;
  const size_t length = std::wcslen(nt.get());
  if (length > kLongestNativeString) return INVALID_HANDLE_VALUE;

  UNICODE_STRING name = CountedString(nt.get(), length);
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = nullptr;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = nullptr;
  attributes.SecurityQualityOfService = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = CallNtOpenFile(&handle, kDirectoryAccess, &attributes, &io, kDirectoryShare,
                                         kDirectoryOptions);
  return status >= 0 ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace qel

QEL_API(int) QGetFileInfo(const wchar_t *path, FileInfoRecord *record, HANDLE token) {
  return qel::GetFileInfoWith(path, record, token, &qel::QueryByParentDirectory);
}
