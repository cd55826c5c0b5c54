// Administration: section names, block names, the expiry arithmetic and bad input.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "admin_fixture.h"
#include "support/test_pages.h"

namespace {

using namespace admintest;

// Tests that staging sections get "Global\" exactly above OS code 0x3001, with the number in decimal.
TEST(AdminNames, StagingNameFollowsTheOsCode) {
  struct Case {
    uint32_t n, os_code;
    const char *expected;
  } cases[] = {
      {0, 0x3002, "Global\\QELADM_SHM_NAME_0"},   {99, 0x3063, "Global\\QELADM_SHM_NAME_99"},
      {5, 0x3001, "QELADM_SHM_NAME_5"},           {42, 0x2003, "QELADM_SHM_NAME_42"},
      {7, 0, "QELADM_SHM_NAME_7"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(qel::StagingSectionName(c.n, c.os_code).text, c.expected) << c.n << " " << c.os_code;
  }
}

// Tests that the block name proper is what follows the last backslash, that it may be 99 bytes and
// no longer (cutting could make two blocks one), and that any prefix length is accepted.
TEST(AdminNames, BlockNameProper) {
  const std::string b99(99, 'b');
  struct Case {
    std::string passed;
    int32_t result;
    std::string proper;
  } cases[] = {
      {"cfg", QELADM_OK, "cfg"},
      {"Global\\cfg", QELADM_OK, "cfg"},
      {"a\\b\\c", QELADM_OK, "c"},
      {"Local\\", QELADM_OK, ""},
      {"", QELADM_OK, ""},
      {b99, QELADM_OK, b99},
      {"Global\\" + b99, QELADM_OK, b99},
      {std::string(500, 'p') + "\\x", QELADM_OK, "x"},
      {b99 + "b", QELADM_INVALID_ARGUMENT, ""},
      {"Global\\" + b99 + "b", QELADM_INVALID_ARGUMENT, ""},
      {std::string(40000, 'p') + "\\x", QELADM_INVALID_ARGUMENT, ""},  // not an object name
  };
  for (const Case &c : cases) {
    qel::BlockName name;
    SetLastError(0);
    EXPECT_EQ(qel::ReadBlockName(c.passed.c_str(), &name), c.result) << c.passed.size();
    if (c.result == QELADM_OK) {
      EXPECT_EQ(std::string(name.passed.get()), c.passed);
      EXPECT_EQ(std::string(name.proper), c.proper);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
  }
}

// Tests the expiry on the unsigned tick difference: more than 2000 ms, also across the wrap.
TEST(AdminNames, ExpiryOnTheUnsignedDifference) {
  struct Case {
    uint32_t now, stamp;
    bool expired;
  } cases[] = {
      {2000, 0, false},          {2001, 0, true},          {0, 0, false},
      {0xFFFFFF00, 0xFFFFFC00, false},  // 768 ms, with stamp + 2000 past the wrap
      {0x3D0, 0xFFFFFC00, false},  // 2000 ms across the wrap
      {0x3D1, 0xFFFFFC00, true},   // 2001 ms across the wrap
      {0xFFFFFFFF, 0xFFFFF82F, false}, {0xFFFFFFFF, 0xFFFFF82E, true},
  };
  for (const Case &c : cases) EXPECT_EQ(qel::IsExpired(c.now, c.stamp), c.expired) << c.now << " " << c.stamp;
}

// Every export but QELADM_Initialize, called when the administration does not exist: 4 and
// ERROR_NOT_READY, with the locks absent (touching one would fault), and CheckList does nothing.
void ExpectNotInitialized() {
  ASSERT_EQ(qel::BlockTable, nullptr);
  ASSERT_EQ(qel::BlockTableLock, nullptr);
  ASSERT_EQ(qel::SlotTableLock, nullptr);
  ASSERT_EQ(qel::ValidateLock, nullptr);
  uint32_t n = 77;
  const std::string name = UniqueBlockName("uninit");
  const int32_t results[] = {QELADM_CreateSHM(16, &n), QELADM_InvalidateSHM(0), QELADM_ValidateSHM(0, name.c_str()),
                             QELADM_MallocSHM(16, name.c_str()), QELADM_FreeSHM(name.c_str()),
                             QELADM_CreateSHM(16, nullptr), QELADM_MallocSHM(16, nullptr),
                             QELADM_InvalidateSHM(1000)};
  for (int32_t result : results) EXPECT_EQ(result, QELADM_NOT_INITIALIZED);
  SetLastError(0);
  EXPECT_EQ(QELADM_FreeSHM(nullptr), QELADM_NOT_INITIALIZED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(n, 77u);
  QELADM_CheckList();
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
  EXPECT_EQ(QELADM_Finalize(), QELADM_OK);
}

// Tests that before QELADM_Initialize and after QELADM_Finalize every operation answers 4 without
// touching a lock, and that a second Initialize keeps the administration it finds.
TEST(AdminInput, OperationsOutsideTheAdministrationsLife) {
  ExpectNotInitialized();
  ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  const std::string name = UniqueBlockName("life");
  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  qel::AdminBlock **table = qel::BlockTable;
  EXPECT_EQ(QELADM_Initialize(), QELADM_OK);
  EXPECT_EQ(qel::BlockTable, table);
  EXPECT_NE(qel::FindBlock(name.c_str()), qel::kBlockTableSize);
  EXPECT_EQ(QELADM_Finalize(), QELADM_OK);
  EXPECT_FALSE(SectionExists(name + "_CTRL")) << "Finalize closes what it held";
  EXPECT_FALSE(SectionExists(name + "_1"));
  ExpectNotInitialized();
}

class AdminBadInput : public AdminTest {};

// Tests that NULL and unreadable names, names too long, NULL and unwritable out-places and staging
// numbers above 99 (negative ones passed as unsigned) give 3 with a reason and change nothing.
TEST_F(AdminBadInput, RefusedWithThreeAndNothingChanges) {
  qeltest::TestPages pages;
  // A name that runs to the end of a readable page with no terminator before it.
  char *unterminated = pages.page(qeltest::TestPages::kNoAccess) - 8;
  std::memset(unterminated, 'x', 8);
  const std::string long_proper(100, 'n');
  const char *bad_names[] = {nullptr,
                             pages.page(qeltest::TestPages::kNoAccess),
                             pages.page(qeltest::TestPages::kGuard),
                             pages.page(qeltest::TestPages::kReserved),
                             unterminated,
                             long_proper.c_str()};
  for (const char *name : bad_names) {
    SetLastError(0);
    EXPECT_EQ(QELADM_MallocSHM(16, name), QELADM_INVALID_ARGUMENT);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(QELADM_ValidateSHM(0, name), QELADM_INVALID_ARGUMENT);
    EXPECT_EQ(QELADM_FreeSHM(name), QELADM_INVALID_ARGUMENT);
  }
  EXPECT_TRUE(pages.GuardStillArmed());
  EXPECT_FALSE(SectionExists(long_proper + "_CTRL"));

  const uint32_t bad_numbers[] = {100, 101, 0xFFFFFFFFu, static_cast<uint32_t>(-5), 0x80000000u};
  for (uint32_t n : bad_numbers) {
    SetLastError(0);
    EXPECT_EQ(QELADM_InvalidateSHM(n), QELADM_INVALID_ARGUMENT) << n;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(QELADM_ValidateSHM(n, "fine"), QELADM_INVALID_ARGUMENT) << n;
  }

  uint32_t *read_only = reinterpret_cast<uint32_t *>(pages.page(qeltest::TestPages::kReadOnly));
  uint32_t *bad_outs[] = {nullptr, read_only, reinterpret_cast<uint32_t *>(pages.page(qeltest::TestPages::kGuard))};
  for (uint32_t *out : bad_outs) {
    SetLastError(0);
    EXPECT_EQ(QELADM_CreateSHM(16, out), QELADM_INVALID_ARGUMENT);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(pages.GuardStillArmed());

  EXPECT_EQ(BlockCount(), 0u);
  for (uint32_t n = 0; n < qel::kSlotTableSize; ++n) EXPECT_EQ(Slot(n), nullptr);
}

// Tests the answers for slots and blocks that do not exist: 5 with ERROR_NOT_FOUND for an empty
// slot, 0 for freeing an unknown block; and that size 0 gives 2 and leaves nothing.
TEST_F(AdminBadInput, MissingSlotsAndBlocks) {
  SetLastError(0);
  EXPECT_EQ(QELADM_InvalidateSHM(5), QELADM_SLOT_EMPTY);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(QELADM_ValidateSHM(99, "x"), QELADM_SLOT_EMPTY);
  EXPECT_EQ(QELADM_FreeSHM(UniqueBlockName("nobody").c_str()), QELADM_OK);

  const std::string name = UniqueBlockName("zero");
  EXPECT_EQ(QELADM_MallocSHM(0, name.c_str()), QELADM_NO_RESOURCES);
  EXPECT_NE(GetLastError(), 0u) << "the system's reason";
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
  EXPECT_EQ(BlockCount(), 0u);
}

}  // namespace
