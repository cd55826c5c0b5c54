// Administration, in one process: staging slots, their expiry, validation failures and the races on
// slot numbers. Every test here holds the staging names lock (the names are the same in every
// process).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "admin_fixture.h"

namespace {

using namespace admintest;

class AdminStaging : public AdminTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_lock_.held()) << "another test process kept the staging names";
    AdminTest::SetUp();
  }

 private:
  StagingNamesLock names_lock_;
};

// Tests that staging numbers are handed out lowest first, that the 101st concurrent staging section
// answers 6 (ERROR_NO_MORE_ITEMS), that a freed number is handed out again, and that Finalize closes
// the sections.
TEST_F(AdminStaging, HundredAndFirstStagingSectionIsRefused) {
  for (uint32_t i = 0; i < qel::kSlotTableSize; ++i) {
    uint32_t n = 1000;
    ASSERT_EQ(QELADM_CreateSHM(64, &n), QELADM_OK) << i;
    ASSERT_EQ(n, i);
  }
  EXPECT_TRUE(SectionExists(StagingName(0)));
  EXPECT_TRUE(SectionExists(StagingName(99)));
  uint32_t n = 1000;
  SetLastError(0);
  EXPECT_EQ(QELADM_CreateSHM(64, &n), QELADM_TABLE_FULL);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(QELADM_InvalidateSHM(37), QELADM_OK);
  EXPECT_FALSE(SectionExists(StagingName(37)));
  EXPECT_EQ(QELADM_InvalidateSHM(37), QELADM_SLOT_EMPTY);
  ASSERT_EQ(QELADM_CreateSHM(64, &n), QELADM_OK);
  EXPECT_EQ(n, 37u);
  QELADM_Finalize();
  EXPECT_FALSE(SectionExists(StagingName(0)));
  EXPECT_FALSE(SectionExists(StagingName(37)));
  EXPECT_FALSE(SectionExists(StagingName(99)));
}

// Tests that a slot is freed by the first CheckList more than 2000 ms after its creation (across the
// wrap), not at 2000, and that validating it then answers 5 and publishes nothing.
TEST_F(AdminStaging, ExpiredSlotAnswersFive) {
  uint32_t n = 1000;
  ASSERT_EQ(QELADM_CreateSHM(64, &n), QELADM_OK);
  FakeNow = kStart + 2000;
  QELADM_CheckList();
  ASSERT_NE(Slot(n), nullptr);
  FakeNow = kStart + 2001;
  QELADM_CheckList();
  EXPECT_EQ(Slot(n), nullptr);
  EXPECT_FALSE(SectionExists(StagingName(n)));
  const std::string name = UniqueBlockName("late");
  SetLastError(0);
  EXPECT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_SLOT_EMPTY);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(Block(name), nullptr);
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
}

// Tests that when the new version cannot be mapped for the copy, validation answers 2 with the
// system's reason, the block keeps the new, zero-filled version (record, control section and section
// agree) and the slot stays allocated; a later validation of the same slot publishes the content.
TEST_F(AdminStaging, UnmappableNewVersionStaysZeroFilled) {
  const std::string name = UniqueBlockName("unmappable");
  const std::string content = Fill(256, 's');
  uint32_t n = 1000;
  ASSERT_EQ(QELADM_CreateSHM(256, &n), QELADM_OK);
  ASSERT_TRUE(WriteSection(StagingName(n), content));

  // Maps of a new block's validation: staging view, control section, new version.
  struct Step {
    int failing_call;
    uint32_t id;
  } steps[] = {{3, 1}, {2, 2}};  // an existing block maps no control section
  for (const Step &step : steps) {
    FailMapCall(step.failing_call);
    SetLastError(0);
    EXPECT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_NO_RESOURCES) << step.id;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    qel::SetMapViewForTest(nullptr);
    const qel::AdminBlock *block = Block(name);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->version, step.id);
    EXPECT_EQ(block->size, 256u);
    const auto control = ReadControl(name + "_CTRL");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->id, step.id);
    EXPECT_EQ(control->size, 256u);
    EXPECT_EQ(ReadSection(name + "_" + std::to_string(step.id), 256), std::string(256, '\0'));
    EXPECT_NE(Slot(n), nullptr) << "a failed validation keeps its slot";
  }

  ASSERT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_OK);
  EXPECT_EQ(ReadControl(name + "_CTRL")->id, 3u);
  EXPECT_EQ(ReadSection(name + "_3", 256), content);
  EXPECT_EQ(Slot(n), nullptr);
  EXPECT_FALSE(SectionExists(StagingName(n)));
}

// The hook below runs where a validation has given up every lock and is about to free its slot.
std::atomic<uint32_t> RenewedNumber{1000};
void InvalidateAndCreateAnew(uint32_t n) {
  if (QELADM_InvalidateSHM(n) != QELADM_OK) return;
  uint32_t again = 1000;
  if (QELADM_CreateSHM(32, &again) == QELADM_OK) RenewedNumber = again;
}

// Tests that a validation frees only the slot it validated: when another thread invalidated it and a
// third got the same number anew before the validation's end, the new slot stays.
TEST_F(AdminStaging, ValidationFreesOnlyTheSlotItValidated) {
  const std::string name = UniqueBlockName("renewed");
  uint32_t n = 1000;
  ASSERT_EQ(QELADM_CreateSHM(64, &n), QELADM_OK);
  const uint32_t first_serial = Slot(n)->serial;
  qel::SetAdminTestHooks({nullptr, &InvalidateAndCreateAnew, nullptr, nullptr});
  ASSERT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_OK);
  qel::SetAdminTestHooks({});
  ASSERT_EQ(RenewedNumber.load(), n) << "the number was handed out anew inside the validation";
  ASSERT_NE(Slot(n), nullptr) << "the new client's slot survived the validation";
  EXPECT_NE(Slot(n)->serial, first_serial);
  EXPECT_EQ(Slot(n)->size, 32u);
  EXPECT_EQ(QELADM_InvalidateSHM(n), QELADM_OK);
}

// The first creation parks inside SlotTableLock, right after choosing its number.
ParkedRace SlotRace;
std::atomic<uint32_t> SecondNumber{1000};
void SecondCreation() {
  uint32_t n = 1000;
  if (QELADM_CreateSHM(64, &n) == QELADM_OK) SecondNumber = n;
}
void ParkAfterChoosing(uint32_t) { SlotRace.StartSecond(qel::SlotTableLock, &SecondCreation); }

// Tests that two creations at once get two numbers: choosing the lowest free number and storing
// the slot happen under SlotTableLock.
TEST_F(AdminStaging, ConcurrentCreationsGetDistinctNumbers) {
  qel::SetAdminTestHooks({&ParkAfterChoosing, nullptr, nullptr, nullptr});
  uint32_t first = 1000;
  const int32_t result = QELADM_CreateSHM(64, &first);
  SlotRace.Join();
  qel::SetAdminTestHooks({});
  ASSERT_EQ(result, QELADM_OK);
  ASSERT_TRUE(SlotRace.second_done());
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(SecondNumber.load(), 1u);
  EXPECT_NE(Slot(0), Slot(1));
}

// The validation parks between publishing its new version and copying into it, holding the locks it
// holds there; a publication of the same block, of another size, starts then on another thread. The
// hook also opens the new version as a client would, so it outlives the next publication.
ParkedRace PublicationRace;
std::string RacedBlock;
std::unique_ptr<PeerSection> ValidatedVersion;
void RacingPublication() { QELADM_MallocSHM(128, RacedBlock.c_str()); }
void ParkAfterPublishing(uint32_t) {
  ValidatedVersion = std::make_unique<PeerSection>(RacedBlock + "_1", FILE_MAP_READ, 256);
  PublicationRace.StartSecond(qel::BlockTableLock, &RacingPublication);
}

// Tests that a validation copies the staged bytes into the version it published for them: a
// publication racing with it gets a version of its own, after it, zero-filled and of its own size
// (the copy once went into whatever version was newest, cut to that version's size).
TEST_F(AdminStaging, ValidationCopiesIntoItsOwnVersion) {
  RacedBlock = UniqueBlockName("raced");
  const std::string content = Fill(256, 'v');
  uint32_t n = 1000;
  ASSERT_EQ(QELADM_CreateSHM(256, &n), QELADM_OK);
  ASSERT_TRUE(WriteSection(StagingName(n), content));
  qel::SetAdminTestHooks({nullptr, nullptr, nullptr, &ParkAfterPublishing});
  const int32_t result = QELADM_ValidateSHM(n, RacedBlock.c_str());
  PublicationRace.Join();
  qel::SetAdminTestHooks({});
  ASSERT_EQ(result, QELADM_OK);
  ASSERT_TRUE(PublicationRace.second_done());
  ASSERT_TRUE(ValidatedVersion != nullptr && *ValidatedVersion);
  EXPECT_EQ(std::string(ValidatedVersion->view(), 256), content) << "version 1 lost the staged bytes";
  const auto control = ReadControl(RacedBlock + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 2u);
  EXPECT_EQ(control->size, 128u);
  EXPECT_EQ(ReadSection(RacedBlock + "_2", 128), std::string(128, '\0')) << "the staged bytes went into version 2";
  ValidatedVersion.reset();
}

}  // namespace
