// Administration with real client processes: the test program is the service and starts copies of
// itself as clients, which use the sections with the plain system calls only, as the contract says.
// Names carry no namespace prefix where a probe or a later version is involved: outside a service
// "Global\x" and "x" are different objects.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "admin_fixture.h"

namespace {

using namespace admintest;

// argv: block name, event base, expected id, expected size, content seed ('0' for zero-filled).
// Opens the control section, reads id and size, opens that version and checks its bytes, then holds
// the control section until told to close.
QEL_CHILD_ROLE(hold_block) {
  const std::string name = Narrow(argv[0]);
  const std::wstring base = argv[1];
  const uint32_t expected_id = static_cast<uint32_t>(_wtoi(argv[2]));
  const uint32_t expected_size = static_cast<uint32_t>(_wtoi(argv[3]));
  const char seed = static_cast<char>(argv[4][0]);
  HANDLE control = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name + "_CTRL").c_str());
  QEL_CHILD_CHECK(control != nullptr, 10);
  const auto *words = static_cast<const uint32_t *>(MapViewOfFile(control, FILE_MAP_READ, 0, 0, 8));
  QEL_CHILD_CHECK(words != nullptr, 11);
  const uint32_t id = words[0], size = words[1];
  QEL_CHILD_CHECK(id == expected_id, 12);
  QEL_CHILD_CHECK(size == expected_size, 13);
  HANDLE version = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name + "_" + std::to_string(id)).c_str());
  QEL_CHILD_CHECK(version != nullptr, 14);
  const char *bytes = static_cast<const char *>(MapViewOfFile(version, FILE_MAP_READ, 0, 0, size));
  QEL_CHILD_CHECK(bytes != nullptr, 15);
  const std::string expected = seed == '0' ? std::string(size, '\0') : Fill(size, seed);
  QEL_CHILD_CHECK(std::string(bytes, size) == expected, 16);
  UnmapViewOfFile(bytes);
  CloseHandle(version);
  Signal(base, L"holding");
  QEL_CHILD_CHECK(AwaitSignal(base, L"close"), 17);
  UnmapViewOfFile(words);
  CloseHandle(control);
  return 0;
}

// argv: staging number, size, seed. Writes the content into the staging section and leaves.
QEL_CHILD_ROLE(write_staging) {
  const uint32_t n = static_cast<uint32_t>(_wtoi(argv[0]));
  const size_t size = static_cast<size_t>(_wtoi(argv[1]));
  return WriteSection(StagingName(n), Fill(size, static_cast<char>(argv[2][0]))) ? 0 : 20;
}

// argv: block name, size. A new administration in a new process publishes one version; the exit code
// is 100 + the id it published, or the result code.
QEL_CHILD_ROLE(publish_once) {
  const std::string name = Narrow(argv[0]);
  QEL_CHILD_CHECK(QELADM_Initialize() == QELADM_OK, 30);
  const int32_t result = QELADM_MallocSHM(static_cast<uint32_t>(_wtoi(argv[1])), name.c_str());
  QEL_CHILD_CHECK(result == QELADM_OK, result);
  const uint32_t index = qel::FindBlock(name.c_str());
  QEL_CHILD_CHECK(index != qel::kBlockTableSize, 31);
  const int code = 100 + static_cast<int>(qel::BlockTable[index]->version);
  QELADM_Finalize();
  return code;
}

// A client holding a block: started with the block's expectations, released by Close().
class Client {
 public:
  Client(const std::string &name, uint32_t id, uint32_t size, char seed)
      : base_(Widen(UniqueBlockName("client"))),
        child_(qeltest::SpawnChild(L"hold_block", {Widen(name), base_, std::to_wstring(id),
                                                   std::to_wstring(size), std::wstring(1, seed)})) {}
  // True once the client read the block and holds its control section.
  bool Holding() { return child_->started() && AwaitSignal(base_, L"holding"); }
  long ExitCode() { return child_->Wait(0); }
  // Closes the client's handles and waits for it to end; its exit code.
  long Close() {
    Signal(base_, L"close");
    return child_->Wait(kStepTimeoutMs);
  }

 private:
  std::wstring base_;
  ScopedChild child_;
};

long RunChild(const wchar_t *role, std::initializer_list<std::wstring> args) {
  ScopedChild child(qeltest::SpawnChild(role, args));
  return child->started() ? child->Wait(kStepTimeoutMs) : -2;
}

class AdminProcesses : public AdminTest {};

// Tests that a block whose control section a client holds survives every FreeSHM and CheckList (which
// probe it each time) and disappears, with its sections, at the first of them after the client closed
// it; FreeSHM finds the block under its block name proper also when given a prefix.
TEST_F(AdminProcesses, ClientKeepsItsBlockUntilItCloses) {
  enum class Op { kFree, kFreeWithPrefix, kCheckList };
  for (Op op : {Op::kFree, Op::kFreeWithPrefix, Op::kCheckList}) {
    SCOPED_TRACE(static_cast<int>(op));
    const std::string name = UniqueBlockName("held");
    // "Local\x" and "x" are one object in a process that is not a service.
    const std::string passed = op == Op::kFreeWithPrefix ? "Local\\" + name : name;
    FakeNow = kStart;
    ASSERT_EQ(QELADM_MallocSHM(4096, passed.c_str()), QELADM_OK);
    Client client(name, 1, 4096, '0');
    ASSERT_TRUE(client.Holding()) << "client exit " << client.ExitCode();

    auto run = [&] {
      if (op == Op::kCheckList) {
        QELADM_CheckList();
      } else {
        EXPECT_EQ(QELADM_FreeSHM(passed.c_str()), QELADM_OK);
      }
    };
    FakeNow = kStart + 2001;  // past the wrap: every CheckList probes
    for (int i = 0; i < 3; ++i) {
      run();
      const qel::AdminBlock *block = Block(name);
      ASSERT_NE(block, nullptr) << "call " << i;
      EXPECT_NE(block->control, nullptr) << "reopened by the probe";
      EXPECT_EQ(block->time_stamp, kStart) << "a held block keeps its time";
    }
    EXPECT_EQ(client.Close(), 0);
    EXPECT_TRUE(SectionExists(name + "_1")) << "the administration still holds the version";
    run();
    EXPECT_EQ(Block(name), nullptr) << "dropped at the first call after the client closed";
    EXPECT_FALSE(SectionExists(name + "_CTRL"));
    EXPECT_FALSE(SectionExists(name + "_1"));
  }
}

// Tests the publication path of a client: it writes a staging section, validation publishes the
// content as the block's next version (the second time named with a prefix, which validation
// strips), and another client reads id, size and content from the sections.
TEST_F(AdminProcesses, StagedContentReachesClients) {
  StagingNamesLock names_lock;
  ASSERT_TRUE(names_lock.held());
  const std::string name = UniqueBlockName("staged");
  struct Round {
    uint32_t size;
    char seed;
    std::string passed;
  } rounds[] = {{300, 'a', name}, {5000, 'b', "Global\\" + name}};
  uint32_t id = 0;
  for (const Round &round : rounds) {
    ++id;
    uint32_t n = 1000;
    ASSERT_EQ(QELADM_CreateSHM(round.size, &n), QELADM_OK);
    ASSERT_EQ(RunChild(L"write_staging", {std::to_wstring(n), std::to_wstring(round.size),
                                          std::wstring(1, round.seed)}),
              0);
    ASSERT_EQ(QELADM_ValidateSHM(n, round.passed.c_str()), QELADM_OK);
    EXPECT_EQ(QELADM_InvalidateSHM(n), QELADM_SLOT_EMPTY) << "validation freed the slot";
    EXPECT_FALSE(SectionExists(StagingName(n)));
    Client reader(name, id, round.size, round.seed);
    ASSERT_TRUE(reader.Holding()) << "client exit " << reader.ExitCode();
    EXPECT_EQ(reader.Close(), 0);
  }
  EXPECT_EQ(Block(name)->version, 2u);
}

// Tests that a restarted administration continues the ids of a control section a client still
// holds: after Finalize and Initialize in this process, and in a new process.
TEST_F(AdminProcesses, RestartContinuesTheIdsOfAHeldBlock) {
  const std::string name = UniqueBlockName("restart");
  ASSERT_EQ(QELADM_MallocSHM(64, name.c_str()), QELADM_OK);
  ASSERT_EQ(QELADM_MallocSHM(128, name.c_str()), QELADM_OK);
  Client client(name, 2, 128, '0');
  ASSERT_TRUE(client.Holding()) << "client exit " << client.ExitCode();

  QELADM_Finalize();
  EXPECT_FALSE(SectionExists(name + "_2")) << "the client closed its version view";
  ASSERT_EQ(QELADM_Initialize(), QELADM_OK);
  ASSERT_EQ(QELADM_MallocSHM(256, name.c_str()), QELADM_OK);
  ASSERT_NE(Block(name), nullptr);
  EXPECT_EQ(Block(name)->version, 3u);
  auto control = ReadControl(name + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 3u);
  EXPECT_EQ(control->size, 256u);
  EXPECT_EQ(ReadSection(name + "_3", 256), std::string(256, '\0'));
  QELADM_Finalize();

  EXPECT_EQ(RunChild(L"publish_once", {Widen(name), L"512"}), 104);
  control = ReadControl(name + "_CTRL");
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, 4u);
  EXPECT_EQ(control->size, 512u);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_FALSE(SectionExists(name + "_CTRL"));
}

}  // namespace
