// Named kernel objects: name decoration, narrow-to-wide conversion, the create/open wrappers and the
// one-line operations on the objects.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_memory.h"
#include "qel_osversion.h"

namespace qel {
namespace {

// The last OS code of a system without object namespaces (NT 4.0 and older, the 95 family, unknown).
constexpr uint32_t kLastCodeWithoutNamespaces = 0x3001;

// The length counts characters without the terminator, so a comparison stops at the backslash and
// a copied prefix is followed directly by the name.
struct ScopePrefix {
  const wchar_t *text;
  size_t length;
};
// Indexed by the scope itself, so a scope must be known to be 0 or 1 before it gets here. A longer
// prefix would also need a larger kExtra in BuildObjectName.
constexpr ScopePrefix kScopePrefixes[] = {
    {L"Local\\", 6},   // scope 0
    {L"Global\\", 7},  // scope 1
};

}  // namespace

// Only the prefix of the requested scope is recognised: "Global\Jobs" with scope 0 becomes
// "Local\Global\Jobs". The length is taken without a limit, so the name must be terminated and
// readable; WithObjectName probes it before calling.
wchar_t *BuildObjectName(const wchar_t *name, int32_t scope, uint32_t os_code) {
  if (name == nullptr) return nullptr;
  const size_t length = wcslen(name);
  // Room for the longest result: the 7-character prefix, the name and a terminator.
  constexpr size_t kExtra = 10;
  // Keeps the byte count below within 32 bits. With 2-byte characters the longest accepted length
  // is 2147483637, which gives 2147483647 * 2 = 4294967294 bytes.
  if (length > (UINT32_MAX / sizeof(wchar_t)) - kExtra) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // "Jobs" takes (4 + 10) * 2 = 28 bytes; with the longer prefix it fills 11 of the 14 characters,
  // leaving room for the terminator.
  const uint32_t bytes = static_cast<uint32_t>((length + kExtra) * sizeof(wchar_t));
  auto *built = static_cast<wchar_t *>(Qmalloc(bytes, 0));
  if (built == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The copies below move characters only, so this fill is what terminates every result, the empty
  // one included.
  memset(built, 0, bytes);

  // Must come before the table is indexed. The result is still an allocated buffer, since NULL
  // would tell the caller that building the name failed.
  if (scope != 0 && scope != 1) return built;  // an empty name
  if (os_code > kLastCodeWithoutNamespaces) {
    const ScopePrefix &prefix = kScopePrefixes[scope];
    // The comparison stops at the name's terminator, so a name shorter than the prefix is not read
    // past its end. With scope 1, "global\Jobs" matches and is kept in its own spelling.
    if (_wcsnicmp(name, prefix.text, prefix.length) != 0) {
      memcpy(built, prefix.text, prefix.length * sizeof(wchar_t));
      // Starts where the prefix ended, overwriting nothing: "Jobs" with scope 1 gives
      // "Global\Jobs".
      memcpy(built + prefix.length, name, length * sizeof(wchar_t));
      return built;
    }
  }
  // Reached when the name already carries its prefix or the OS code is 0x3001 or lower.
  memcpy(built, name, length * sizeof(wchar_t));
  return built;
}

wchar_t *BuildObjectName(const wchar_t *name, int32_t scope) {
  return BuildObjectName(name, scope, GetOSVersion());
}

// Works in two passes, one to count and one to convert. If another thread changes the locale
// between them the text may differ, but the second pass still writes no more than the counted
// characters.
wchar_t *NarrowToWide(const char *narrow) {
  if (narrow == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Measured before the runtime reads it, as far as its pages can be read.
  const size_t length = ProbeStringLength(narrow, kLongestName);
  // Both values are markers rather than lengths, so they are sorted out before length is used as a
  // number.
  if (length == kStringUnreadable || length == kStringTooLong) {
    SetLastError(length == kStringTooLong ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (length == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Without a destination the runtime only counts wide characters, terminator excluded. A
  // character of two bytes counts once here although length counted it twice.
  const size_t count = mbstowcs(nullptr, narrow, 0);
  if (count == static_cast<size_t>(-1)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  if (count == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Keeps count + 1, and its size in bytes, within the 32-bit arguments of Qcalloc.
  if (count >= UINT32_MAX / sizeof(wchar_t)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // One element more than the conversion may fill: "Jobs" gets 5 elements, and the last stays
  // zero.
  auto *wide = static_cast<wchar_t *>(
      Qcalloc(static_cast<uint32_t>(count + 1), static_cast<uint32_t>(sizeof(wchar_t)), 0));
  if (wide == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // At most count characters: the zero fill supplies the terminator.
  mbstowcs(wide, narrow, count);
  return wide;
}

namespace {

// Decorates name (when given) for the scope and hands it to the system call; NULL without a call when
// the decorated name cannot be built. The built name is released after the call, keeping the
// system's last-error value (ERROR_ALREADY_EXISTS included).
template <typename Call>
HANDLE WithObjectName(const wchar_t *name, int32_t scope, Call &&call) {
  // NULL asks for an object without a name, so the scope plays no part and nothing is allocated.
  if (name == nullptr) return call(nullptr);
  // Has to precede BuildObjectName, whose wcslen would fault on an unreadable name.
  if (UnreadableName(name)) return nullptr;
  WideName built(BuildObjectName(name, scope));
  if (!built) return nullptr;
  return call(built.get());
}

// Converts a narrow name (NULL stays NULL) and hands it to the wide export; NULL without a call when
// a given name yields nothing.
template <typename Call>
HANDLE WithNarrowObjectName(const char *name, Call &&call) {
  // Handled here because NarrowToWide treats NULL as an error. An empty narrow name does fail
  // there, whereas an empty wide name passes through WithObjectName.
  if (name == nullptr) return call(nullptr);
  WideName wide(NarrowToWide(name));
  if (!wide) return nullptr;
  // The wide export builds its own decorated copy, so this one only has to live until the call
  // returns.
  return call(wide.get());
}

}  // namespace
}  // namespace qel

using qel::UnreadableOptionalName;
using qel::UnreadableSecurity;
using qel::UnwritableOptional;
using qel::WithNarrowObjectName;
using qel::WithObjectName;

// ---- wide names

QEL_API(HANDLE)
TCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, int32_t initial_count, int32_t maximum_count,
                 const wchar_t *name, int32_t scope) {
  // Checked before the name, so when both are bad no name buffer is built.
  if (UnreadableSecurity(attributes)) return nullptr;
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    return CreateSemaphoreW(attributes, initial_count, maximum_count, object_name);
  });
}

QEL_API(HANDLE) TOpenSemaphore(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope) {
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    return OpenSemaphoreW(desired_access, inherit, object_name);
  });
}

QEL_API(HANDLE)
TCreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
             const wchar_t *name, int32_t scope) {
  if (UnreadableSecurity(attributes)) return nullptr;
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    return CreateEventW(attributes, manual_reset, initial_state, object_name);
  });
}

QEL_API(HANDLE) TOpenEvent(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope) {
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    return OpenEventW(desired_access, inherit, object_name);
  });
}

QEL_API(HANDLE)
TCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, const wchar_t *name, int32_t scope) {
  if (UnreadableSecurity(attributes)) return nullptr;
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    // When the mutex already exists the system ignores initial_owner, so a caller that asked for
    // ownership must look for ERROR_ALREADY_EXISTS before assuming it.
    return CreateMutexW(attributes, initial_owner, object_name);
  });
}

QEL_API(HANDLE) TOpenMutex(DWORD desired_access, BOOL inherit, const wchar_t *name, int32_t scope) {
  return WithObjectName(name, scope, [&](const wchar_t *object_name) {
    return OpenMutexW(desired_access, inherit, object_name);
  });
}

// Takes no scope: the name reaches the system undecorated, and a caller that wants a namespace
// prefix must write it.
QEL_API(HANDLE)
TCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
                   DWORD maximum_size_high, DWORD maximum_size_low, const wchar_t *name) {
  if (UnreadableSecurity(attributes) || UnreadableOptionalName(name)) return nullptr;
  // The two size halves form one 64-bit value: high 1 and low 0 ask for 4 GB.
  return CreateFileMappingW(file, attributes, protection, maximum_size_high, maximum_size_low, name);
}

QEL_API(HANDLE) TOpenFileMapping(DWORD desired_access, BOOL inherit, const wchar_t *name) {
  if (UnreadableOptionalName(name)) return nullptr;
  return OpenFileMappingW(desired_access, inherit, name);
}

// ---- narrow names

QEL_API(HANDLE)
QCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, int32_t initial_count, int32_t maximum_count,
                 const char *name, int32_t scope) {
  // The name is converted before TCreateSemaphore looks at the attributes, so a bad name decides
  // the error when both are bad.
  return WithNarrowObjectName(name, [&](const wchar_t *wide) {
    return TCreateSemaphore(attributes, initial_count, maximum_count, wide, scope);
  });
}

QEL_API(HANDLE) QOpenSemaphore(DWORD desired_access, BOOL inherit, const char *name, int32_t scope) {
  return WithNarrowObjectName(
      name, [&](const wchar_t *wide) { return TOpenSemaphore(desired_access, inherit, wide, scope); });
}

QEL_API(HANDLE)
QCreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, const char *name,
             int32_t scope) {
  return WithNarrowObjectName(name, [&](const wchar_t *wide) {
    return TCreateEvent(attributes, manual_reset, initial_state, wide, scope);
  });
}

QEL_API(HANDLE) QOpenEvent(DWORD desired_access, BOOL inherit, const char *name, int32_t scope) {
  return WithNarrowObjectName(
      name, [&](const wchar_t *wide) { return TOpenEvent(desired_access, inherit, wide, scope); });
}

QEL_API(HANDLE)
QCreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, const char *name, int32_t scope) {
  return WithNarrowObjectName(
      name, [&](const wchar_t *wide) { return TCreateMutex(attributes, initial_owner, wide, scope); });
}

QEL_API(HANDLE) QOpenMutex(DWORD desired_access, BOOL inherit, const char *name, int32_t scope) {
  return WithNarrowObjectName(
      name, [&](const wchar_t *wide) { return TOpenMutex(desired_access, inherit, wide, scope); });
}

QEL_API(HANDLE)
QCreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
                   DWORD maximum_size_high, DWORD maximum_size_low, const char *name) {
  return WithNarrowObjectName(name, [&](const wchar_t *wide) {
    return TCreateFileMapping(file, attributes, protection, maximum_size_high, maximum_size_low, wide);
  });
}

QEL_API(HANDLE) QOpenFileMapping(DWORD desired_access, BOOL inherit, const char *name) {
  return WithNarrowObjectName(
      name, [&](const wchar_t *wide) { return TOpenFileMapping(desired_access, inherit, wide); });
}

// ---- operations

QEL_API(BOOL) QReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG *previous_count) {
  // Tested first: the system may release the semaphore before it finds it cannot write the count.
  if (UnwritableOptional(previous_count, sizeof *previous_count)) return FALSE;
  // The stored count is the one before the release: releasing 3 at a count of 2 stores 2 and
  // leaves 5, provided the maximum allows it.
  return ReleaseSemaphore(semaphore, release_count, previous_count);
}

QEL_API(BOOL) QSetEvent(HANDLE event) { return SetEvent(event); }

QEL_API(BOOL) QResetEvent(HANDLE event) { return ResetEvent(event); }

// Succeeds only on the thread that owns the mutex, and repeated acquisitions each need their own
// release.
QEL_API(BOOL) QReleaseMutex(HANDLE mutex) { return ReleaseMutex(mutex); }

QEL_API(void *)
QMapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  // The offset halves combine like the mapping's size, and the offset must be a multiple of the
  // system's allocation granularity. A bytes value of 0 maps through to the end.
  return MapViewOfFile(mapping, desired_access, offset_high, offset_low, bytes);
}

// Needs the address QMapViewOfFile returned. Closing the mapping handle does not unmap the view.
QEL_API(BOOL) QUnmapViewOfFile(const void *view) { return UnmapViewOfFile(view); }

QEL_API(BOOL) QFlushViewOfFile(const void *base, SIZE_T bytes) { return FlushViewOfFile(base, bytes); }
