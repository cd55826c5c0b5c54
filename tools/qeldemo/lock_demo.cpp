// A cross-process lock: a writer updates a shared record in two steps under an exclusive hold, two
// readers read it under shared holds. The demo reads the shared table of sync elements as a peer
// (the waiters of the element) to show that the readers wait while the writer holds the lock, that
// both readers hold it at once, and that the writer waits while they do.
#include <windows.h>

#include <cstring>
#include <string>

#include "common/sync_element.h"
#include "common/sync_peer.h"
#include "common/text.h"
#include "demo.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_security.h"
#include "qel_sync.h"
#include "qel_syswrap.h"

namespace qeldemo {

namespace {

using qeltool::Format;

constexpr DWORD kPollMs = 50;

// The record the writer updates: a generation written twice, first and last word. A reader that
// sees them differ has seen an update half done.
struct Record {
  volatile uint32_t first;
  volatile uint32_t last;
};

// The record's section, made by the demo and opened by every role.
class SharedRecord {
 public:
  explicit SharedRecord(const std::string &name)
      : section_(QCreateFileMapping(INVALID_HANDLE_VALUE, GetNULLSecurityAttr(), PAGE_READWRITE, 0,
                                    sizeof(Record), name.c_str())),
        view_(section_ ? QMapViewOfFile(section_.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Record))
                       : nullptr) {}
  Record *get() const { return view_.as<Record>(); }

 private:
  qel::UniqueHandle section_;
  qel::UniqueView view_;
};

// The element of the demo's lock, made or opened by each role.
class Element : public qeltool::SyncElementOwner {
 public:
  explicit Element(const std::string &name) {
    Create(qeltool::WideFromUtf8(name), QEL_SCOPE_LOCAL);
  }
};

// Until the element's entry satisfies the condition; false after the step time-out.
template <typename Condition>
bool AwaitEntry(const std::string &name, Condition condition) {
  const std::wstring wide = qeltool::WideFromUtf8(name);
  const ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs;
  while (GetTickCount64() < deadline) {
    const qeltool::SyncTableRead table =
        qeltool::ReadSyncTable(QEL_SCOPE_LOCAL, QEL_SYNC_TABLE_NAME, {wide});
    const qeltool::SyncEntryRead *entry = qeltool::FindSyncEntry(table, wide);
    if (entry != nullptr && entry->words_locked && condition(*entry)) return true;
    Sleep(kPollMs);
  }
  return false;
}

}  // namespace

// Roles. Arguments: the step base, the element's name, the record's section name.

int RunWriter(const std::string &base, const std::string &lock, const std::string &record_name) {
  SharedRecord record(record_name);
  Element element(lock);
  if (record.get() == nullptr || element.get() == nullptr) return 1;
  if (!QAdquireSyncExclusive(element.get())) return 1;
  record.get()->first = 1;
  Say("writer", "holds the lock exclusively; wrote the first half of update 1");
  Signal(base, "writer_holds");
  if (!Await("writer", base, "writer_finish")) return 1;
  record.get()->last = 1;
  QReleaseSyncExclusive(element.get());
  Say("writer", "wrote the second half of update 1 and released the lock");
  if (!Await("writer", base, "writer_again")) return 1;
  Say("writer", "asks for the lock again, for update 2");
  if (!QAdquireSyncExclusive(element.get())) return 1;
  record.get()->first = 2;
  record.get()->last = 2;
  QReleaseSyncExclusive(element.get());
  Say("writer", "got it once the readers had released; wrote update 2 and released the lock");
  return 0;
}

int RunReader(const std::string &base, const std::string &lock, const std::string &record_name,
              const std::string &which) {
  const std::string role = "reader " + which;
  SharedRecord record(record_name);
  Element element(lock);
  if (record.get() == nullptr || element.get() == nullptr) return 1;
  Say(role.c_str(), "asks for a shared hold");
  Signal(base, "reader_asks_" + which);
  if (!QAdquireSyncLite(element.get())) return 1;
  const uint32_t first = record.get()->first, last = record.get()->last;
  Say(role.c_str(), Format("holds it shared; the record reads %lu/%lu%s",
                           static_cast<unsigned long>(first), static_cast<unsigned long>(last),
                           first == last ? " (a whole update)" : " (HALF AN UPDATE)"));
  Signal(base, "reader_holds_" + which);
  const bool released = Await(role.c_str(), base, "readers_release");
  QReleaseSyncLite(element.get());
  Say(role.c_str(), "released");
  return released && first == 1 && last == 1 ? 0 : 1;
}

void ShowCrossProcessLock() {
  Section("3. a cross-process lock in four processes: a writer, two readers, qelctl");
  const std::string base = RunStem() + "_lock", lock = RunStem() + "_lock",
                    record = RunStem() + "_record";
  SharedRecord shared(record);
  Say("demo", "element " + lock +
                  ": the writer updates a shared record in two steps under an exclusive "
                  "hold; the readers read it under shared holds");

  Role writer("writer", {base, lock, record});
  Check(Await("demo", base, "writer_holds"), "the writer took the lock exclusively");
  Role first("reader", {base, lock, record, "1"});
  Role second("reader", {base, lock, record, "2"});
  Await("demo", base, "reader_asks_1");
  Await("demo", base, "reader_asks_2");
  const bool readers_wait = AwaitEntry(lock, [](const qeltool::SyncEntryRead &entry) {
    return entry.state == -1 && entry.waiting_readers == 2;
  });
  Check(readers_wait,
        "both readers waited while the writer held the lock (2 waiting readers, state exclusive)");
  Check(RunQelctl({"locks", lock, "--session"}) == 0, "qelctl locks showed the element");

  Signal(base, "writer_finish");
  const bool both_hold =
      Await("demo", base, "reader_holds_1") && Await("demo", base, "reader_holds_2");
  const bool shared_twice = both_hold && AwaitEntry(lock, [](const qeltool::SyncEntryRead &entry) {
                              return entry.state == 2;
                            });
  Check(shared_twice, "both readers held the lock at once (state shared x2)");

  Signal(base, "writer_again");
  const bool writer_waits = AwaitEntry(lock, [](const qeltool::SyncEntryRead &entry) {
    return entry.state == 2 && entry.waiting_writers == 1;
  });
  Check(writer_waits, "the writer waited while the readers held the lock (1 waiting writer)");
  RunQelctl({"locks", lock, "--session"});

  Signal(base, "readers_release");
  const long first_code = first.Wait(), second_code = second.Wait(), writer_code = writer.Wait();
  Check(first_code == 0 && second_code == 0, "each reader saw update 1 whole, never half of it");
  const Record *now = shared.get();
  Check(writer_code == 0 && now != nullptr && now->first == 2 && now->last == 2,
        "the writer wrote update 2 after the readers released");
}

}  // namespace qeldemo
