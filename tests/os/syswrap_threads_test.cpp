// Threads, waits and handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_syswrap.h"

namespace {

using qel::UniqueHandle;

struct ThreadReport {
  DWORD seen_id = 0;
  int value = 0;
};

DWORD WINAPI ReportAndExit(void *parameter) {
  auto *report = static_cast<ThreadReport *>(parameter);
  report->seen_id = QGetCurrentThreadId();
  return static_cast<DWORD>(report->value * 2);
}

// Tests that a thread started through the library runs its routine with its parameter, reports its
// identifier, ends with the routine's result, and that its handle closes once.
TEST(ThreadWrappers, StartWaitAndExitCode) {
  ThreadReport report;
  report.value = 21;
  DWORD id = 0;
  HANDLE thread = QCreateThread(nullptr, 0, &ReportAndExit, &report, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(QWaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  EXPECT_TRUE(QGetExitCodeThread(thread, &exit_code));
  EXPECT_EQ(exit_code, 42u);
  EXPECT_EQ(report.seen_id, id);
  EXPECT_NE(id, QGetCurrentThreadId());
  EXPECT_TRUE(QCloseHandle(thread));
  EXPECT_FALSE(QCloseHandle(thread));
  // A thread without an identifier address starts as well.
  UniqueHandle unnamed(QCreateThread(nullptr, 0, &ReportAndExit, &report, 0, nullptr));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(QWaitForSingleObject(unnamed.get(), INFINITE), WAIT_OBJECT_0);
}

struct BlockedThread {
  HANDLE started;
  HANDLE never_set;
};

DWORD WINAPI BlockForever(void *parameter) {
  auto *blocked = static_cast<BlockedThread *>(parameter);
  SetEvent(blocked->started);
  WaitForSingleObject(blocked->never_set, INFINITE);
  return 1;
}

// Tests priority and termination of a running thread: its priority is the one set, it is still
// active until terminated, and then ends with the exit code given to QTerminateThread. (The thread
// runs before it is terminated: Wine 8 can fault when a thread is terminated before it first ran.)
TEST(ThreadWrappers, PriorityAndTermination) {
  UniqueHandle started(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle never_set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  BlockedThread blocked{started.get(), never_set.get()};
  UniqueHandle thread(QCreateThread(nullptr, 0, &BlockForever, &blocked, 0, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_EQ(QWaitForSingleObject(started.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(QSetThreadPriority(thread.get(), THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_BELOW_NORMAL);
  DWORD exit_code = 0;
  EXPECT_TRUE(QGetExitCodeThread(thread.get(), &exit_code));
  EXPECT_EQ(exit_code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_TRUE(QTerminateThread(thread.get(), 77));
  EXPECT_EQ(QWaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(QGetExitCodeThread(thread.get(), &exit_code));
  EXPECT_EQ(exit_code, 77u);
  QSleep(0);
}

// Tests the wait-any and wait-all results over signalled and unsignalled events.
TEST(WaitWrappers, MultipleObjectsReportLikeTheSystem) {
  struct Case {
    bool first_set, second_set;
    BOOL wait_all;
    DWORD expected;
  };
  const Case cases[] = {
      {false, false, FALSE, WAIT_TIMEOUT},      {false, true, FALSE, WAIT_OBJECT_0 + 1},
      {true, true, FALSE, WAIT_OBJECT_0},       {true, false, TRUE, WAIT_TIMEOUT},
      {true, true, TRUE, WAIT_OBJECT_0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_set << c.second_set << " all " << c.wait_all);
    UniqueHandle first(QCreateEvent(nullptr, TRUE, c.first_set, nullptr, 0));
    UniqueHandle second(QCreateEvent(nullptr, TRUE, c.second_set, nullptr, 0));
    const HANDLE handles[2] = {first.get(), second.get()};
    EXPECT_EQ(QWaitForMultipleObjects(2, handles, c.wait_all, 0), c.expected);
  }
}

// Tests that NULL, invalid and foreign handles and missing addresses give the failure values and
// never crash: a NULL routine would otherwise start a thread at address 0, and a NULL handle array
// or exit-code address would be written or read by the system.
TEST(ThreadWrappers, BadInputFails) {
  UniqueHandle event(QCreateEvent(nullptr, FALSE, FALSE, nullptr, 0));
  const HANDLE bad_handles[] = {nullptr, reinterpret_cast<HANDLE>(0x1234)};
  for (HANDLE bad : bad_handles) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    EXPECT_EQ(QWaitForSingleObject(bad, 0), WAIT_FAILED);
    const HANDLE handles[1] = {bad};
    EXPECT_EQ(QWaitForMultipleObjects(1, handles, FALSE, 0), WAIT_FAILED);
    EXPECT_FALSE(QTerminateThread(bad, 1));
    DWORD exit_code = 0;
    EXPECT_FALSE(QGetExitCodeThread(bad, &exit_code));
    EXPECT_FALSE(QSetThreadPriority(bad, THREAD_PRIORITY_NORMAL));
    EXPECT_FALSE(QCloseHandle(bad));
  }
  // A handle of another kind of object.
  DWORD exit_code = 0;
  EXPECT_FALSE(QGetExitCodeThread(event.get(), &exit_code));
  EXPECT_FALSE(QTerminateThread(event.get(), 1));
  EXPECT_FALSE(QSetThreadPriority(event.get(), THREAD_PRIORITY_NORMAL));

  struct NullCase {
    const char *label;
    bool (*fails)();
  };
  const NullCase null_cases[] = {
      {"QWaitForMultipleObjects NULL array",
       [] { return QWaitForMultipleObjects(2, nullptr, TRUE, 0) == WAIT_FAILED; }},
      {"QCreateThread NULL routine",
       [] { return QCreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr) == nullptr; }},
      {"QGetExitCodeThread NULL address",
       [] { return !QGetExitCodeThread(GetCurrentThread(), nullptr); }},
  };
  for (const NullCase &c : null_cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // An empty array is the system's own error.
  EXPECT_EQ(QWaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
}

}  // namespace
