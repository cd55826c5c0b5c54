// qelctl lock and qelctl locks: cross-process elements held by other processes as the table shows
// them (state, owner, waiters), qelctl's own holds as other processes meet them, and tables whose
// content no library wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qel_sync.h"
#include "qelctl_runner.h"
#include "support/child_process.h"
#include "support/process_steps.h"
#include "support/text.h"

namespace {

using namespace tooltest;

// Destroys its element at the end of a scope.
class Element {
 public:
  explicit Element(const std::wstring &name) {
    TCreateSyncElement(&handle_, name.c_str(), nullptr, 0);
  }
  Element(const Element &) = delete;
  Element &operator=(const Element &) = delete;
  ~Element() {
    if (handle_ != nullptr) QDestroySyncElement(&handle_);
  }
  QelSyncElement get() const { return handle_; }

 private:
  QelSyncElement handle_ = nullptr;
};

// One acquisition on a thread of its own, which may block; a test that leaves early terminates it.
class BlockingAcquire {
 public:
  BlockingAcquire(QelSyncElement element, bool exclusive)
      : element_(element), exclusive_(exclusive) {
    thread_ = CreateThread(nullptr, 0, &BlockingAcquire::Main, this, 0, nullptr);
  }
  ~BlockingAcquire() {
    if (WaitForSingleObject(thread_, 2000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
    CloseHandle(thread_);
  }
  bool Returned(DWORD timeout_ms = kStepTimeoutMs) const {
    return WaitForSingleObject(thread_, timeout_ms) == WAIT_OBJECT_0;
  }
  int result() const { return result_; }

 private:
  static DWORD WINAPI Main(void *self) {
    auto *call = static_cast<BlockingAcquire *>(self);
    call->result_ =
        call->exclusive_ ? QAdquireSyncExclusive(call->element_) : QAdquireSyncLite(call->element_);
    return 0;
  }
  QelSyncElement element_;
  bool exclusive_;
  volatile int result_ = -1;
  HANDLE thread_ = nullptr;
};

// Takes argv[0] in mode argv[1] ("shared" or "exclusive") and holds it until "release".
QEL_CHILD_ROLE(lock_holder) {
  Element element(argv[0]);
  if (element.get() == nullptr) return 10;
  const bool exclusive = std::wstring(argv[1]) == L"exclusive";
  if (!(exclusive ? QAdquireSyncExclusive(element.get()) : QAdquireSyncLite(element.get())))
    return 11;
  Signal(argv[2], L"held");
  const bool told = AwaitSignal(argv[2], L"release");
  QReleaseSyncLite(element.get());
  return told ? 0 : 12;
}

// Asks for a shared hold of argv[0] (and waits while a writer holds it), then holds it until
// "release_waiter".
QEL_CHILD_ROLE(lock_waiter) {
  Element element(argv[0]);
  if (element.get() == nullptr) return 10;
  Signal(argv[1], L"asking");
  if (!QAdquireSyncLite(element.get())) return 11;
  Signal(argv[1], L"got");
  const bool told = AwaitSignal(argv[1], L"release_waiter");
  QReleaseSyncLite(element.get());
  return told ? 0 : 12;
}

// The element's entry as qelctl locks shows it (a missing value when it is not listed).
Json EntryOf(const std::wstring &name) {
  const Output output = Qelctl({L"locks", name, L"--session", L"--json"});
  return output.json()["tables"][0]["entries"][0];
}

// Until qelctl shows the entry meeting the condition.
bool AwaitEntry(const std::wstring &name, const std::function<bool(const Json &)> &condition) {
  return qeltest::WaitUntil([&] { return condition(EntryOf(name)); });
}

// Tests that an element held by one process and waited for by another is shown with its references,
// exclusive state, the owner's process and one waiting reader; then, once the owner released it,
// shared by the waiter with no owner.
TEST(QelctlLocks, ShowTheStateOwnerAndWaitersOfOtherProcesses) {
  const std::wstring name = Widen(UniqueStem("ql_show"));
  const std::wstring steps = name + L"_steps";
  ScopedChild holder(qeltest::SpawnChild(L"lock_holder", {name, L"exclusive", steps}));
  ASSERT_TRUE(AwaitSignal(steps, L"held"));
  ScopedChild waiter(qeltest::SpawnChild(L"lock_waiter", {name, steps}));
  ASSERT_TRUE(AwaitSignal(steps, L"asking"));
  ASSERT_TRUE(
      AwaitEntry(name, [](const Json &entry) { return entry["waiting_readers"].number() == 1; }));

  const Output output = Qelctl({L"locks", name, L"--json"});
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const Json session = output.json()["tables"].Find("namespace", "session");
  EXPECT_TRUE(session["present"].boolean());
  EXPECT_TRUE(session["locked"].boolean());
  EXPECT_EQ(session["capacity"].number(), 606);
  EXPECT_EQ(session["problems"].size(), 0u);
  ASSERT_EQ(session["entries"].size(), 1u) << output.out;
  const Json entry = session["entries"][0];
  EXPECT_EQ(entry["name"].str(), Narrow(name));
  EXPECT_EQ(entry["references"].number(), 2);
  EXPECT_EQ(entry["state"].number(), -1);
  EXPECT_EQ(entry["state_text"].str(), "exclusive");
  EXPECT_EQ(entry["owner_process"].number(), holder->id());
  EXPECT_NE(entry["owner_thread"].number(), 0);
  EXPECT_EQ(entry["waiting_readers"].number(), 1);
  EXPECT_EQ(entry["waiting_writers"].number(), 0);
  EXPECT_TRUE(entry["words_locked"].boolean());
  EXPECT_TRUE(entry["objects_present"].boolean());

  const Output text = Qelctl({L"locks", name, L"--session"});
  EXPECT_NE(text.out.find("(process " + std::to_string(holder->id()) + ")"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(Narrow(name) + "     2  exclusive  thread "), std::string::npos)
      << text.out;

  Signal(steps, L"release");
  ASSERT_TRUE(AwaitSignal(steps, L"got"));
  EXPECT_EQ(holder->Wait(kStepTimeoutMs), 0);
  const Json shared = EntryOf(name);
  EXPECT_EQ(shared["references"].number(), 1);
  EXPECT_EQ(shared["state_text"].str(), "shared");
  EXPECT_EQ(shared["owner_thread"].number(), 0);
  EXPECT_EQ(shared["waiting_readers"].number(), 0);
  Signal(steps, L"release_waiter");
  EXPECT_EQ(waiter->Wait(kStepTimeoutMs), 0);
}

// Tests that qelctl lock waits while another process holds the element exclusively (counted as a
// waiting reader), takes its hold when it is released, and that its own exclusive hold keeps
// another process's reader waiting until the stop (the event stands in for Ctrl+C, which Wine
// cannot deliver to a process without a console).
TEST(QelctlLocks, LockWaitsHoldsAndReleases) {
  const std::wstring name = Widen(UniqueStem("ql_hold"));
  const std::string label = Narrow(name) + " (session)";
  Element mine(name);
  ASSERT_NE(mine.get(), nullptr);
  ASSERT_TRUE(QAdquireSyncExclusive(mine.get()));
  {
    QelctlProcess lock({L"lock", name, L"--shared", L"--for", L"0"});
    ASSERT_TRUE(lock.AwaitOut("requesting " + label + " shared\n")) << lock.err();
    ASSERT_TRUE(
        AwaitEntry(name, [](const Json &entry) { return entry["waiting_readers"].number() == 1; }));
    EXPECT_TRUE(lock.Running()) << "qelctl lock did not wait for the exclusive holder";
    ASSERT_TRUE(QReleaseSyncExclusive(mine.get()));
    const Output output = lock.Finish();
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.out, "requesting " + label + " shared\nholding " + label +
                              " shared\nreleased " + label + "\n");
  }

  const std::wstring stop = name + L"_stop";
  QelctlProcess lock({L"lock", name, L"--exclusive", L"--stop-event", stop});
  ASSERT_TRUE(lock.AwaitOut("holding " + label + " exclusive\n")) << lock.err();
  BlockingAcquire reader(mine.get(), false);
  ASSERT_TRUE(AwaitEntry(name, [&](const Json &entry) {
    return entry["waiting_readers"].number() == 1 && entry["owner_process"].number() == lock.id();
  }));
  EXPECT_FALSE(reader.Returned(0)) << "a reader got in beside qelctl's exclusive hold";
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  SetEvent(event);
  ASSERT_TRUE(reader.Returned());
  EXPECT_EQ(reader.result(), 1);
  const Output output = lock.Finish();
  CloseHandle(event);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_NE(output.out.find("released " + label + "\n"), std::string::npos) << output.out;
  EXPECT_TRUE(QReleaseSyncLite(mine.get()));
}

// Tests that a stop while qelctl waits does not withdraw its request (it cannot be): qelctl says
// so, keeps waiting, and gives the hold back as soon as it is granted, leaving the element free.
TEST(QelctlLocks, StopWhileWaitingReleasesOnGrant) {
  const std::wstring name = Widen(UniqueStem("ql_stop"));
  const std::wstring stop = name + L"_stop";
  Element mine(name);
  ASSERT_TRUE(QAdquireSyncExclusive(mine.get()));
  QelctlProcess lock({L"lock", name, L"--exclusive", L"--stop-event", stop});
  ASSERT_TRUE(lock.AwaitOut("requesting")) << lock.err();
  ASSERT_TRUE(
      AwaitEntry(name, [](const Json &entry) { return entry["waiting_writers"].number() == 1; }));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  SetEvent(event);
  EXPECT_TRUE(lock.AwaitErr("a request cannot be withdrawn")) << lock.err();
  EXPECT_TRUE(lock.Running());
  ASSERT_TRUE(QReleaseSyncExclusive(mine.get()));
  const Output output = lock.Finish();
  CloseHandle(event);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_NE(output.out.find("released"), std::string::npos);
  const Json entry = EntryOf(name);
  EXPECT_EQ(entry["state"].number(), 0);
  EXPECT_EQ(entry["references"].number(), 1);
  EXPECT_EQ(entry["waiting_writers"].number(), 0);
}

// ---- tables the library never wrote, read through --table

constexpr uint32_t kCapacity = 606;
constexpr uint32_t kArea = QEL_SYNC_HEADER_BYTES + QEL_SYNC_INDEX_SLOT_BYTES * kCapacity;
constexpr uint32_t kLastSlot = kArea + (kCapacity - 1) * QEL_SYNC_ENTRY_BYTES;

// A table's bytes, written by the test as another program might, into a mapping and mutex of a
// name of its own.
class ForeignTable {
 public:
  explicit ForeignTable(const std::string &name)
      : name_(name),
        mapping_(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                    QEL_SYNC_TABLE_BYTES, Widen(name + "rscMM").c_str())),
        mutex_(CreateMutexW(nullptr, FALSE, Widen("Local\\" + name).c_str())),
        view_(static_cast<uint8_t *>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0))) {}
  ~ForeignTable() {
    UnmapViewOfFile(view_);
    CloseHandle(mutex_);
    CloseHandle(mapping_);
  }
  void Write(const std::vector<uint8_t> &image) { std::memcpy(view_, image.data(), image.size()); }
  Output Read() const {
    return Qelctl({L"locks", L"--table", Widen(name_), L"--session", L"--json"});
  }

 private:
  std::string name_;
  HANDLE mapping_, mutex_;
  uint8_t *view_;
};

void Put32(std::vector<uint8_t> &image, uint32_t offset, uint32_t value) {
  std::memcpy(&image[offset], &value, 4);
}
void Put16(std::vector<uint8_t> &image, uint32_t offset, uint16_t value) {
  std::memcpy(&image[offset], &value, 2);
}
void PutName(std::vector<uint8_t> &image, uint32_t entry, const std::string &name) {
  for (size_t i = 0; i < QEL_SYNC_NAME_UNITS; ++i) {
    Put16(image, entry + 8 + 2 * i, i < name.size() ? static_cast<uint16_t>(name[i]) : 0);
  }
}
void PutEntry(std::vector<uint8_t> &image, uint32_t entry, const std::string &name) {
  Put16(image, entry, QEL_SYNC_ENTRY_MARKER);
  Put32(image, entry + 4, 1);
  PutName(image, entry, name);
}

// A sound table of one entry, in its last slot, and one free run over the others.
std::vector<uint8_t> SoundTable(const std::string &entry_name) {
  std::vector<uint8_t> image(QEL_SYNC_TABLE_BYTES, 0);
  Put16(image, 0, QEL_SYNC_TABLE_MARKER);
  Put32(image, 4, 1);
  Put32(image, 8, kCapacity);
  Put32(image, 12, 0);
  Put32(image, 16, kArea);
  Put32(image, 20, QEL_SYNC_HEADER_BYTES);
  Put32(image, QEL_SYNC_HEADER_BYTES, kLastSlot);
  PutEntry(image, kLastSlot, entry_name);
  Put16(image, kArea, QEL_SYNC_FREE_RUN_MARKER);
  Put32(image, kArea + 8, kCapacity - 1);
  return image;
}

// Tests that a sound table written by another program reads back, and that each kind of damage to
// a table (writable by every process that opens it) is reported, fails the command, and is never
// followed: the entries shown are only the sound ones.
TEST(QelctlLocks, ForeignTablesAreCheckedNotTrusted) {
  const std::string table = UniqueStem("qt");
  const std::string alpha = "alpha" + table, zeta = "zeta" + table;
  ForeignTable foreign(table);
  using Image = std::vector<uint8_t>;
  struct Case {
    const char *problem;  // nullptr: a sound table
    size_t entries;
    std::function<void(Image &)> damage;
  };
  const uint32_t slot_before = kLastSlot - QEL_SYNC_ENTRY_BYTES;
  const Case cases[] = {
      {nullptr, 1, [](Image &) {}},
      {"the header's marker is 0x1234", 0, [](Image &i) { Put16(i, 0, 0x1234); }},
      {"capacity 70000 does not fit", 0, [](Image &i) { Put32(i, 8, 70000); }},
      {"capacity 0 does not fit", 0, [](Image &i) { Put32(i, 8, 0); }},
      {"the index offset is 28", 0, [](Image &i) { Put32(i, 20, 28); }},
      {"the name scope is 5", 1, [](Image &i) { Put32(i, 12, 5); }},
      {"count 607 exceeds capacity 606", 1, [](Image &i) { Put32(i, 4, 607); }},
      {"index slot 0 holds offset 100, which is no entry slot", 0,
       [](Image &i) { Put32(i, QEL_SYNC_HEADER_BYTES, 100); }},
      {"which is no entry slot", 0,
       [](Image &i) { Put32(i, QEL_SYNC_HEADER_BYTES, kLastSlot + 2); }},
      {"which is no entry slot", 0, [](Image &i) { Put32(i, QEL_SYNC_HEADER_BYTES, 0xFFFFFFF0u); }},
      {"has marker 0x0000, not 0x6666", 0, [](Image &i) { Put16(i, kLastSlot, 0); }},
      {"has an unterminated name", 0,
       [&](Image &i) { PutName(i, kLastSlot, std::string(40, 'x')); }},
      {"has an empty name", 0, [&](Image &i) { PutName(i, kLastSlot, ""); }},
      {"names the entry at offset 65368 again", 1,
       [](Image &i) {
         Put32(i, 4, 2);
         Put32(i, QEL_SYNC_HEADER_BYTES + 4, kLastSlot);
         Put32(i, kArea + 8, kCapacity - 2);
       }},
      {"is not in ascending order of names", 2,
       [&](Image &i) {
         PutEntry(i, slot_before, zeta);
         Put32(i, 4, 2);
         Put32(i, QEL_SYNC_HEADER_BYTES, slot_before);
         Put32(i, QEL_SYNC_HEADER_BYTES + 4, kLastSlot);
         Put32(i, kArea + 8, kCapacity - 2);
       }},
      {"the free runs do not end (a cycle)", 1, [](Image &i) { Put32(i, kArea + 4, kArea); }},
      {"the free run at offset 2448 has length 0", 1, [](Image &i) { Put32(i, kArea + 8, 0); }},
      {"the free run at offset 2448 has length 607", 1,
       [](Image &i) { Put32(i, kArea + 8, kCapacity + 1); }},
      {"a free run at offset 100 is not one", 1, [](Image &i) { Put32(i, 16, 100); }},
      {"do not add up to capacity 606", 1, [](Image &i) { Put32(i, kArea + 8, 600); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.problem != nullptr ? c.problem : "sound table");
    Image image = SoundTable(alpha);
    c.damage(image);
    foreign.Write(image);
    const Output output = foreign.Read();
    const Json read = output.json()["tables"][0];
    ASSERT_TRUE(read["present"].boolean()) << output.out << output.err;
    EXPECT_EQ(read["entries"].size(), c.entries) << output.out;
    if (c.problem == nullptr) {
      EXPECT_EQ(output.exit_code, 0) << output.err;
      EXPECT_EQ(read["problems"].size(), 0u) << output.out;
      EXPECT_EQ(read["free_slots"].number(), kCapacity - 1);
      const Json entry = read["entries"][0];
      EXPECT_EQ(entry["name"].str(), alpha);
      EXPECT_FALSE(entry["objects_present"].boolean()) << "no process made the element's objects";
      continue;
    }
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_TRUE(read["problems"].AnyContains(c.problem)) << output.out;
    EXPECT_NE(output.err.find(c.problem), std::string::npos) << output.err;
  }
}

// Tests, with tables of random damage (a fixed seed, so a failure can be replayed), that qelctl
// never crashes on a table and always answers with well-formed JSON and exit code 0 or 1.
TEST(QelctlLocks, RandomDamageNeverCrashes) {
  const std::string table = UniqueStem("qr");
  ForeignTable foreign(table);
  std::mt19937 random(20240501);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint8_t> image = SoundTable("entry" + table);
    // Words of the header and the index, and of the slots, with values near the real offsets.
    for (int word = 0; word < 40; ++word) {
      const uint32_t offset =
          word < 8 ? (random() % 6) * 4 : (random() % (QEL_SYNC_TABLE_BYTES / 4)) * 4;
      const uint32_t value =
          random() % 3 == 0 ? random() : kArea + (random() % 700) * QEL_SYNC_ENTRY_BYTES;
      Put32(image, offset, value);
    }
    if (round % 2 == 0) Put16(image, 0, QEL_SYNC_TABLE_MARKER);
    foreign.Write(image);
    const Output output = foreign.Read();
    EXPECT_TRUE(output.exit_code == 0 || output.exit_code == 1) << output.exit_code << output.err;
    EXPECT_FALSE(output.json().missing()) << output.out;
  }
}

}  // namespace
