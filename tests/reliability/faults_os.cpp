// The OS layer: every wrapper that builds or converts a name (NarrowToWide, BuildObjectName), and the
// module-path query.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fault_harness.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "support/child_process.h"
#include "support/text.h"

namespace {

using faults::FaultRun;
using qel::UniqueHandle;
using qeltest::Narrow;

// ---- named kernel objects: create and open, narrow and wide names

struct ObjectKind {
  // The create and open pairs return NULL on failure, the value that CreateObject and OpenObject
  // pass to ExpectSystemResult as the failing result. Captureless lambdas convert to these plain
  // pointers, which lets each kind be a constexpr object and so a template argument.
  HANDLE (*create_narrow)(const char *name);
  HANDLE (*create_wide)(const wchar_t *name);
  HANDLE (*open_narrow)(const char *name);
  HANDLE (*open_wide)(const wchar_t *name);
  // May change the object's state while probing it, but has to put it back: OpenObject probes the
  // same object twice, through two handles.
  bool (*usable)(HANDLE object);
};

// A zero timeout polls without blocking. WAIT_TIMEOUT counts as usable too, so an unsignalled
// event passes; only a wait that could not be made at all gives false.
bool Waitable(HANDLE object) { return WaitForSingleObject(object, 0) != WAIT_FAILED; }

// Length 0 maps the whole section. The byte is written through a volatile pointer so the store
// cannot be optimised away, and the view is unmapped again before returning.
bool Mappable(HANDLE mapping) {
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (view == nullptr) return false;
  static_cast<volatile char *>(view)[0] = 1;
  return UnmapViewOfFile(view) != 0;
}

// Manual-reset and initially unsignalled, so the probe's wait times out and leaves the event
// unchanged.
constexpr ObjectKind kEvent = {
    [](const char *n) { return QCreateEvent(nullptr, TRUE, FALSE, n, 0); },
    [](const wchar_t *n) { return TCreateEvent(nullptr, TRUE, FALSE, n, 0); },
    [](const char *n) { return QOpenEvent(EVENT_ALL_ACCESS, FALSE, n, 0); },
    [](const wchar_t *n) { return TOpenEvent(EVENT_ALL_ACCESS, FALSE, n, 0); },
    &Waitable};
// Created unowned. A successful wait makes this thread the owner, so the probe has to release it;
// ReleaseMutex would also fail, and the probe with it, if the wait had merely timed out.
constexpr ObjectKind kMutex = {
    [](const char *n) { return QCreateMutex(nullptr, FALSE, n, 0); },
    [](const wchar_t *n) { return TCreateMutex(nullptr, FALSE, n, 0); },
    [](const char *n) { return QOpenMutex(MUTEX_ALL_ACCESS, FALSE, n, 0); },
    [](const wchar_t *n) { return TOpenMutex(MUTEX_ALL_ACCESS, FALSE, n, 0); },
    [](HANDLE m) { return Waitable(m) && ReleaseMutex(m) != 0; }};
// Starts at 1 of at most 4: the probe's wait takes the count to 0 and the release brings it back
// to 1, so a second probe sees the same state.
constexpr ObjectKind kSemaphore = {
    [](const char *n) { return QCreateSemaphore(nullptr, 1, 4, n, 0); },
    [](const wchar_t *n) { return TCreateSemaphore(nullptr, 1, 4, n, 0); },
    [](const char *n) { return QOpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, n, 0); },
    [](const wchar_t *n) { return TOpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, n, 0); },
    [](HANDLE s) { return Waitable(s) && ReleaseSemaphore(s, 1, nullptr) != 0; }};
// INVALID_HANDLE_VALUE backs the 4096 bytes with the paging file, so no file on disk is needed.
constexpr ObjectKind kMapping = {
    [](const char *n) { return QCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n); },
    [](const wchar_t *n) { return TCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n); },
    [](const char *n) { return QOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, n); },
    [](const wchar_t *n) { return TOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, n); },
    &Mappable};

// A failed creation creates nothing; a successful one, the object under its (decorated) name.
template <const ObjectKind &kind, bool narrow>
void CreateObject(FaultRun &run) {
  // A fresh name matters because creating a named object that already exists opens it instead.
  // Both spellings are built before run.Act, which keeps their own allocations out of the call
  // under test.
  const std::wstring name = qeltest::UniqueName(L"qel_fault");
  const std::string narrow_name = Narrow(name);
  HANDLE created = run.Act([&] {
    return narrow ? kind.create_narrow(narrow_name.c_str()) : kind.create_wide(name.c_str());
  });
  run.ExpectSystemResult(reinterpret_cast<uintptr_t>(created), 0);
  // Holds the created object open through the check below; a named object disappears with its last
  // handle, and the open would then fail even after a success.
  UniqueHandle owned(created);
  // Opened by the wide name even when the narrow creator ran, which shows that both spellings lead
  // to the same object.
  UniqueHandle opened(kind.open_wide(name.c_str()));
  EXPECT_EQ(static_cast<bool>(opened), run.succeeded()) << "the object exists exactly after a success";
  if (opened) {
    EXPECT_TRUE(kind.usable(opened.get()));
  }
}

// A failed open leaves the object as it was, still usable through its creator's handle.
template <const ObjectKind &kind, bool narrow>
void OpenObject(FaultRun &run) {
  const std::wstring name = qeltest::UniqueName(L"qel_fault");
  const std::string narrow_name = Narrow(name);
  // Made by the wide creator outside run.Act, so the open is the one call exposed to the failure.
  UniqueHandle created(kind.create_wide(name.c_str()));
  ASSERT_TRUE(created);
  HANDLE opened = run.Act([&] {
    return narrow ? kind.open_narrow(narrow_name.c_str()) : kind.open_wide(name.c_str());
  });
  run.ExpectSystemResult(reinterpret_cast<uintptr_t>(opened), 0);
  UniqueHandle owned(opened);
  if (owned) {
    EXPECT_TRUE(kind.usable(owned.get()));
  }
  EXPECT_TRUE(kind.usable(created.get()));
}

// ---- files and directories named by narrow strings

std::string TempPath(const wchar_t *stem) {
  // The returned length excludes the terminator, and the directory ends in a backslash, so the
  // unique name can be appended directly. Nothing is created on disk here.
  char directory[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, directory);
  EXPECT_GT(length, 0u);
  return std::string(directory, length) + Narrow(qeltest::UniqueName(stem));
}

// True for directories as well as files, which CreateDirectoryNarrow relies on.
bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// CREATE_NEW refuses an existing path. The handle closes on return, before the caller deletes,
// moves or copies the file. A failed ASSERT leaves just this function, hence the
// ASSERT_NO_FATAL_FAILURE around its calls.
void MakeFile(const std::string &path) {
  qel::UniqueFileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file) << path << " " << GetLastError();
}

// Removes what a path left behind, whatever the outcome.
struct TempFiles {
  std::string first = TempPath(L"qel_fault_a");
  std::string second = TempPath(L"qel_fault_b");
  // A path may hold a file, a directory or nothing, so both removals are tried and their results
  // ignored; the one that does not fit simply fails.
  ~TempFiles() {
    for (const std::string *path : {&first, &second}) {
      DeleteFileA(path->c_str());
      RemoveDirectoryA(path->c_str());
    }
  }
};

void CreateFileNarrow(FaultRun &run) {
  TempFiles files;
  HANDLE file = run.Act([&] {
    return QCreateFile(files.first.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  });
  // CreateFile reports failure by INVALID_HANDLE_VALUE, not by NULL as the named objects do.
  run.ExpectSystemResult(reinterpret_cast<uintptr_t>(file),
                         reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
  // Has to come before the TempFiles destructor: the file was opened with share mode 0, so it
  // could not be deleted while this handle is open.
  if (file != INVALID_HANDLE_VALUE) QCloseHandle(file);
  EXPECT_EQ(Exists(files.first), run.succeeded());
}

void DeleteFileNarrow(FaultRun &run) {
  TempFiles files;
  ASSERT_NO_FATAL_FAILURE(MakeFile(files.first));
  const BOOL deleted = run.Act([&] { return QDeleteFile(files.first.c_str()); });
  run.ExpectSystemResult(deleted, FALSE);
  // Inverted on purpose: the file is still there exactly when the deletion failed.
  EXPECT_NE(Exists(files.first), run.succeeded());
}

// Two names converted: a failure on either leaves both files as they were.
void MoveFileNarrow(FaultRun &run) {
  TempFiles files;
  ASSERT_NO_FATAL_FAILURE(MakeFile(files.first));
  const BOOL moved = run.Act([&] { return QMoveFile(files.first.c_str(), files.second.c_str()); });
  run.ExpectSystemResult(moved, FALSE);
  EXPECT_NE(Exists(files.first), run.succeeded());
  EXPECT_EQ(Exists(files.second), run.succeeded());
}

void CopyFileNarrow(FaultRun &run) {
  TempFiles files;
  ASSERT_NO_FATAL_FAILURE(MakeFile(files.first));
  // TRUE makes the copy fail if the target exists; the second path is unique and not yet created,
  // so that case does not arise.
  const BOOL copied =
      run.Act([&] { return QCopyFile(files.first.c_str(), files.second.c_str(), TRUE); });
  run.ExpectSystemResult(copied, FALSE);
  EXPECT_TRUE(Exists(files.first));
  EXPECT_EQ(Exists(files.second), run.succeeded());
}

// The runtime's convention: -1 with errno, ENOMEM for lack of memory.
void RenameFileNarrow(FaultRun &run) {
  TempFiles files;
  ASSERT_NO_FATAL_FAILURE(MakeFile(files.first));
  // Cleared first so that an ENOMEM found below was set by this call and is not left from an
  // earlier one.
  errno = 0;
  const int renamed = run.Act([&] { return QRenameFile(files.first.c_str(), files.second.c_str()); });
  // Any value other than 0 or -1 matches neither outcome.
  run.ExpectOutcome(renamed == 0, renamed == -1, std::to_string(renamed));
  if (renamed == -1) {
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_NE(Exists(files.first), run.succeeded());
  EXPECT_EQ(Exists(files.second), run.succeeded());
}

void CreateDirectoryNarrow(FaultRun &run) {
  TempFiles files;
  const BOOL created = run.Act([&] { return QCreateDirectory(files.first.c_str(), nullptr); });
  run.ExpectSystemResult(created, FALSE);
  EXPECT_EQ(Exists(files.first), run.succeeded());
}

// A failure leaves an empty string in the caller's buffer, never stale bytes.
void ModuleFileNameNarrow(FaultRun &run) {
  char buffer[MAX_PATH];
  // The filler makes an untouched buffer visible: an empty string after a failure can only have
  // been written by the call.
  std::memset(buffer, 'x', sizeof buffer);
  const DWORD length = run.Act([&] { return QGetModuleFileName(nullptr, buffer, MAX_PATH); });
  run.ExpectSystemResult(length, 0);
  char expected[MAX_PATH];
  // The reference path comes straight from the system, outside run.Act.
  ASSERT_GT(GetModuleFileNameA(nullptr, expected, MAX_PATH), 0u);
  EXPECT_STREQ(buffer, run.succeeded() ? expected : "");
}

// The layer's other exports allocate nothing, named objects without a name included.
void AllocateNothing(FaultRun &run) {
  // Declared outside the lambda so that both handles outlive the call and can be checked after it.
  UniqueHandle event, mapping;
  run.Act([&] {
    GetNULLSecurityAttr();
    GetOSVersion();
    GetOSType();
    GetOSVersionString();
    event.reset(QCreateEvent(GetNULLSecurityAttr(), TRUE, FALSE, nullptr, 0));
    QSetEvent(event.get());
    QWaitForSingleObject(event.get(), 0);
    QResetEvent(event.get());
    mapping.reset(QCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    void *view = QMapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    QFlushViewOfFile(view, 0);
    QUnmapViewOfFile(view);
    wchar_t path[MAX_PATH];
    TGetModuleFileName(nullptr, path, MAX_PATH);
    HANDLE token = nullptr;
    if (QOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) QCloseHandle(token);
    return QGetCurrentThreadId();
  });
  // The failure condition is a constant false: with no allocation to fail, success is the one
  // acceptable outcome.
  run.ExpectOutcome(event && mapping, false, "unnamed objects");
}

// The second template argument selects the narrow export (true) or the wide one (false). File
// mappings have rows for the narrow pair alone; their wide functions serve as the reference
// creator and opener inside those paths.
const faults::Row kOsRows[] = {
    {"QCreateEvent", &CreateObject<kEvent, true>},
    {"TCreateEvent", &CreateObject<kEvent, false>},
    {"QOpenEvent", &OpenObject<kEvent, true>},
    {"TOpenEvent", &OpenObject<kEvent, false>},
    {"QCreateMutex", &CreateObject<kMutex, true>},
    {"TCreateMutex", &CreateObject<kMutex, false>},
    {"QOpenMutex", &OpenObject<kMutex, true>},
    {"TOpenMutex", &OpenObject<kMutex, false>},
    {"QCreateSemaphore", &CreateObject<kSemaphore, true>},
    {"TCreateSemaphore", &CreateObject<kSemaphore, false>},
    {"QOpenSemaphore", &OpenObject<kSemaphore, true>},
    {"TOpenSemaphore", &OpenObject<kSemaphore, false>},
    {"QCreateFileMapping", &CreateObject<kMapping, true>},
    {"QOpenFileMapping", &OpenObject<kMapping, true>},
    {"QCreateFile", &CreateFileNarrow},
    {"QDeleteFile", &DeleteFileNarrow},
    {"QMoveFile", &MoveFileNarrow},
    {"QCopyFile", &CopyFileNarrow},
    {"QRenameFile", &RenameFileNarrow},
    {"QCreateDirectory", &CreateDirectoryNarrow},
    {"QGetModuleFileName", &ModuleFileNameNarrow},
    {"exports_that_allocate_nothing", &AllocateNothing},
};
QEL_FAULT_ROWS(Os, kOsRows);

}  // namespace
