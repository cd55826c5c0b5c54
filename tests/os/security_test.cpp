// The open security attributes (construction, sharing between threads and processes) and the token
// wrappers.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "frame/frame_internal.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_locks.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "support/child_process.h"
#include "support/rendezvous.h"

namespace {

using qel::UniqueHandle;

// Tests that the process-wide attributes are one record of length 12, not inheritable, whose
// descriptor is valid and carries a present, NULL, not defaulted DACL.
TEST(NullSecurityAttr, DescribesANullDacl) {
  SECURITY_ATTRIBUTES *first = GetNULLSecurityAttr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetNULLSecurityAttr(), first);
  EXPECT_EQ(first->nLength, 12u);
  EXPECT_FALSE(first->bInheritHandle);
  ASSERT_NE(first->lpSecurityDescriptor, nullptr);
  EXPECT_TRUE(IsValidSecurityDescriptor(first->lpSecurityDescriptor));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(first->lpSecurityDescriptor, &control, &revision));
  EXPECT_EQ(revision, static_cast<DWORD>(SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(control & SE_SELF_RELATIVE, 0);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(first->lpSecurityDescriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_FALSE(defaulted);
}

// Counts the constructions a state goes through, and can make either call fail.
struct CallScript {
  std::atomic<int> initializations{0};
  bool fail_initialize = false;
  bool fail_set_dacl = false;
  // When set, every construction parks here before it initialises the descriptor.
  qeltest::Rendezvous *rendezvous = nullptr;
};
CallScript *script = nullptr;

BOOL WINAPI ScriptedInitialize(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (script->rendezvous != nullptr) script->rendezvous->Arrive();
  ++script->initializations;
  if (script->fail_initialize) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return InitializeSecurityDescriptor(descriptor, revision);
}

BOOL WINAPI ScriptedSetDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
  if (script->fail_set_dacl) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  return SetSecurityDescriptorDacl(descriptor, present, dacl, defaulted);
}

constexpr qel::SecurityDescriptorCalls kScriptedCalls = {&ScriptedInitialize, &ScriptedSetDacl};

class NullSecurityConstruction : public testing::Test {
 protected:
  void SetUp() override {
    script = &calls_;
    QInitializeCriticalSection(&lock_);
    ASSERT_NE(lock_, nullptr);
  }
  void TearDown() override {
    QDeleteCriticalSection(&lock_);
    script = nullptr;
  }

  CallScript calls_;
  QelLockHandle lock_ = nullptr;
};

// Tests that a failed construction returns NULL and leaves the state unbuilt, so that a later call
// builds and returns the attributes; with the lock and with the lock-free fallback.
TEST_F(NullSecurityConstruction, FailureIsRetriedOnTheNextCall) {
  for (QelLockHandle lock : {lock_, static_cast<QelLockHandle>(nullptr)}) {
    SCOPED_TRACE(lock ? "with lock" : "without lock");
    qel::NullSecurityState state{};
    calls_.fail_initialize = true;
    SetLastError(0);
    EXPECT_EQ(qel::GetNullSecurityAttrFrom(state, lock, kScriptedCalls), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    EXPECT_EQ(state.ready.load(), 0);
    calls_.fail_initialize = false;
    calls_.fail_set_dacl = true;
    EXPECT_EQ(qel::GetNullSecurityAttrFrom(state, lock, kScriptedCalls), nullptr);
    EXPECT_EQ(state.ready.load(), 0);
    calls_.fail_set_dacl = false;
    EXPECT_EQ(qel::GetNullSecurityAttrFrom(state, lock, kScriptedCalls), &state.attributes);
    EXPECT_EQ(state.ready.load(), 1);
    EXPECT_EQ(calls_.initializations.load(), 3);
    calls_.initializations = 0;
  }
}

struct RaceContext {
  qel::NullSecurityState *state;
  QelLockHandle lock;
  HANDLE start;
  SECURITY_ATTRIBUTES *result = nullptr;
};

DWORD WINAPI CallFromState(void *parameter) {
  auto *context = static_cast<RaceContext *>(parameter);
  WaitForSingleObject(context->start, INFINITE);
  context->result = qel::GetNullSecurityAttrFrom(*context->state, context->lock, kScriptedCalls);
  return 0;
}

// Twelve threads released together make the first call on a fresh state: one construction, and
// every thread gets its attributes.
void RaceFirstCalls(CallScript &calls, QelLockHandle lock) {
  qel::NullSecurityState state{};
  calls.initializations = 0;
  UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<RaceContext> contexts(12, RaceContext{&state, lock, start.get()});
  std::vector<UniqueHandle> threads;
  for (RaceContext &context : contexts)
    threads.emplace_back(QCreateThread(nullptr, 0, &CallFromState, &context, 0, nullptr));
  SetEvent(start.get());
  for (UniqueHandle &thread : threads) {
    ASSERT_TRUE(thread);
    ASSERT_EQ(QWaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0) << "a racer never returned";
  }
  for (const RaceContext &context : contexts) EXPECT_EQ(context.result, &state.attributes);
  EXPECT_EQ(calls.initializations.load(), 1);
}

// Tests that threads racing on the first call build the attributes once and all receive the same
// pointer; with the lock and with the lock-free fallback.
TEST_F(NullSecurityConstruction, RacingThreadsShareOneConstruction) {
  for (QelLockHandle lock : {lock_, static_cast<QelLockHandle>(nullptr)}) {
    SCOPED_TRACE(lock ? "with lock" : "without lock");
    for (int round = 0; round < 20; ++round) ASSERT_NO_FATAL_FAILURE(RaceFirstCalls(calls_, lock));
  }
}

// Tests the same race with the construction held open: the initialise routine parks every thread
// that reaches it until all twelve have arrived. Under the lock (or the lock-free builder flag) only
// one ever gets there; without them every racer would build.
TEST_F(NullSecurityConstruction, RacersParkedInTheConstructionBuildOnce) {
  for (QelLockHandle lock : {lock_, static_cast<QelLockHandle>(nullptr)}) {
    SCOPED_TRACE(lock ? "with lock" : "without lock");
    for (int round = 0; round < 3; ++round) {
      qeltest::Rendezvous rendezvous(12, 200);
      calls_.rendezvous = &rendezvous;
      RaceFirstCalls(calls_, lock);
      calls_.rendezvous = nullptr;
      EXPECT_EQ(rendezvous.most_inside(), 1) << "racers met inside the construction";
      if (HasFatalFailure()) return;
    }
  }
}

DWORD WINAPI HoldLockUntilSet(void *parameter) {
  auto **handles = static_cast<HANDLE *>(parameter);
  QelLockHandle lock = handles[0];
  QEnterCriticalSection(lock);
  SetEvent(handles[1]);
  WaitForSingleObject(handles[2], INFINITE);
  QLeaveCriticalSection(lock);
  return 0;
}

// Tests that once built, a call does not take the lock: it answers while another thread holds it.
TEST_F(NullSecurityConstruction, BuiltStateAnswersWithoutTheLock) {
  qel::NullSecurityState state{};
  ASSERT_NE(qel::GetNullSecurityAttrFrom(state, lock_, kScriptedCalls), nullptr);
  UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE handles[3] = {lock_, held.get(), release.get()};
  UniqueHandle holder(QCreateThread(nullptr, 0, &HoldLockUntilSet, handles, 0, nullptr));
  ASSERT_TRUE(holder);
  ASSERT_EQ(WaitForSingleObject(held.get(), INFINITE), WAIT_OBJECT_0);
  // The caller runs on a thread of its own so that a regression shows as a failure, not a hang.
  UniqueHandle start(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  RaceContext context{&state, lock_, start.get()};
  UniqueHandle caller(QCreateThread(nullptr, 0, &CallFromState, &context, 0, nullptr));
  ASSERT_TRUE(caller);
  const DWORD waited = WaitForSingleObject(caller.get(), 30000);
  SetEvent(release.get());
  WaitForSingleObject(holder.get(), INFINITE);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the call waited for the lock";
  WaitForSingleObject(caller.get(), INFINITE);
  EXPECT_EQ(context.result, &state.attributes);
}

// Child: opens the named object (kind "mutex" or "section") with all-access rights through the
// library; exit code 0 on success, else the last-error value.
QEL_CHILD_ROLE(open_all_access) {
  if (argc < 2) return 1000;
  const std::wstring kind = argv[0];
  HANDLE opened = kind == L"mutex" ? TOpenMutex(MUTEX_ALL_ACCESS, FALSE, argv[1], 1)
                                   : TOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, argv[1]);
  if (opened == nullptr) return static_cast<int>(GetLastError());
  QCloseHandle(opened);
  return 0;
}

// Attributes whose DACL is present and empty: nobody is granted anything.
struct EmptyDaclAttributes {
  SECURITY_DESCRIPTOR descriptor;
  ACL acl;
  SECURITY_ATTRIBUTES attributes;
  EmptyDaclAttributes() {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&acl, sizeof(acl), ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE);
    attributes = {sizeof(attributes), &descriptor, FALSE};
  }
};

// Tests that objects made with the open attributes open with all-access rights in another process,
// while the same objects made with an empty DACL are refused there (so the child really checks).
TEST(NullSecurityAttr, AnotherProcessOpensWithAllAccess) {
  EmptyDaclAttributes closed;
  struct Case {
    const wchar_t *kind;
    SECURITY_ATTRIBUTES *attributes;
    long expected_exit;
  };
  const Case cases[] = {
      {L"mutex", GetNULLSecurityAttr(), 0},
      {L"section", GetNULLSecurityAttr(), 0},
      {L"mutex", &closed.attributes, ERROR_ACCESS_DENIED},
      {L"section", &closed.attributes, ERROR_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.attributes == &closed.attributes ? "empty DACL " : "open ")
                                    << std::string(c.kind, c.kind + wcslen(c.kind)));
    const std::wstring name = qeltest::UniqueName(L"qel_sec");
    const std::wstring kind = c.kind;
    UniqueHandle object(kind == L"mutex"
                            ? TCreateMutex(c.attributes, FALSE, name.c_str(), 1)
                            : TCreateFileMapping(INVALID_HANDLE_VALUE, c.attributes, PAGE_READWRITE,
                                                 0, 4096, name.c_str()));
    ASSERT_TRUE(object) << GetLastError();
    qeltest::ChildProcess child = qeltest::SpawnChild(L"open_all_access", {kind, name});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(60000), c.expected_exit);
  }
}

// Tests that the token wrappers hand over the system's tokens: a primary token duplicated, an
// impersonation token of the requested level, a restricted token, and the thread's token only while
// the thread impersonates (1008 otherwise).
TEST(TokenWrappers, PassThroughToTheSystem) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(QOpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw));
  UniqueHandle process_token(raw);

  ASSERT_TRUE(QDuplicateToken(process_token.get(), SecurityImpersonation, &raw));
  UniqueHandle impersonation(raw);
  TOKEN_TYPE type{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(impersonation.get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
  SECURITY_IMPERSONATION_LEVEL level{};
  ASSERT_TRUE(GetTokenInformation(impersonation.get(), TokenImpersonationLevel, &level, sizeof(level),
                                  &size));
  EXPECT_EQ(level, SecurityImpersonation);

  ASSERT_TRUE(QDuplicateTokenEx(process_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                                TokenPrimary, &raw));
  UniqueHandle primary(raw);
  ASSERT_TRUE(GetTokenInformation(primary.get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenPrimary);

  ASSERT_TRUE(QCreateRestrictedToken(process_token.get(), 0, 0, nullptr, 0, nullptr, 0, nullptr, &raw));
  UniqueHandle restricted(raw);
  EXPECT_TRUE(restricted);

  EXPECT_FALSE(QOpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation.get()));
  const BOOL opened = QOpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  RevertToSelf();
  ASSERT_TRUE(opened);
  UniqueHandle thread_token(raw);
  ASSERT_TRUE(GetTokenInformation(thread_token.get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
}

// Tests that the token wrappers fail cleanly for a NULL result address (without a system call that
// could fault on it) and for NULL, invalid and foreign handles.
TEST(TokenWrappers, BadInputFails) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(QOpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw));
  UniqueHandle token(raw);
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));

  struct NullPlaceCase {
    const char *label;
    BOOL (*call)(HANDLE token);
  };
  const NullPlaceCase null_places[] = {
      {"QOpenProcessToken",
       [](HANDLE) { return QOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, nullptr); }},
      {"QOpenThreadToken",
       [](HANDLE) { return QOpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, nullptr); }},
      {"QDuplicateToken",
       [](HANDLE t) { return QDuplicateToken(t, SecurityImpersonation, nullptr); }},
      {"QDuplicateTokenEx",
       [](HANDLE t) {
         return QDuplicateTokenEx(t, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                  nullptr);
       }},
      {"QCreateRestrictedToken",
       [](HANDLE t) {
         return QCreateRestrictedToken(t, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
       }},
  };
  for (const NullPlaceCase &c : null_places) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_FALSE(c.call(token.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }

  for (HANDLE bad : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1234), event.get()}) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    raw = nullptr;
    EXPECT_FALSE(QOpenProcessToken(bad, TOKEN_QUERY, &raw));
    EXPECT_FALSE(QOpenThreadToken(bad, TOKEN_QUERY, TRUE, &raw));
    EXPECT_FALSE(QDuplicateToken(bad, SecurityImpersonation, &raw));
    EXPECT_FALSE(QDuplicateTokenEx(bad, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                   &raw));
    EXPECT_FALSE(QCreateRestrictedToken(bad, 0, 0, nullptr, 0, nullptr, 0, nullptr, &raw));
  }
}

}  // namespace
