// The administration: its creation, staging sections, publishing a block's versions (a new block, a
// recorded one, one whose control section survives an earlier administration), validation, and
// dropping blocks no client holds. A client is played by this process through the plain system
// calls, as a process built from other code would: it keeps the block's control section open.
#include <cstdint>
#include <string>

#include "fault_harness.h"
#include "shmadmin/admin_test_util.h"
#include "shmadmin/shmadmin_internal.h"

namespace {

using admintest::ReadControl;
using admintest::ReadSection;
using admintest::SectionExists;
using admintest::StagingName;
using admintest::UniqueBlockName;
using admintest::Widen;
using faults::FaultRun;

constexpr uint32_t kStart = 0xFFFFFC00u;  // near the tick count's wrap
uint32_t Now = kStart;
uint32_t FakeTickCount() { return Now; }

// The administration of one path: created at its start (unless the path creates it) and finalised
// at its end, which releases every block, staging slot, table and lock it holds. Its clock is the
// path's.
class AdminPath {
 public:
  explicit AdminPath(bool initialize = true) {
    Now = kStart;
    qel::SetTickCountSourceForTest(&FakeTickCount);
    if (initialize) {
      EXPECT_EQ(QELADM_Initialize(), QELADM_OK);
    }
  }
  ~AdminPath() {
    QELADM_Finalize();
    qel::SetTickCountSourceForTest(nullptr);
  }
  AdminPath(const AdminPath &) = delete;
  AdminPath &operator=(const AdminPath &) = delete;
};

const qel::AdminBlock *Block(const std::string &proper) {
  const uint32_t index = qel::FindBlock(proper.c_str());
  return index == qel::kBlockTableSize ? nullptr : qel::BlockTable[index];
}
uint32_t BlockCount() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < qel::kBlockTableSize; ++i) count += qel::BlockTable[i] != nullptr;
  return count;
}
uint32_t SlotCount() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < qel::kSlotTableSize; ++i) count += qel::SlotTable[i] != nullptr;
  return count;
}

// A call of the administration with the last-error value it left.
struct AdminResult {
  int32_t code;
  DWORD error;
};
template <typename Call>
AdminResult ActOnAdmin(FaultRun &run, Call call) {
  AdminResult result{};
  result.code = run.Act([&] {
    const int32_t code = call();
    result.error = GetLastError();
    return code;
  });
  return result;
}

// 0, or 2 with ERROR_NOT_ENOUGH_MEMORY.
void ExpectDoneOrNoMemory(FaultRun &run, const AdminResult &result) {
  run.ExpectOutcome(result.code == QELADM_OK, result.code == QELADM_NO_RESOURCES,
                    std::to_string(result.code));
  if (result.code == QELADM_NO_RESOURCES) {
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

// A block recorded at that version and size, its control section saying so.
void ExpectBlock(const std::string &name, uint32_t version, uint32_t size) {
  const qel::AdminBlock *block = Block(name);
  ASSERT_NE(block, nullptr) << name << " is not recorded";
  EXPECT_EQ(block->version, version);
  EXPECT_EQ(block->size, size);
  const auto control = ReadControl(name + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, version);
  EXPECT_EQ(control->size, size);
  EXPECT_TRUE(SectionExists(name + "_" + std::to_string(version)));
}

// No record, and no control or first version section, of a block.
void ExpectNoBlock(const std::string &name) {
  EXPECT_EQ(Block(name), nullptr);
  EXPECT_EQ(BlockCount(), 0u);
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
  EXPECT_FALSE(SectionExists(name + "_1"));
}

// A client holding a block's control section (and so the block), with the plain system calls.
class Client {
 public:
  explicit Client(const std::string &name)
      : control_(OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name + "_CTRL").c_str())) {
    EXPECT_NE(control_, nullptr) << "no control section of " << name;
  }
  ~Client() {
    if (control_ != nullptr) CloseHandle(control_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

 private:
  HANDLE control_;
};

// ---- the administration and its staging sections

void Initialize(FaultRun &run) {
  const AdminPath admin(false);
  const AdminResult result = ActOnAdmin(run, [] { return QELADM_Initialize(); });
  ExpectDoneOrNoMemory(run, result);
  EXPECT_EQ(qel::AdministrationReady(), run.succeeded());
  if (!run.succeeded()) {
    // Nothing is left: no table, and no lock that a later creation would make a second time.
    EXPECT_EQ(qel::BlockTable, nullptr);
    EXPECT_EQ(qel::SlotTable, nullptr);
    EXPECT_EQ(qel::BlockTableLock, nullptr);
    EXPECT_EQ(qel::SlotTableLock, nullptr);
    EXPECT_EQ(qel::ValidateLock, nullptr);
    EXPECT_EQ(QELADM_MallocSHM(64, "x"), QELADM_NOT_INITIALIZED);
    ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  }
  const std::string name = UniqueBlockName("finit");
  EXPECT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  ExpectBlock(name, 1, 64);
}

// The lowest free staging number; a failure stores none and leaves no slot or section.
void CreateStaging(FaultRun &run) {
  const qeltest::StagingNamesLock names;
  ASSERT_TRUE(names.held());
  const AdminPath admin;
  uint32_t n = 0xDEADBEEF;
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_CreateSHM(256, &n); });
  ExpectDoneOrNoMemory(run, result);
  if (run.succeeded()) {
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SlotCount(), 1u);
    EXPECT_TRUE(SectionExists(StagingName(0)));
    EXPECT_EQ(QELADM_InvalidateSHM(0), QELADM_OK);
  } else {
    EXPECT_EQ(n, 0xDEADBEEF);
    EXPECT_EQ(SlotCount(), 0u);
    EXPECT_FALSE(SectionExists(StagingName(0)));
  }
  EXPECT_EQ(QELADM_CreateSHM(256, &n), QELADM_OK);
  EXPECT_EQ(n, 0u);
}

// ---- publishing versions

// A new block: a failure records nothing and leaves no section of it.
void MallocNewBlock(FaultRun &run) {
  const AdminPath admin;
  const std::string name = UniqueBlockName("fnewb");
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_MallocSHM(4096, name.c_str()); });
  ExpectDoneOrNoMemory(run, result);
  if (run.succeeded()) {
    ExpectBlock(name, 1, 4096);
  } else {
    ExpectNoBlock(name);
    EXPECT_EQ(QELADM_MallocSHM(4096, name.c_str()), QELADM_OK);
  }
  EXPECT_EQ(QELADM_MallocSHM(8192, name.c_str()), QELADM_OK);
  ExpectBlock(name, 2, 8192);
}

// A recorded block: a failure keeps its current version, id and size, and makes no new section.
void MallocRecordedBlock(FaultRun &run) {
  const AdminPath admin;
  const std::string name = UniqueBlockName("frec");
  ASSERT_EQ(QELADM_MallocSHM(4096, name.c_str()), QELADM_OK);
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_MallocSHM(8192, name.c_str()); });
  ExpectDoneOrNoMemory(run, result);
  if (run.succeeded()) {
    ExpectBlock(name, 2, 8192);
  } else {
    ExpectBlock(name, 1, 4096);
    EXPECT_FALSE(SectionExists(name + "_2"));
  }
  EXPECT_EQ(BlockCount(), 1u);
  EXPECT_EQ(QELADM_MallocSHM(100, name.c_str()), QELADM_OK);
  ExpectBlock(name, run.succeeded() ? 3 : 2, 100);
}

// A control section that a client kept through an earlier life of the administration: the ids go on
// from it; a failure records nothing and leaves the client's control section as it was.
void MallocSurvivingControl(FaultRun &run) {
  const std::string name = UniqueBlockName("fsurv");
  AdminPath admin;
  ASSERT_EQ(QELADM_MallocSHM(4096, name.c_str()), QELADM_OK);
  const Client client(name);
  QELADM_Finalize();
  ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_MallocSHM(8192, name.c_str()); });
  ExpectDoneOrNoMemory(run, result);
  if (run.succeeded()) {
    ExpectBlock(name, 2, 8192);
  } else {
    EXPECT_EQ(BlockCount(), 0u);
    const auto control = ReadControl(name + "_CTRL");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->id, 1u);
    EXPECT_EQ(control->size, 4096u);
    EXPECT_FALSE(SectionExists(name + "_2"));
  }
  EXPECT_EQ(QELADM_MallocSHM(100, name.c_str()), QELADM_OK);
  ExpectBlock(name, run.succeeded() ? 3 : 2, 100);
}

// ---- validation

// A staging section's content published as a version of a new or a recorded block; a failure leaves
// the block as it was and the staging slot allocated, so the same validation can be asked again.
template <bool recorded>
void ValidateStaging(FaultRun &run) {
  const qeltest::StagingNamesLock names;
  ASSERT_TRUE(names.held());
  const AdminPath admin;
  const std::string name = UniqueBlockName(recorded ? "fvalr" : "fvaln");
  if (recorded) {
    ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  }
  const uint32_t version = recorded ? 2 : 1;
  uint32_t n = 0;
  ASSERT_EQ(QELADM_CreateSHM(256, &n), QELADM_OK);
  const std::string content = admintest::Fill(256, 'v');
  ASSERT_TRUE(admintest::WriteSection(StagingName(n), content));
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_ValidateSHM(n, name.c_str()); });
  ExpectDoneOrNoMemory(run, result);
  if (run.succeeded()) {
    ExpectBlock(name, version, 256);
    EXPECT_EQ(qel::SlotTable[n], nullptr) << "the validated slot is freed";
  } else {
    if (recorded) {
      ExpectBlock(name, 1, 64);
    } else {
      ExpectNoBlock(name);
    }
    EXPECT_FALSE(SectionExists(name + "_" + std::to_string(version)));
    ASSERT_NE(qel::SlotTable[n], nullptr) << "a failed validation keeps its slot";
    ASSERT_EQ(QELADM_ValidateSHM(n, name.c_str()), QELADM_OK);
    ExpectBlock(name, version, 256);
  }
  EXPECT_EQ(ReadSection(name + "_" + std::to_string(version), 256), content);
}

// ---- dropping blocks

// A block no client holds: dropped, unless the call met the failure (then it is kept, and a later
// call drops it).
void FreeUnheldBlock(FaultRun &run) {
  const AdminPath admin;
  const std::string name = UniqueBlockName("ffree");
  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_FreeSHM(name.c_str()); });
  const bool dropped = Block(name) == nullptr;
  run.ExpectOutcome(result.code == QELADM_OK && dropped,
                    result.code == QELADM_NO_RESOURCES || (result.code == QELADM_OK && !dropped),
                    std::to_string(result.code));
  if (run.succeeded()) {
    ExpectNoBlock(name);
  } else {
    ExpectBlock(name, 1, 64);
    EXPECT_EQ(QELADM_FreeSHM(name.c_str()), QELADM_OK);
    EXPECT_EQ(Block(name), nullptr);
  }
  EXPECT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  ExpectBlock(name, 1, 64);
}

// A block a client holds is never dropped: 0 (or 2 when its name cannot be read), and the block
// stays recorded with its current version.
void FreeHeldBlock(FaultRun &run) {
  const AdminPath admin;
  const std::string name = UniqueBlockName("fheld");
  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  const Client client(name);
  const AdminResult result = ActOnAdmin(run, [&] { return QELADM_FreeSHM(name.c_str()); });
  ExpectDoneOrNoMemory(run, result);
  ExpectBlock(name, 1, 64);
  EXPECT_EQ(QELADM_MallocSHM(100, name.c_str()), QELADM_OK);
  ExpectBlock(name, 2, 100);
}

// Housekeeping over two expired blocks, one a client holds and one no client holds: the held one is
// always kept; the other is dropped, unless its probe met the failure (then the next pass drops it).
void CheckExpiredBlocks(FaultRun &run) {
  const AdminPath admin;
  const std::string held = UniqueBlockName("fchkh");
  const std::string unheld = UniqueBlockName("fchku");
  ASSERT_EQ(QELADM_MallocSHM(64, held.c_str()), QELADM_OK);
  ASSERT_EQ(QELADM_MallocSHM(64, unheld.c_str()), QELADM_OK);
  const Client client(held);
  Now += QELADM_EXPIRY_MS + 1;
  run.Act([] {
    QELADM_CheckList();
    return 0;
  });
  const bool dropped = Block(unheld) == nullptr;
  run.ExpectOutcome(dropped, !dropped, dropped ? "dropped" : "kept");
  ExpectBlock(held, 1, 64);
  if (!dropped) {
    ExpectBlock(unheld, 1, 64);
    QELADM_CheckList();
  }
  EXPECT_EQ(Block(unheld), nullptr);
  EXPECT_FALSE(SectionExists(unheld + "_CTRL"));
  ExpectBlock(held, 1, 64);
}

// ---- exports that allocate nothing

void AdminAllocatesNothing(FaultRun &run) {
  const qeltest::StagingNamesLock names;
  ASSERT_TRUE(names.held());
  const AdminPath admin;
  const std::string name = UniqueBlockName("fnoa");
  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  uint32_t n = 0;
  ASSERT_EQ(QELADM_CreateSHM(64, &n), QELADM_OK);
  const int32_t result = run.Act([&] {
    int32_t codes = QELADM_Initialize();  // exists: kept as it is
    QELADM_CheckList();                   // nothing has expired: nothing is probed
    codes |= QELADM_InvalidateSHM(n);
    codes |= QELADM_InvalidateSHM(n) == QELADM_SLOT_EMPTY ? 0 : 0x100;
    return codes | QELADM_Finalize();
  });
  run.ExpectOutcome(result == QELADM_OK, false, std::to_string(result));
  EXPECT_FALSE(qel::AdministrationReady());
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
}

const faults::Row kAdminRows[] = {
    {"QELADM_Initialize", &Initialize},
    {"QELADM_CreateSHM", &CreateStaging},
    {"QELADM_MallocSHM_new_block", &MallocNewBlock},
    {"QELADM_MallocSHM_recorded_block", &MallocRecordedBlock},
    {"QELADM_MallocSHM_surviving_control_section", &MallocSurvivingControl},
    {"QELADM_ValidateSHM_new_block", &ValidateStaging<false>},
    {"QELADM_ValidateSHM_recorded_block", &ValidateStaging<true>},
    {"QELADM_FreeSHM_block_no_client_holds", &FreeUnheldBlock},
    {"QELADM_FreeSHM_block_a_client_holds", &FreeHeldBlock},
    {"QELADM_CheckList", &CheckExpiredBlocks},
    {"admin_exports_that_allocate_nothing", &AdminAllocatesNothing},
};
QEL_FAULT_ROWS(Admin, kAdminRows);

}  // namespace
