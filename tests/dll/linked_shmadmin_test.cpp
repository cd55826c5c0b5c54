// The administration's exports called through the import library, as the service calls them; the
// sections are read back with the plain system calls, as a client would.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "qelalloc.h"
#include "shmadmin/admin_test_util.h"

namespace {

using namespace admintest;

// Tests one block's life through the DLL: refused before Initialize, staged content published by
// validation, a second version, bad input refused, the block dropped by FreeSHM once nobody holds
// it, and refused again after Finalize.
TEST(LinkedShmAdmin, BlockLifeThroughTheExports) {
  const std::string name = UniqueBlockName("linked");
  uint32_t n = 1000;
  EXPECT_EQ(QELADM_MallocSHM(16, name.c_str()), QELADM_NOT_INITIALIZED);
  EXPECT_EQ(QELADM_CreateSHM(16, &n), QELADM_NOT_INITIALIZED);
  QELADM_CheckList();

  StagingNamesLock names_lock;
  ASSERT_TRUE(names_lock.held());
  ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  ASSERT_EQ(QELADM_CreateSHM(100, &n), QELADM_OK);
  ASSERT_LT(n, QELADM_STAGING_SLOTS);
  const std::string content = Fill(100, 'L');
  ASSERT_TRUE(WriteSection(StagingName(n), content));
  ASSERT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_OK);
  EXPECT_EQ(QELADM_InvalidateSHM(n), QELADM_SLOT_EMPTY);
  auto control = ReadControl(name + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 1u);
  EXPECT_EQ(control->size, 100u);
  EXPECT_EQ(ReadSection(name + "_1", 100), content);

  ASSERT_EQ(QELADM_MallocSHM(50, name.c_str()), QELADM_OK);
  control = ReadControl(name + "_CTRL");
  EXPECT_EQ(control->id, 2u);
  EXPECT_EQ(control->size, 50u);

  SetLastError(0);
  EXPECT_EQ(QELADM_MallocSHM(16, nullptr), QELADM_INVALID_ARGUMENT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(QELADM_InvalidateSHM(static_cast<uint32_t>(-1)), QELADM_INVALID_ARGUMENT);
  EXPECT_EQ(QELADM_CreateSHM(16, nullptr), QELADM_INVALID_ARGUMENT);

  QELADM_CheckList();  // on the real clock: drops the block or not, FreeSHM does so in any case
  EXPECT_EQ(QELADM_FreeSHM(name.c_str()), QELADM_OK);
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
  EXPECT_FALSE(SectionExists(name + "_2"));

  EXPECT_EQ(QELADM_Finalize(), QELADM_OK);
  SetLastError(0);
  EXPECT_EQ(QELADM_FreeSHM(name.c_str()), QELADM_NOT_INITIALIZED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

}  // namespace
