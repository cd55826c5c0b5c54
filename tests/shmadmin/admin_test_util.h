// Helpers of the administration tests: unique block names, a client's view of the sections (read
// and written with the plain system calls, as a process built from other code would), and the lock
// that keeps the fixed staging names to one test process at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "qel_osversion.h"
#include "qel_shmadmin.h"
#include "sharedheap/heap_test_util.h"
#include "support/child_process.h"
#include "support/staging_names_lock.h"
#include "support/text.h"

namespace admintest {

using heaptest::AwaitSignal;
using heaptest::kStepTimeoutMs;
using heaptest::ScopedChild;
using heaptest::Signal;
using qeltest::Narrow;
using qeltest::Widen;

// A block name of this process and call (ctest runs the cases as concurrent processes).
inline std::string UniqueBlockName(const char *stem) { return Narrow(qeltest::UniqueName(Widen(stem))); }

// Distinct bytes for each size and seed.
inline std::string Fill(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 13) % 241);
  return bytes;
}

// A section opened and mapped by name; empty when it does not exist.
class PeerSection {
 public:
  PeerSection(const std::string &name, DWORD access, size_t bytes) {
    mapping_ = OpenFileMappingW(access, FALSE, Widen(name).c_str());
    if (mapping_ != nullptr) view_ = static_cast<char *>(MapViewOfFile(mapping_, access, 0, 0, bytes));
  }
  PeerSection(const PeerSection &) = delete;
  PeerSection &operator=(const PeerSection &) = delete;
  ~PeerSection() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  explicit operator bool() const { return view_ != nullptr; }
  char *view() const { return view_; }

 private:
  HANDLE mapping_ = nullptr;
  char *view_ = nullptr;
};

inline bool SectionExists(const std::string &name) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, Widen(name).c_str());
  if (mapping == nullptr) return false;
  CloseHandle(mapping);
  return true;
}

// The control section's two words, read at offsets 0 and 4.
struct ControlWords {
  uint32_t id;
  uint32_t size;
};
inline std::optional<ControlWords> ReadControl(const std::string &control_name) {
  PeerSection section(control_name, FILE_MAP_READ, 8);
  if (!section) return std::nullopt;
  ControlWords words;
  std::memcpy(&words.id, section.view(), 4);
  std::memcpy(&words.size, section.view() + 4, 4);
  return words;
}

// size bytes of a section, "" when it cannot be mapped.
inline std::string ReadSection(const std::string &name, size_t size) {
  PeerSection section(name, FILE_MAP_READ, size);
  return section ? std::string(section.view(), size) : std::string();
}

inline bool WriteSection(const std::string &name, const std::string &bytes) {
  PeerSection section(name, FILE_MAP_WRITE, bytes.size());
  if (!section) return false;
  std::memcpy(section.view(), bytes.data(), bytes.size());
  return true;
}

// The staging section name a client computes: "Global\" above OS code 0x3001.
inline std::string StagingName(uint32_t n) {
  return std::string(GetOSVersion() > 0x3001 ? "Global\\" : "") + QELADM_STAGING_NAME + "_" +
         std::to_string(n);
}

using qeltest::StagingNamesLock;

}  // namespace admintest
