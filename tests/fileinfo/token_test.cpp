// Queries under a caller's token: the thread's identity before and after the call (with real
// duplicated tokens), the second attempt without the token, and the order of the impersonation and
// redirection steps. Wine grants every directory listing whatever the token, so a listing that
// fails under a token and succeeds without it is shown through query routines of the test's own
// (the seam QueryUnderToken and GetFileInfoWith take for it).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fileinfo/fileinfo_internal.h"
#include "fileinfo_test_util.h"

namespace {

using fileinfotest::SameRecord;
using fileinfotest::ScratchDirectory;
using fileinfotest::Untouched;

// The owners of the library are used for the test's own tokens as well.
using qel::UniqueHandle;

LUID TokenId(HANDLE token) {
  TOKEN_STATISTICS statistics = {};
  DWORD size = 0;
  GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size);
  return statistics.TokenId;
}

bool SameLuid(LUID a, LUID b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// An impersonation token duplicated from the process's own, optionally with a DACL that grants
// nobody anything (so that OpenThreadToken on a thread wearing it fails with access denied).
UniqueHandle ImpersonationToken(bool deny_everyone = false) {
  HANDLE process = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process)) return UniqueHandle();
  UniqueHandle process_token(process);
  SECURITY_DESCRIPTOR descriptor;
  ACL empty;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  if (deny_everyone) {
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE);
  }
  HANDLE token = nullptr;
  if (!DuplicateTokenEx(process, TOKEN_ALL_ACCESS, deny_everyone ? &attributes : nullptr,
                        SecurityImpersonation, TokenImpersonation, &token))
    return UniqueHandle();
  return UniqueHandle(token);
}

// What the calling thread wears: no impersonation token, one (with its id), or one it cannot read.
struct ThreadIdentity {
  enum Kind { kSelf, kImpersonating, kUnreadable } kind;
  LUID id;
  TOKEN_TYPE type;
};

ThreadIdentity CurrentIdentity() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    return {GetLastError() == ERROR_NO_TOKEN ? ThreadIdentity::kSelf : ThreadIdentity::kUnreadable, {},
            TokenPrimary};
  UniqueHandle owned(token);
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  GetTokenInformation(token, TokenType, &type, sizeof type, &size);
  return {ThreadIdentity::kImpersonating, TokenId(token), type};
}

// ---- query routines of the test

std::vector<ThreadIdentity> SeenIdentities;

int ObserveIdentity(const wchar_t *, FileInfoRecord *record) {
  SeenIdentities.push_back(CurrentIdentity());
  *record = {};
  return 1;
}

// A listing that the client's token is not allowed: it fails whenever the thread impersonates.
int FailsUnderToken(const wchar_t *, FileInfoRecord *record) {
  SeenIdentities.push_back(CurrentIdentity());
  if (SeenIdentities.back().kind != ThreadIdentity::kSelf) return 0;
  *record = {};
  record->size_low = 77;
  return 1;
}

int AlwaysFails(const wchar_t *, FileInfoRecord *) {
  SeenIdentities.push_back(CurrentIdentity());
  return 0;
}

// Tests that the thread leaves QueryUnderToken under the identity it came with, the token being
// worn only during the query: a thread that was not impersonating is not afterwards, and one that
// was keeps its own impersonation token (the same token, still an impersonation token) instead of
// being reverted to the process's identity.
TEST(QueryUnderToken, ThreadKeepsItsIdentity) {
  UniqueHandle own = ImpersonationToken();
  UniqueHandle client = ImpersonationToken();
  ASSERT_TRUE(own && client);
  ASSERT_FALSE(SameLuid(TokenId(own.get()), TokenId(client.get())));
  FileInfoRecord record;

  SeenIdentities.clear();
  ASSERT_EQ(CurrentIdentity().kind, ThreadIdentity::kSelf);
  EXPECT_EQ(qel::QueryUnderToken(L"C:\\x\\y", client.get(), &ObserveIdentity, &record), 1);
  ASSERT_EQ(SeenIdentities.size(), 1u);
  EXPECT_EQ(SeenIdentities[0].kind, ThreadIdentity::kImpersonating);
  EXPECT_TRUE(SameLuid(SeenIdentities[0].id, TokenId(client.get()))) << "the query runs under the token";
  EXPECT_EQ(CurrentIdentity().kind, ThreadIdentity::kSelf) << "not impersonating before, nor after";

  SeenIdentities.clear();
  ASSERT_TRUE(SetThreadToken(nullptr, own.get()));
  EXPECT_EQ(qel::QueryUnderToken(L"C:\\x\\y", client.get(), &ObserveIdentity, &record), 1);
  const ThreadIdentity after = CurrentIdentity();
  RevertToSelf();
  ASSERT_EQ(SeenIdentities.size(), 1u);
  EXPECT_TRUE(SameLuid(SeenIdentities[0].id, TokenId(client.get())));
  ASSERT_EQ(after.kind, ThreadIdentity::kImpersonating) << "reverted instead of restored";
  EXPECT_EQ(after.type, TokenImpersonation);
  EXPECT_TRUE(SameLuid(after.id, TokenId(own.get()))) << "another token than the thread's own";

  SeenIdentities.clear();
  EXPECT_EQ(qel::QueryUnderToken(L"C:\\x\\y", nullptr, &ObserveIdentity, &record), 1);
  EXPECT_EQ(SeenIdentities.at(0).kind, ThreadIdentity::kSelf) << "no token, no impersonation";
}

// Tests that when the thread's current impersonation token cannot be read back (its DACL grants
// nothing), the client's token is not put on at all, since the thread could not be put back: the
// query runs under the current identity, which the thread still wears afterwards.
TEST(QueryUnderToken, UnreadableImpersonationIsLeftInPlace) {
  UniqueHandle sealed = ImpersonationToken(true);
  UniqueHandle client = ImpersonationToken();
  ASSERT_TRUE(sealed && client);
  ASSERT_TRUE(SetThreadToken(nullptr, sealed.get()));
  const ThreadIdentity before = CurrentIdentity();
  SeenIdentities.clear();
  FileInfoRecord record;
  const int result = qel::QueryUnderToken(L"C:\\x\\y", client.get(), &ObserveIdentity, &record);
  const ThreadIdentity after = CurrentIdentity();
  RevertToSelf();
  ASSERT_EQ(before.kind, ThreadIdentity::kUnreadable) << "set-up: the sealed token must refuse opening";
  EXPECT_EQ(result, 1);
  ASSERT_EQ(SeenIdentities.size(), 1u);
  EXPECT_EQ(SeenIdentities[0].kind, ThreadIdentity::kUnreadable) << "the client's token was put on";
  EXPECT_EQ(after.kind, ThreadIdentity::kUnreadable) << "the thread's own impersonation was lost";
}

// Tests that a token that cannot be set (a handle to an event, not a token) lets the query run
// under the thread's current identity and leaves that identity in place.
TEST(QueryUnderToken, TokenThatCannotBeSet) {
  UniqueHandle not_a_token(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle own = ImpersonationToken();
  ASSERT_TRUE(not_a_token && own);
  FileInfoRecord record;
  for (bool impersonating : {false, true}) {
    if (impersonating) {
      ASSERT_TRUE(SetThreadToken(nullptr, own.get()));
    }
    SeenIdentities.clear();
    EXPECT_EQ(qel::QueryUnderToken(L"C:\\x\\y", not_a_token.get(), &ObserveIdentity, &record), 1);
    const ThreadIdentity after = CurrentIdentity();
    RevertToSelf();
    ASSERT_EQ(SeenIdentities.size(), 1u);
    EXPECT_EQ(SeenIdentities[0].kind, impersonating ? ThreadIdentity::kImpersonating : ThreadIdentity::kSelf);
    EXPECT_EQ(after.kind, impersonating ? ThreadIdentity::kImpersonating : ThreadIdentity::kSelf);
    if (impersonating) {
      EXPECT_TRUE(SameLuid(after.id, TokenId(own.get())));
    }
  }
}

// Tests the second attempt: a query that fails under the client's token is repeated once without
// it for drive paths and for network paths written with two backslashes, and not for network paths
// written with a prefix and "UNC\" (exactly, with case); without a token nothing is repeated.
TEST(QueryUnderToken, SecondAttemptWithoutTheToken) {
  UniqueHandle client = ImpersonationToken();
  ASSERT_TRUE(client);
  struct Case {
    const wchar_t *path;
    bool with_token;
    qel::FileQueryRoutine query;
    size_t attempts;
    int result;
  } cases[] = {
      {L"C:\\dir\\f", true, &FailsUnderToken, 2, 1},
      {L"\\\\?\\C:\\dir\\f", true, &FailsUnderToken, 2, 1},
      {L"\\??\\C:\\dir\\f", true, &FailsUnderToken, 2, 1},
      {L"\\\\server\\share\\f", true, &FailsUnderToken, 2, 1},
      {L"\\\\?\\UNC\\server\\share\\f", true, &FailsUnderToken, 1, 0},
      {L"\\??\\UNC\\server\\share\\f", true, &FailsUnderToken, 1, 0},
      {L"UNC\\server\\share\\f", true, &FailsUnderToken, 1, 0},
      {L"\\\\?\\unc\\server\\share\\f", true, &FailsUnderToken, 2, 1},  // not "UNC\"
      {L"C:\\dir\\f", true, &AlwaysFails, 2, 0},
      {L"C:\\dir\\f", false, &AlwaysFails, 1, 0},
      {L"C:\\dir\\f", false, &FailsUnderToken, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.path))
                                    << (c.with_token ? " with token" : " without token"));
    SeenIdentities.clear();
    FileInfoRecord record = Untouched();
    EXPECT_EQ(qel::GetFileInfoWith(c.path, &record, c.with_token ? client.get() : nullptr, c.query),
              c.result);
    ASSERT_EQ(SeenIdentities.size(), c.attempts);
    EXPECT_EQ(SeenIdentities[0].kind, c.with_token ? ThreadIdentity::kImpersonating : ThreadIdentity::kSelf);
    if (c.attempts == 2) {
      EXPECT_EQ(SeenIdentities[1].kind, ThreadIdentity::kSelf);
    }
    if (c.result == 0) {
      EXPECT_TRUE(SameRecord(record, Untouched()));
    }
    if (c.result == 1 && c.query == &FailsUnderToken) {
      EXPECT_EQ(record.size_low, 77u);
    }
    EXPECT_EQ(CurrentIdentity().kind, ThreadIdentity::kSelf);
  }
}

// ---- the redirection steps around the query

struct RedirectionLog {
  int is_redirected_answer = 0;
  int disable_answer = 0;
  std::vector<std::string> events;
  uint32_t flags_seen = 0;
  void *reverted_with = nullptr;
};
RedirectionLog Log;
int LoggedMarker;

std::string Event(const char *step) {
  return std::string(step) + (CurrentIdentity().kind == ThreadIdentity::kSelf ? "" : "+token");
}

int FakeIsRedirected(const wchar_t *, uint32_t flags) {
  Log.flags_seen = flags;
  Log.events.push_back(Event("check"));
  return Log.is_redirected_answer;
}
int FakeDisable(void **saved) {
  Log.events.push_back(Event("disable"));
  *saved = &LoggedMarker;
  return Log.disable_answer;
}
int FakeRevert(void *saved) {
  Log.events.push_back(Event("revert"));
  Log.reverted_with = saved;
  return 1;
}
int LoggedQuery(const wchar_t *, FileInfoRecord *) {
  Log.events.push_back(Event("query"));
  return 1;
}

// Tests the steps around the query and their order: the check (with flags 9) and the switch under
// the token, the query, the switch back before the token comes off, with the saved state; no switch
// back when switching off failed or the entry point is missing, no switch when the path needs none.
TEST(QueryUnderToken, RedirectionStepsAndTheirOrder) {
  UniqueHandle client = ImpersonationToken();
  ASSERT_TRUE(client);
  const qel::FsRedirectionCalls fake = {&FakeIsRedirected, &FakeDisable, &FakeRevert};
  struct Case {
    int is_redirected, disable;
    std::vector<std::string> events;
  } cases[] = {
      {1, 1, {"check+token", "disable+token", "query+token", "revert+token"}},
      {1, 0, {"check+token", "disable+token", "query+token"}},
      {0, 1, {"check+token", "query+token"}},
  };
  for (const Case &c : cases) {
    Log = RedirectionLog();
    Log.is_redirected_answer = c.is_redirected;
    Log.disable_answer = c.disable;
    FileInfoRecord record;
    EXPECT_EQ(qel::QueryUnderToken(L"\\??\\C:\\x\\y", client.get(), &LoggedQuery, &record, fake), 1);
    EXPECT_EQ(Log.events, c.events);
    EXPECT_EQ(Log.flags_seen, 9u);
    if (c.disable == 1 && c.is_redirected == 1) {
      EXPECT_EQ(Log.reverted_with, &LoggedMarker);
    }
    EXPECT_EQ(CurrentIdentity().kind, ThreadIdentity::kSelf);
  }
}

// ---- real queries under a real token

class TokenQuery : public ScratchDirectory {};

// Tests QGetFileInfo under a duplicated token on a real file: the record is filled, and the thread
// leaves under the identity it came with, impersonating or not.
TEST_F(TokenQuery, RealFileUnderADuplicatedToken) {
  const std::wstring path = Path(L"client.txt");
  ASSERT_TRUE(fileinfotest::WriteBytes(path, 31));
  UniqueHandle own = ImpersonationToken();
  UniqueHandle client = ImpersonationToken();
  ASSERT_TRUE(own && client);
  for (bool impersonating : {false, true}) {
    SCOPED_TRACE(impersonating ? "impersonating before" : "not impersonating before");
    if (impersonating) {
      ASSERT_TRUE(SetThreadToken(nullptr, own.get()));
    }
    FileInfoRecord record = Untouched();
    SetLastError(4242);
    EXPECT_EQ(QGetFileInfo(path.c_str(), &record, client.get()), 1);
    EXPECT_EQ(GetLastError(), 4242u);
    EXPECT_EQ(record.size_low, 31u);
    EXPECT_EQ(QGetFileInfo(Path(L"missing.txt").c_str(), &record, client.get()), 0);
    EXPECT_EQ(GetLastError(), 4242u);
    const ThreadIdentity after = CurrentIdentity();
    RevertToSelf();
    ASSERT_EQ(after.kind, impersonating ? ThreadIdentity::kImpersonating : ThreadIdentity::kSelf);
    if (impersonating) {
      EXPECT_TRUE(SameLuid(after.id, TokenId(own.get())));
    }
  }
}

}  // namespace
