// Create/open wrappers of named kernel objects, as the system sees them, and the one-line operations.
#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <cstring>
#include <string>

#include "os_test_util.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_syswrap.h"
#include "support/child_process.h"

namespace {

using qeltest::RuntimeLocale;
using qeltest::Narrow;

using qel::UniqueHandle;

bool HasNamespaces() { return GetOSVersion() > 0x3001; }

// The name the system should hold for name created in scope (0 or 1) on the running system.
std::wstring DecoratedName(const std::wstring &name, int32_t scope) {
  if (!HasNamespaces()) return name;
  return (scope == 1 ? L"Global\\" : L"Local\\") + name;
}

// A name the object must not be found under. Wine (like a session of Windows) takes a bare name as
// the session's, so the other namespace of scope 1 is the bare name.
std::wstring OtherNamespaceName(const std::wstring &name, int32_t scope) {
  if (!HasNamespaces()) return L"Global\\" + name;
  return scope == 1 ? name : L"Global\\" + name;
}

// One kind of named object, reached through the library and directly through the system.
struct ObjectKind {
  const char *label;
  HANDLE (*create_wide)(const wchar_t *name, int32_t scope);
  HANDLE (*open_wide)(const wchar_t *name, int32_t scope);
  HANDLE (*create_narrow)(const char *name, int32_t scope);
  HANDLE (*open_narrow)(const char *name, int32_t scope);
  HANDLE (*open_system)(const wchar_t *name);  // the name exactly as given
};

const ObjectKind kKinds[] = {
    {"mutex", [](const wchar_t *n, int32_t s) { return TCreateMutex(nullptr, FALSE, n, s); },
     [](const wchar_t *n, int32_t s) { return TOpenMutex(MUTEX_ALL_ACCESS, FALSE, n, s); },
     [](const char *n, int32_t s) { return QCreateMutex(nullptr, FALSE, n, s); },
     [](const char *n, int32_t s) { return QOpenMutex(MUTEX_ALL_ACCESS, FALSE, n, s); },
     [](const wchar_t *n) { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, n); }},
    {"event", [](const wchar_t *n, int32_t s) { return TCreateEvent(nullptr, TRUE, FALSE, n, s); },
     [](const wchar_t *n, int32_t s) { return TOpenEvent(EVENT_ALL_ACCESS, FALSE, n, s); },
     [](const char *n, int32_t s) { return QCreateEvent(nullptr, TRUE, FALSE, n, s); },
     [](const char *n, int32_t s) { return QOpenEvent(EVENT_ALL_ACCESS, FALSE, n, s); },
     [](const wchar_t *n) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, n); }},
    {"semaphore",
     [](const wchar_t *n, int32_t s) { return TCreateSemaphore(nullptr, 0, 32767, n, s); },
     [](const wchar_t *n, int32_t s) { return TOpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, n, s); },
     [](const char *n, int32_t s) { return QCreateSemaphore(nullptr, 0, 32767, n, s); },
     [](const char *n, int32_t s) { return QOpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, n, s); },
     [](const wchar_t *n) { return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, n); }},
    // Mappings take no scope: the wrappers ignore the scope argument of this table.
    {"mapping",
     [](const wchar_t *n, int32_t) {
       return TCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n);
     },
     [](const wchar_t *n, int32_t) { return TOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, n); },
     [](const char *n, int32_t) {
       return QCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n);
     },
     [](const char *n, int32_t) { return QOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, n); },
     [](const wchar_t *n) { return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, n); }},
};

bool IsMapping(const ObjectKind &kind) { return std::strcmp(kind.label, "mapping") == 0; }

// Tests that each wrapper creates its object under the decorated name of its scope and nowhere else,
// that scope 2 creates an anonymous object, and that mappings keep their names unchanged.
TEST(NamedObjects, SystemSeesTheDecoratedName) {
  for (const ObjectKind &kind : kKinds) {
    for (int32_t scope : {0, 1}) {
      SCOPED_TRACE(testing::Message() << kind.label << " scope " << scope);
      const std::wstring name = qeltest::UniqueName(L"qel_kobj");
      UniqueHandle made(kind.create_wide(name.c_str(), scope));
      ASSERT_TRUE(made) << GetLastError();
      const std::wstring held = IsMapping(kind) ? name : DecoratedName(name, scope);
      const std::wstring absent = IsMapping(kind) ? L"Global\\" + name : OtherNamespaceName(name, scope);
      UniqueHandle found(kind.open_system(held.c_str()));
      EXPECT_TRUE(found) << "not found as " << Narrow(held);
      UniqueHandle stray(kind.open_system(absent.c_str()));
      EXPECT_FALSE(stray) << "also found as " << Narrow(absent);
      // The library's own open finds it with the same name and scope.
      UniqueHandle reopened(kind.open_wide(name.c_str(), scope));
      EXPECT_TRUE(reopened);
    }
    if (IsMapping(kind)) continue;
    SCOPED_TRACE(testing::Message() << kind.label << " scope 2");
    const std::wstring name = qeltest::UniqueName(L"qel_kobj");
    UniqueHandle anonymous(kind.create_wide(name.c_str(), 2));
    ASSERT_TRUE(anonymous) << GetLastError();
    for (const std::wstring &probe : {name, L"Global\\" + name, L"Local\\" + name}) {
      UniqueHandle stray(kind.open_system(probe.c_str()));
      EXPECT_FALSE(stray) << Narrow(probe);
    }
  }
}

// Tests that the narrow wrappers convert by the current locale and reach the same object as the wide
// ones.
TEST(NamedObjects, NarrowNamesReachTheWideObject) {
  RuntimeLocale locale(".932");
  ASSERT_TRUE(locale.ok());
  for (const ObjectKind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    const std::wstring stem = qeltest::UniqueName(L"qel_kobj");
    const std::string narrow = "\x82\xa0" + Narrow(stem);
    const std::wstring wide = L"\u3042" + stem;
    UniqueHandle made(kind.create_narrow(narrow.c_str(), 1));
    ASSERT_TRUE(made) << GetLastError();
    UniqueHandle by_wide(kind.open_wide(wide.c_str(), 1));
    EXPECT_TRUE(by_wide);
    UniqueHandle by_narrow(kind.open_narrow(narrow.c_str(), 1));
    EXPECT_TRUE(by_narrow);
  }
}

// Tests that creating an existing object opens it and leaves ERROR_ALREADY_EXISTS for the caller:
// releasing the built or converted name must not overwrite it.
TEST(NamedObjects, CreatingAnExistingNameLeaves183) {
  for (const ObjectKind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    const std::wstring name = qeltest::UniqueName(L"qel_kobj");
    UniqueHandle first(kind.create_wide(name.c_str(), 1));
    ASSERT_TRUE(first);
    SetLastError(0);
    UniqueHandle second(kind.create_wide(name.c_str(), 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetLastError(0);
    UniqueHandle third(kind.create_narrow(Narrow(name).c_str(), 1));
    ASSERT_TRUE(third);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
}

// Tests that a narrow name that is empty or cannot be converted fails without reaching the system
// (which would make an anonymous object of an empty name), and that a NULL narrow name asks for an
// unnamed object.
TEST(NamedObjects, BadNarrowNamesFailWithoutASystemCall) {
  RuntimeLocale locale(".932");
  ASSERT_TRUE(locale.ok());
  struct BadName {
    const char *name;
    DWORD error;
  };
  const BadName bad_names[] = {{"", ERROR_INVALID_NAME}, {"\x82", ERROR_NO_UNICODE_TRANSLATION}};
  for (const ObjectKind &kind : kKinds) {
    for (const BadName &bad : bad_names) {
      SCOPED_TRACE(testing::Message() << kind.label << " error " << bad.error);
      SetLastError(0);
      EXPECT_EQ(kind.create_narrow(bad.name, 1), nullptr);
      EXPECT_EQ(GetLastError(), bad.error);
      SetLastError(0);
      EXPECT_EQ(kind.open_narrow(bad.name, 1), nullptr);
      EXPECT_EQ(GetLastError(), bad.error);
    }
    SCOPED_TRACE(testing::Message() << kind.label << " NULL name");
    if (!IsMapping(kind)) {
      UniqueHandle unnamed(kind.create_narrow(nullptr, 1));
      EXPECT_TRUE(unnamed);
    }
    EXPECT_EQ(kind.open_narrow(nullptr, 1), nullptr);
  }
}

// Tests the one-line operations against what the system does with the objects.
TEST(NamedObjects, OperationsPassThrough) {
  UniqueHandle semaphore(TCreateSemaphore(nullptr, 0, 3, nullptr, 1));
  ASSERT_TRUE(semaphore);
  LONG previous = -1;
  EXPECT_TRUE(QReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(QReleaseSemaphore(semaphore.get(), 1, nullptr));
  EXPECT_FALSE(QReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QWaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(QWaitForSingleObject(semaphore.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  UniqueHandle event(QCreateEvent(nullptr, TRUE, FALSE, nullptr, 0));
  ASSERT_TRUE(event);
  EXPECT_EQ(QWaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(QSetEvent(event.get()));
  EXPECT_EQ(QWaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(QWaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(QResetEvent(event.get()));
  EXPECT_EQ(QWaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  UniqueHandle mutex(TCreateMutex(nullptr, TRUE, nullptr, 1));
  ASSERT_TRUE(mutex);
  EXPECT_TRUE(QReleaseMutex(mutex.get()));
  EXPECT_FALSE(QReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  // A view written through one handle is read through another handle of the same section.
  const std::wstring name = qeltest::UniqueName(L"qel_kobj_map");
  UniqueHandle mapping(TCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                          name.c_str()));
  ASSERT_TRUE(mapping);
  UniqueHandle opened(TOpenFileMapping(FILE_MAP_READ, FALSE, name.c_str()));
  ASSERT_TRUE(opened);
  void *writer = QMapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(writer, nullptr);
  void *reader = QMapViewOfFile(opened.get(), FILE_MAP_READ, 0, 0, 8192);
  ASSERT_NE(reader, nullptr);
  std::memcpy(static_cast<char *>(writer) + 4096, "view", 5);
  EXPECT_TRUE(QFlushViewOfFile(writer, 0));
  EXPECT_STREQ(static_cast<const char *>(reader) + 4096, "view");
  EXPECT_TRUE(QUnmapViewOfFile(reader));
  EXPECT_TRUE(QUnmapViewOfFile(writer));
  EXPECT_FALSE(QUnmapViewOfFile(writer));
}

// Tests that the operations give their failure values, without crashing, for NULL, invalid and
// foreign handles and addresses.
TEST(NamedObjects, BadHandlesFail) {
  UniqueHandle event(TCreateEvent(nullptr, FALSE, FALSE, nullptr, 0));
  UniqueHandle mutex(TCreateMutex(nullptr, FALSE, nullptr, 0));
  ASSERT_TRUE(event && mutex);
  // INVALID_HANDLE_VALUE is the current process to the system: a foreign handle for every call here.
  const HANDLE bad_handles[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)};
  for (HANDLE bad : bad_handles) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    LONG previous = 0;
    EXPECT_FALSE(QReleaseSemaphore(bad, 1, &previous));
    EXPECT_FALSE(QSetEvent(bad));
    EXPECT_FALSE(QResetEvent(bad));
    EXPECT_FALSE(QReleaseMutex(bad));
    EXPECT_EQ(QMapViewOfFile(bad, FILE_MAP_READ, 0, 0, 0), nullptr);
  }
  // Handles of another kind of object.
  EXPECT_FALSE(QReleaseSemaphore(event.get(), 1, nullptr));
  EXPECT_FALSE(QReleaseMutex(event.get()));
  EXPECT_FALSE(QSetEvent(mutex.get()));
  EXPECT_EQ(QMapViewOfFile(mutex.get(), FILE_MAP_READ, 0, 0, 0), nullptr);
  // Addresses that are no views.
  int local = 0;
  EXPECT_FALSE(QUnmapViewOfFile(nullptr));
  EXPECT_FALSE(QUnmapViewOfFile(&local));
  EXPECT_FALSE(QFlushViewOfFile(nullptr, 0));
  // Opens of names that do not exist, and wide NULL names for the opens.
  for (const ObjectKind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    const std::wstring missing = qeltest::UniqueName(L"qel_kobj_missing");
    EXPECT_EQ(kind.open_wide(missing.c_str(), 1), nullptr);
    EXPECT_EQ(kind.open_wide(nullptr, 1), nullptr);
  }
}

}  // namespace
