// Administration, in one process: publishing versions of blocks, failures that keep a block as it
// was, the full block table and the expiry of blocks no client holds.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace {

using namespace admintest;

class AdminBlocks : public AdminTest {};

// Tests the first two versions of a block named with "Global\": control section and first version
// under the name as passed, the second version under the block name proper, the control section
// following, and the administration's handle of the first version closed.
TEST_F(AdminBlocks, SecondVersionUnderTheBlockNameProper) {
  const std::string proper = UniqueBlockName("cfg");
  const std::string passed = "Global\\" + proper;
  ASSERT_EQ(QELADM_MallocSHM(4096, passed.c_str()), QELADM_OK);
  auto control = ReadControl(passed + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 1u);
  EXPECT_EQ(control->size, 4096u);
  EXPECT_EQ(ReadSection(passed + "_1", 4096), std::string(4096, '\0'));
  const qel::AdminBlock *block = Block(proper);
  ASSERT_NE(block, nullptr) << "recorded under the block name proper";
  EXPECT_EQ(block->version, 1u);
  EXPECT_EQ(block->size, 4096u);

  ASSERT_EQ(QELADM_MallocSHM(8192, passed.c_str()), QELADM_OK);
  control = ReadControl(passed + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 2u);
  EXPECT_EQ(control->size, 8192u);
  EXPECT_EQ(ReadSection(proper + "_2", 8192), std::string(8192, '\0'));
  EXPECT_FALSE(SectionExists(passed + "_1")) << "the first version's handle was closed";
  EXPECT_EQ(Block(proper), block);
  EXPECT_EQ(block->version, 2u);
  EXPECT_EQ(block->size, 8192u);
  EXPECT_EQ(BlockCount(), 1u);
}

// Tests that a version section that cannot be created (its name taken by a mutex) gives 2 and leaves
// the block at its current version, id and size; and that the next publication then succeeds.
TEST_F(AdminBlocks, FailedVersionKeepsTheBlock) {
  const std::string name = UniqueBlockName("keep");
  ASSERT_EQ(QELADM_MallocSHM(100, name.c_str()), QELADM_OK);
  HANDLE squatter = CreateMutexW(nullptr, FALSE, Widen(name + "_2").c_str());
  ASSERT_NE(squatter, nullptr);
  SetLastError(0);
  EXPECT_EQ(QELADM_MallocSHM(200, name.c_str()), QELADM_NO_RESOURCES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "the system's reason";
  const qel::AdminBlock *block = Block(name);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->version, 1u);
  EXPECT_EQ(block->size, 100u);
  auto control = ReadControl(name + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 1u);
  EXPECT_EQ(control->size, 100u);
  EXPECT_TRUE(SectionExists(name + "_1"));
  CloseHandle(squatter);

  ASSERT_EQ(QELADM_MallocSHM(300, name.c_str()), QELADM_OK);
  control = ReadControl(name + "_CTRL");
  EXPECT_EQ(control->id, 2u);
  EXPECT_EQ(control->size, 300u);
  EXPECT_EQ(block->version, 2u);
}

// Tests that a new block whose first version section exists already answers 1 and records nothing,
// and that a new block whose control section cannot be mapped answers 2 and leaves nothing behind.
TEST_F(AdminBlocks, NewBlockRefusals) {
  const std::string taken = UniqueBlockName("taken");
  HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64,
                                    Widen(taken + "_1").c_str());
  ASSERT_NE(first, nullptr);
  SetLastError(0);
  EXPECT_EQ(QELADM_MallocSHM(64, taken.c_str()), QELADM_EXISTS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Block(taken), nullptr);
  EXPECT_FALSE(SectionExists(taken + "_CTRL"));
  CloseHandle(first);

  const std::string unmapped = UniqueBlockName("unmapped");
  FailMapCall(1);
  SetLastError(0);
  EXPECT_EQ(QELADM_MallocSHM(64, unmapped.c_str()), QELADM_NO_RESOURCES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(Block(unmapped), nullptr);
  EXPECT_FALSE(SectionExists(unmapped + "_CTRL"));
  EXPECT_FALSE(SectionExists(unmapped + "_1"));
  EXPECT_EQ(BlockCount(), 0u);
}

// Tests that a control section surviving the administration (held here) makes a restarted one
// continue its ids, and that a failure to map it answers 2 without recording the block or changing
// the id.
TEST_F(AdminBlocks, SurvivingControlSectionContinuesItsIds) {
  const std::string name = UniqueBlockName("survivor");
  ASSERT_EQ(QELADM_MallocSHM(32, name.c_str()), QELADM_OK);
  ASSERT_EQ(QELADM_MallocSHM(48, name.c_str()), QELADM_OK);
  PeerSection held(name + "_CTRL", FILE_MAP_READ, 8);
  ASSERT_TRUE(held);
  QELADM_Finalize();
  ASSERT_EQ(QELADM_Initialize(), QELADM_OK);

  FailMapCall(1);
  EXPECT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_NO_RESOURCES);
  EXPECT_EQ(Block(name), nullptr);
  EXPECT_EQ(ReadControl(name + "_CTRL")->id, 2u);
  EXPECT_FALSE(SectionExists(name + "_3"));
  qel::SetMapViewForTest(nullptr);

  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  const auto control = ReadControl(name + "_CTRL");
  EXPECT_EQ(control->id, 3u);
  EXPECT_EQ(control->size, 64u);
  ASSERT_NE(Block(name), nullptr);
  EXPECT_EQ(Block(name)->version, 3u);
  EXPECT_EQ(ReadSection(name + "_3", 64), std::string(64, '\0'));
}

// Tests that the 2001st block answers 6 (ERROR_NO_MORE_ITEMS) and leaves no section behind, also on
// the path of a surviving control section, and that a freed entry is used again.
TEST_F(AdminBlocks, TwoThousandAndFirstBlockIsRefused) {
  const std::string stem = UniqueBlockName("many");
  std::vector<std::string> names;
  for (uint32_t i = 0; i < qel::kBlockTableSize; ++i) {
    names.push_back(stem + "_" + std::to_string(i));
    ASSERT_EQ(QELADM_MallocSHM(16, names.back().c_str()), QELADM_OK) << i;
  }
  const std::string extra = stem + "_extra";
  SetLastError(0);
  EXPECT_EQ(QELADM_MallocSHM(16, extra.c_str()), QELADM_TABLE_FULL);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_FALSE(SectionExists(extra + "_CTRL"));
  EXPECT_FALSE(SectionExists(extra + "_1"));

  const std::string orphan = stem + "_orphan";
  HANDLE orphan_control = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8,
                                             Widen(orphan + "_CTRL").c_str());
  ASSERT_NE(orphan_control, nullptr);
  EXPECT_EQ(QELADM_MallocSHM(16, orphan.c_str()), QELADM_TABLE_FULL);
  EXPECT_FALSE(SectionExists(orphan + "_1"));

  // Nobody else holds a block of this process: freeing one drops it.
  EXPECT_EQ(QELADM_FreeSHM(names[1234].c_str()), QELADM_OK);
  EXPECT_EQ(Block(names[1234]), nullptr);
  EXPECT_EQ(QELADM_MallocSHM(16, orphan.c_str()), QELADM_OK);
  EXPECT_EQ(qel::FindBlock(orphan.c_str()), 1234u) << "the lowest free entry";
  EXPECT_EQ(ReadControl(orphan + "_CTRL")->id, 1u) << "continued from the id 0 found there";
  CloseHandle(orphan_control);
}

// Tests that a block no client holds is dropped by the first CheckList more than 2000 ms after its
// last version, and not before, across the tick count's wrap; a new version restarts its time.
TEST_F(AdminBlocks, CheckListDropsAnUnheldBlockAfterItsTime) {
  const std::string name = UniqueBlockName("expire");
  ASSERT_EQ(QELADM_MallocSHM(16, name.c_str()), QELADM_OK);  // at kStart, 1024 ms before the wrap
  FakeNow = kStart + 500;  // before the wrap, its deadline after it
  QELADM_CheckList();
  ASSERT_NE(Block(name), nullptr) << "500 ms old";
  FakeNow = kStart + 1500;
  ASSERT_EQ(QELADM_MallocSHM(16, name.c_str()), QELADM_OK);
  FakeNow = kStart + 2001;  // after the wrap
  QELADM_CheckList();
  ASSERT_NE(Block(name), nullptr) << "501 ms after its last version";
  FakeNow = kStart + 1500 + 2000;
  QELADM_CheckList();
  ASSERT_NE(Block(name), nullptr) << "exactly 2000 ms";
  EXPECT_TRUE(SectionExists(name + "_CTRL")) << "not probed yet";
  FakeNow = kStart + 1500 + 2001;
  QELADM_CheckList();
  EXPECT_EQ(Block(name), nullptr);
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
  EXPECT_FALSE(SectionExists(name + "_2"));
}

// The first publication of a new block parks inside BlockTableLock once it has created the control
// section; a second publication of the same name starts meanwhile.
ParkedRace BlockRace;
std::string RaceName;
std::atomic<int32_t> SecondResult{-1};
void SecondPublication() { SecondResult = QELADM_MallocSHM(200, RaceName.c_str()); }
void ParkAfterControl(uint32_t) { BlockRace.StartSecond(qel::BlockTableLock, &SecondPublication); }

// Tests that two threads publishing the same new block record it once, as versions 1 and 2, with the
// control section and the record agreeing.
TEST_F(AdminBlocks, SameNewBlockFromTwoThreads) {
  RaceName = UniqueBlockName("race");
  qel::SetAdminTestHooks({nullptr, nullptr, &ParkAfterControl, nullptr});
  const int32_t first = QELADM_MallocSHM(100, RaceName.c_str());
  BlockRace.Join();
  qel::SetAdminTestHooks({});
  ASSERT_EQ(first, QELADM_OK);
  ASSERT_TRUE(BlockRace.second_done());
  ASSERT_EQ(SecondResult.load(), QELADM_OK);
  EXPECT_EQ(BlockCount(), 1u);
  const qel::AdminBlock *block = Block(RaceName);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->version, 2u);
  EXPECT_EQ(block->size, 200u);
  const auto control = ReadControl(RaceName + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 2u);
  EXPECT_EQ(control->size, 200u);
  EXPECT_EQ(ReadSection(RaceName + "_2", 200), std::string(200, '\0'));
}

}  // namespace
