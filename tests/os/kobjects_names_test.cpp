// Object-name decoration and narrow-to-wide conversion.
#include <gtest/gtest.h>
#include <malloc.h>
#include <windows.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include "os_test_util.h"
#include "os/os_internal.h"
#include "qel_memory.h"

namespace {

using qeltest::RuntimeLocale;

constexpr uint32_t kXP = 0x3003;
constexpr uint32_t k2000 = 0x3002;
constexpr uint32_t kNT4 = 0x3001;
constexpr uint32_t kME = 0x2003;

struct NameCase {
  const wchar_t *name;
  int32_t scope;
  uint32_t os_code;
  const wchar_t *expected;
};

// Tests that names get the prefix of their scope only, that the prefix test ignores case and looks
// for the requested scope's prefix alone, that other scopes give an empty name, and that systems
// without namespaces (and an unknown OS code 0) keep names as given.
TEST(BuildObjectName, DecoratesByScopeAndOsCode) {
  const NameCase cases[] = {
      {L"abc", 1, kXP, L"Global\\abc"},
      {L"abc", 0, kXP, L"Local\\abc"},
      {L"abc", 1, k2000, L"Global\\abc"},
      {L"abc", 0, 0x3064, L"Local\\abc"},
      {L"Global\\x", 1, kXP, L"Global\\x"},
      {L"global\\x", 1, kXP, L"global\\x"},
      {L"GLOBAL\\x", 1, kXP, L"GLOBAL\\x"},
      {L"local\\x", 0, kXP, L"local\\x"},
      {L"Global\\x", 0, kXP, L"Local\\Global\\x"},
      {L"Local\\x", 1, kXP, L"Global\\Local\\x"},
      {L"Global", 1, kXP, L"Global\\Global"},
      {L"Glob", 1, kXP, L"Global\\Glob"},
      {L"", 1, kXP, L"Global\\"},
      {L"", 0, kXP, L"Local\\"},
      {L"abc", 2, kXP, L""},
      {L"abc", -1, kXP, L""},
      {L"abc", 2, kNT4, L""},
      {L"abc", 1, kNT4, L"abc"},
      {L"abc", 0, kNT4, L"abc"},
      {L"abc", 1, kME, L"abc"},
      {L"abc", 1, 0, L"abc"},
      {L"Local\\x", 1, kNT4, L"Local\\x"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "name '" << c.name << "' scope " << c.scope << " code 0x"
                                    << std::hex << c.os_code);
    qel::WideName built(qel::BuildObjectName(c.name, c.scope, c.os_code));
    ASSERT_TRUE(built);
    EXPECT_STREQ(built.get(), c.expected);
    // The buffer is n + 10 characters and everything after the result is zero.
    const size_t capacity = wcslen(c.name) + 10;
    ASSERT_EQ(_msize(built.get()), capacity * sizeof(wchar_t));
    for (size_t i = wcslen(c.expected); i < capacity; ++i) EXPECT_EQ(built.get()[i], 0) << i;
  }
}

// Tests that the caller's name is left as it was and that a NULL name gives nothing.
TEST(BuildObjectName, LeavesTheNameAloneAndRefusesNull) {
  wchar_t name[] = L"Global\\x";
  qel::WideName built(qel::BuildObjectName(name, 0, kXP));
  ASSERT_TRUE(built);
  EXPECT_NE(built.get(), name);
  EXPECT_STREQ(name, L"Global\\x");
  EXPECT_EQ(qel::BuildObjectName(nullptr, 1, kXP), nullptr);
}

struct ConversionCase {
  const char *locale;
  const char *narrow;
  const wchar_t *expected;  // NULL: no result
  DWORD error;              // last-error value when there is no result
};

// Tests that conversion follows the runtime's current locale, that an empty or NULL string and an
// invalid multibyte sequence give no result with a reason, and that results are terminated.
TEST(NarrowToWide, ConvertsByTheCurrentLocale) {
  const ConversionCase cases[] = {
      {"C", "abc", L"abc", 0},
      {"C", "Global\\name_1", L"Global\\name_1", 0},
      {"C", "", nullptr, ERROR_INVALID_NAME},
      {"C", nullptr, nullptr, ERROR_INVALID_NAME},
      {".932", "\x82\xa0x", L"\u3042x", 0},
      {".932", "\x82", nullptr, ERROR_NO_UNICODE_TRANSLATION},
      {".932", "ab\x82", nullptr, ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const ConversionCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.locale << " '" << (c.narrow ? c.narrow : "(null)") << "'");
    RuntimeLocale locale(c.locale);
    ASSERT_TRUE(locale.ok());
    SetLastError(0);
    qel::WideName wide(qel::NarrowToWide(c.narrow));
    if (c.expected == nullptr) {
      EXPECT_FALSE(wide);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(wide);
    EXPECT_STREQ(wide.get(), c.expected);
    EXPECT_EQ(_msize(wide.get()), (wcslen(c.expected) + 1) * sizeof(wchar_t));
  }
}

// Tests that releasing a built name keeps the thread's last-error value, which callers read after
// the wrapper returns (183 after opening an existing object).
TEST(WideName, ReleaseKeepsLastError) {
  {
    qel::WideName built(qel::BuildObjectName(L"abc", 1, kXP));
    ASSERT_TRUE(built);
    SetLastError(ERROR_ALREADY_EXISTS);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

}  // namespace
