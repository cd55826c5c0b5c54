// Helpers of the sync element tests: owners of elements, the lock words read under the element's
// guard, calls on threads of their own that a test steps, a woken thread parked before it retakes
// the guard, and a peer's view of a shared table (mapped and read by byte offset with the plain
// system calls, as a process built from other code would).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qel_sync.h"
#include "support/child_process.h"
#include "support/process_steps.h"
#include "support/text.h"
#include "sync/sync_internal.h"

namespace synctest {

using qeltest::AwaitSignal;
using qeltest::kStepTimeoutMs;
using qeltest::Narrow;
using qeltest::ScopedChild;
using qeltest::Signal;
using qeltest::WaitUntil;
using qeltest::Widen;

// A name of this process and call, short enough for an element (39 units) with room to spare.
inline std::wstring UniqueElementName(const wchar_t *stem) { return qeltest::UniqueName(stem); }

// Destroys its element at the end of a scope.
class Element {
 public:
  Element() = default;
  Element(Element &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Element &operator=(Element &&other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Element() { reset(); }
  static Element Local() {
    Element element;
    TCreateSyncElement(&element.handle_, nullptr, nullptr, 0);
    return element;
  }
  static Element Named(const std::wstring &name, int32_t scope = 0) {
    Element element;
    TCreateSyncElement(&element.handle_, name.c_str(), nullptr, scope);
    return element;
  }
  QelSyncElement get() const { return handle_; }
  QelSyncElement *address() { return &handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) QDestroySyncElement(&handle_);
    handle_ = nullptr;
  }

 private:
  QelSyncElement handle_ = nullptr;
};

struct Words {
  int32_t state;
  uint32_t owner;
  uint32_t waitingReaders;
  uint32_t waitingWriters;
  bool operator==(const Words &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Words &w) {
  return out << "{state " << w.state << ", owner " << w.owner << ", readers " << w.waitingReaders
             << ", writers " << w.waitingWriters << "}";
}

// The element's lock words, read under its guard (critical section or element mutex) through the
// library's record.
inline Words ReadWords(QelSyncElement handle) {
  auto *element = static_cast<qel::SyncElement *>(handle);
  if (element->kind == qel::SyncKindLocal) {
    qel::LocalSync &local = element->body.local;
    QEnterCriticalSection(local.lock);
    const Words words{local.state, local.owner, local.waitingReaders, local.waitingWriters};
    QLeaveCriticalSection(local.lock);
    return words;
  }
  qel::SyncEntryRef *ref = element->body.cross.entry;
  if (WaitForSingleObject(ref->mutex, kStepTimeoutMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "element mutex not available";
    return Words{};
  }
  const qel::SyncEntry &entry = *ref->entry;
  const Words words{entry.state, entry.owner, entry.waitingReaders, entry.waitingWriters};
  ReleaseMutex(ref->mutex);
  return words;
}

// Until the words satisfy the condition (a thread has registered as a waiter, say); true when they
// did within the step time-out.
template <typename Condition>
bool AwaitWords(QelSyncElement handle, Condition condition) {
  return WaitUntil([&] { return condition(ReadWords(handle)); });
}

// One call on a thread of its own. A test that leaves while the call still blocks terminates it.
class AsyncCall {
 public:
  explicit AsyncCall(std::function<int()> call) : call_(std::move(call)) {
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &AsyncCall::Main, this, 0, &thread_id_);
  }
  AsyncCall(const AsyncCall &) = delete;
  AsyncCall &operator=(const AsyncCall &) = delete;
  // A test waits for its calls with Finished() before it lets them go; a call still running here
  // belongs to a failed test and is terminated after a short grace.
  ~AsyncCall() {
    if (thread_ != nullptr && WaitForSingleObject(thread_, 2000) != WAIT_OBJECT_0) {
      TerminateThread(thread_, 1);
    }
    if (thread_ != nullptr) CloseHandle(thread_);
    CloseHandle(done_);
  }
  DWORD thread_id() const { return thread_id_; }
  // True when the call returned within the time-out.
  bool Finished(DWORD timeout_ms = kStepTimeoutMs) const {
    return WaitForSingleObject(done_, timeout_ms) == WAIT_OBJECT_0;
  }
  bool FinishedYet() const { return Finished(0); }
  int result() const { return result_; }

 private:
  static DWORD WINAPI Main(void *self) {
    auto *call = static_cast<AsyncCall *>(self);
    call->result_ = call->call_();
    SetEvent(call->done_);
    return 0;
  }
  std::function<int()> call_;
  HANDLE done_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  volatile int result_ = -1;
};

// Parks one chosen thread right after its semaphore wait in WaitForWakeup returned, before it takes
// the guard again: the releaser's hand-off can then be read while the woken thread has not run.
class WakeParking {
 public:
  WakeParking() {
    parked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    resume_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    qel::SyncHooksForTest.woken.store(&WakeParking::Hook);
  }
  ~WakeParking() {
    SetEvent(resume_);
    qel::SyncHooksForTest.woken.store(nullptr);
    target_ = 0;
  }
  WakeParking(const WakeParking &) = delete;
  WakeParking &operator=(const WakeParking &) = delete;
  // The thread is parked the next time it is woken (once).
  void Park(DWORD thread_id) {
    ResetEvent(parked_);
    ResetEvent(resume_);
    target_ = thread_id;
  }
  bool AwaitParked() const { return WaitForSingleObject(parked_, kStepTimeoutMs) == WAIT_OBJECT_0; }
  void Resume() { SetEvent(resume_); }

 private:
  static void Hook(int) {
    if (target_ == 0 || GetCurrentThreadId() != target_) return;
    target_ = 0;
    SetEvent(parked_);
    WaitForSingleObject(resume_, kStepTimeoutMs);
  }
  static inline volatile DWORD target_ = 0;
  static inline HANDLE parked_ = nullptr;
  static inline HANDLE resume_ = nullptr;
};

// A shared table as a peer maps it: mutex "<table>" and mapping "<table>rscMM" in the session
// namespace. Offsets: header marker 0, count 4, capacity 8, scope 12, first free run 16, index
// offset 20, index 24 + 4i; entries: marker 0, references 4, name 8 (40 units), waitingReaders 88,
// waitingWriters 92, state 96, owner 100; free runs: marker 0, next 4, length 8.
class PeerTable {
 public:
  static std::optional<PeerTable> Open(const std::wstring &table = L"rmlocks") {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, (table + L"rscMM").c_str());
    if (mapping == nullptr) return std::nullopt;
    auto *view = static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Local\\" + table).c_str());
    if (view == nullptr || mutex == nullptr) {
      if (view != nullptr) UnmapViewOfFile(view);
      if (mutex != nullptr) CloseHandle(mutex);
      CloseHandle(mapping);
      return std::nullopt;
    }
    return PeerTable(mapping, view, mutex);
  }
  PeerTable(PeerTable &&other) noexcept
      : mapping_(std::exchange(other.mapping_, nullptr)),
        view_(std::exchange(other.view_, nullptr)),
        mutex_(std::exchange(other.mutex_, nullptr)) {}
  PeerTable(const PeerTable &) = delete;
  PeerTable &operator=(const PeerTable &) = delete;
  ~PeerTable() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }

  uint16_t Half(uint32_t offset) const {
    uint16_t value;
    std::memcpy(&value, view_ + offset, 2);
    return value;
  }
  uint32_t Word(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, view_ + offset, 4);
    return value;
  }
  void Poke(uint32_t offset, uint32_t value) { std::memcpy(view_ + offset, &value, 4); }
  void PokeHalf(uint32_t offset, uint16_t value) { std::memcpy(view_ + offset, &value, 2); }
  std::wstring Name(uint32_t entry) const {
    std::wstring name;
    for (uint32_t i = 0; i < 40; ++i) {
      const uint16_t unit = Half(entry + 8 + 2 * i);
      if (unit == 0) break;
      name += static_cast<wchar_t>(unit);
    }
    return name;
  }
  std::string Bytes(uint32_t offset, uint32_t length) const {
    return std::string(reinterpret_cast<const char *>(view_ + offset), length);
  }

  uint32_t count() const { return Word(4); }
  uint32_t capacity() const { return Word(8); }
  uint32_t index(uint32_t position) const { return Word(24 + 4 * position); }

  // The table mutex held for a scope: the header, the index and the names hold still.
  class Hold {
   public:
    explicit Hold(const PeerTable &table) : mutex_(table.mutex_) {
      const DWORD result = WaitForSingleObject(mutex_, kStepTimeoutMs);
      held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
      EXPECT_TRUE(held_) << "table mutex not available";
    }
    ~Hold() {
      if (held_) ReleaseMutex(mutex_);
    }

   private:
    HANDLE mutex_;
    bool held_ = false;
  };

  // The offset of the entry of a name (compared ignoring case), found by walking the index.
  std::optional<uint32_t> Find(const std::wstring &name) const {
    Hold hold(*this);
    for (uint32_t i = 0; i < count() && i < capacity(); ++i) {
      if (_wcsicmp(Name(index(i)).c_str(), name.c_str()) == 0) return index(i);
    }
    return std::nullopt;
  }
  uint32_t References(uint32_t entry) const {
    Hold hold(*this);
    return Word(entry + 4);
  }
  // An entry's lock words, read under its element mutex "Local\<name>".
  Words EntryWords(uint32_t entry, const std::wstring &name) const {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Local\\" + name).c_str());
    EXPECT_NE(mutex, nullptr) << "no element mutex";
    const DWORD result = mutex == nullptr ? WAIT_FAILED : WaitForSingleObject(mutex, kStepTimeoutMs);
    const Words words{static_cast<int32_t>(Word(entry + 96)), Word(entry + 100), Word(entry + 88),
                      Word(entry + 92)};
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    if (mutex != nullptr) CloseHandle(mutex);
    return words;
  }

 private:
  PeerTable(HANDLE mapping, uint8_t *view, HANDLE mutex)
      : mapping_(mapping), view_(view), mutex_(mutex) {}
  HANDLE mapping_;
  uint8_t *view_;
  HANDLE mutex_;
};

// Owns a table of a test's own, made through the library's seam (a name no other test uses, so a
// test can fill it or read a fresh one).
class PrivateTable {
 public:
  explicit PrivateTable(const std::wstring &name, uint32_t size = qel::kSyncTableBytes)
      : name_(name), table_(qel::CreateSyncTable(nullptr, name.c_str(), 0, size)) {}
  ~PrivateTable() { qel::CloseSyncTable(table_); }
  PrivateTable(const PrivateTable &) = delete;
  PrivateTable &operator=(const PrivateTable &) = delete;
  qel::SyncTableRef *get() const { return table_; }
  const std::wstring &name() const { return name_; }

 private:
  std::wstring name_;
  qel::SyncTableRef *table_;
};

}  // namespace synctest
