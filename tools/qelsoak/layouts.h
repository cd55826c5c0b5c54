// The shared layouts that qelsoak inspects as a peer process would: the shared heap's control
// section and the sync elements' shared table. They are contracts with processes built from other
// code, kept byte for byte by the library; a tool reads them from their published description, not
// from the library's internal headers.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qelsoak {

// ---- shared heap: "<name>_CTRL", 524 bytes

constexpr int kHeapSlots = 64;
struct HeapControlView {
  int32_t published_slot;
  uint32_t backing_flag;
  uint32_t open_handle_count;
  uint32_t reference_counts[kHeapSlots];
  uint32_t sizes[kHeapSlots];
};
static_assert(sizeof(HeapControlView) == 524);
static_assert(offsetof(HeapControlView, open_handle_count) == 8);
static_assert(offsetof(HeapControlView, reference_counts) == 12);
static_assert(offsetof(HeapControlView, sizes) == 268);

// ---- sync elements: mapping "rmlocksrscMM" (scope 0), 65536 bytes, guarded by mutex "rmlocks"

constexpr uint16_t kTableMarker = 0x5555;
constexpr uint16_t kEntryMarker = 0x6666;
constexpr uint16_t kFreeRunMarker = 0x8888;
constexpr uint32_t kTableBytes = 65536;
constexpr uint32_t kEntryBytes = 104;
constexpr uint32_t kTableCapacity = (kTableBytes - 24) / 108;
constexpr uint32_t kEntryArea = 24 + 4 * kTableCapacity;
static_assert(kTableCapacity == 606 && kEntryArea == 2448);

struct TableHeaderView {
  uint16_t marker;
  uint16_t reserved;
  uint32_t count;
  uint32_t capacity;
  int32_t scope;
  uint32_t free_run;
  uint32_t index_offset;
};
static_assert(sizeof(TableHeaderView) == 24);

struct EntryView {
  uint16_t marker;
  uint16_t reserved;
  uint32_t references;
  wchar_t name[40];
  uint32_t waiting_readers;
  uint32_t waiting_writers;
  int32_t state;
  uint32_t owner;
};
static_assert(sizeof(EntryView) == kEntryBytes);
static_assert(offsetof(EntryView, name) == 8 && offsetof(EntryView, waiting_readers) == 88);
static_assert(offsetof(EntryView, state) == 96 && offsetof(EntryView, owner) == 100);

struct FreeRunView {
  uint16_t marker;
  uint16_t reserved;
  uint32_t next;
  uint32_t length;
};
static_assert(sizeof(FreeRunView) == 12);

// ---- owners of the raw objects the tool opens itself

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle &operator=(Handle &&o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

class View {
 public:
  View() = default;
  explicit View(void *p) : p_(p) {}
  View(View &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  View &operator=(View &&o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  ~View() { reset(); }
  template <typename T>
  T *as() const {
    return static_cast<T *>(p_);
  }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(void *p = nullptr) {
    if (p_ != nullptr) UnmapViewOfFile(p_);
    p_ = p;
  }

 private:
  void *p_ = nullptr;
};

// A named section opened and mapped whole; empty when it does not exist.
struct MappedSection {
  Handle section;
  View view;
  size_t bytes = 0;
  explicit operator bool() const { return static_cast<bool>(view); }
};
// Opens an existing named section with the access asked for and maps it whole. The last error of a
// failed open (ERROR_FILE_NOT_FOUND when no process holds it) is left for the caller.
MappedSection OpenSection(const char *name, DWORD access);
// True when a section of that name exists; false only for ERROR_FILE_NOT_FOUND, anything else
// (another error) is reported through *error.
bool SectionExists(const char *name, DWORD *error);

}  // namespace qelsoak
