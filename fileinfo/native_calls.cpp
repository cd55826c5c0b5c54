// The two native calls of the query, bound at run time in the ntdll every process already has
// loaded: the library imports nothing from ntdll.
#include "fileinfo/fileinfo_internal.h"

namespace qel {
namespace {

using NtOpenFileFunction = NTSTATUS(NTAPI *)(HANDLE *file, ACCESS_MASK access,
                                             OBJECT_ATTRIBUTES *attributes, IO_STATUS_BLOCK *io,
                                             ULONG share, ULONG options);
using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI *)(
    HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, void *apc_context, IO_STATUS_BLOCK *io,
    void *buffer, ULONG length, FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
    UNICODE_STRING *file_name, BOOLEAN restart_scan);

// Both entries are constant-initialised, so a call made while other files' dynamic initialisers
// run finds them ready; the lookup itself waits for the first Get().
constinit LazyEntryPoint<NtOpenFileFunction> NtOpenFileEntry(&GetNtdllProc, "NtOpenFile");
constinit LazyEntryPoint<NtQueryDirectoryFileFunction> NtQueryDirectoryFileEntry(
    &GetNtdllProc, "NtQueryDirectoryFile");

}  // namespace

FARPROC GetNtdllProc(const char *name) {
  // GetModuleHandleA adds no reference to the module, so there is nothing to release on either
  // return.
  HMODULE ntdll = GetModuleHandleA("ntdll");
  if (ntdll == nullptr) return nullptr;
  return GetProcAddress(ntdll, name);
}

NTSTATUS CallNtOpenFile(HANDLE *file, ACCESS_MASK access, OBJECT_ATTRIBUTES *attributes,
                        IO_STATUS_BLOCK *io, ULONG share, ULONG options) {
  NtOpenFileFunction open = NtOpenFileEntry.Get();
  // A failed lookup is remembered as well: Get() stores the NULL, so later calls end here without
  // asking ntdll again. Neither *file nor *io has been written then, so the caller must go by the
  // status before using them.
  if (open == nullptr) return kStatusEntryPointMissing;
  return open(file, access, attributes, io, share, options);
}

NTSTATUS CallNtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                  void *apc_context, IO_STATUS_BLOCK *io, void *buffer, ULONG length,
                                  FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                  UNICODE_STRING *file_name, BOOLEAN restart_scan) {
  NtQueryDirectoryFileFunction query = NtQueryDirectoryFileEntry.Get();
  // The status is an error code (its top bit is set), so a caller testing for a negative NTSTATUS
  // handles a missing routine like any failed listing; buffer and io stay as they were.
  if (query == nullptr) return kStatusEntryPointMissing;
  return query(file, event, apc_routine, apc_context, io, buffer, length, information_class,
               single_entry, file_name, restart_scan);
}

}  // namespace qel
