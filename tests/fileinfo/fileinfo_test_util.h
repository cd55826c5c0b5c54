// Helpers of the file information tests: scratch directories and files, the process's WOW64 state
// as the system reports it apart from IsWow64Process, and redirection switched off for a test's own
// set-up.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel_fileinfo.h"
#include "support/scratch_directory.h"

namespace fileinfotest {

// True when this 32-bit process runs on a 64-bit system, read from the native processor
// architecture (independent of IsWow64Process, which the code under test calls).
inline bool SystemIs64Bit() {
  SYSTEM_INFO info = {};
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
}

// Redirection off on this thread for a test's own file work (not the code under test's wrapper).
class RedirectionOff {
 public:
  RedirectionOff() { off_ = Wow64DisableWow64FsRedirection(&saved_) != FALSE; }
  ~RedirectionOff() {
    if (off_) Wow64RevertWow64FsRedirection(saved_);
  }
  RedirectionOff(const RedirectionOff &) = delete;
  RedirectionOff &operator=(const RedirectionOff &) = delete;
  bool off() const { return off_; }

 private:
  void *saved_ = nullptr;
  bool off_ = false;
};

inline bool WriteBytes(const std::wstring &path, size_t size, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string content(size, 'q');
  DWORD written = 0;
  const BOOL ok = size == 0 || WriteFile(file, content.data(), static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(file);
  return ok && written == size;
}

inline void RemoveFile(const std::wstring &path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

// The record as GetFileAttributesExW reports the same file.
inline bool RecordFromAttributes(const std::wstring &path, FileInfoRecord *record) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  record->creation_time = data.ftCreationTime;
  record->last_access_time = data.ftLastAccessTime;
  record->last_write_time = data.ftLastWriteTime;
  record->size_high = data.nFileSizeHigh;
  record->size_low = data.nFileSizeLow;
  record->attributes = data.dwFileAttributes;
  return true;
}

inline bool SameRecord(const FileInfoRecord &a, const FileInfoRecord &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string Describe(const FileInfoRecord &r) {
  char text[200];
  std::snprintf(text, sizeof text,
                "created %08lx:%08lx accessed %08lx:%08lx written %08lx:%08lx size %08x:%08x attributes %08x",
                r.creation_time.dwHighDateTime, r.creation_time.dwLowDateTime,
                r.last_access_time.dwHighDateTime, r.last_access_time.dwLowDateTime,
                r.last_write_time.dwHighDateTime, r.last_write_time.dwLowDateTime, r.size_high, r.size_low,
                r.attributes);
  return text;
}

// A record filled with a pattern no query produces, to show that a failed call left it alone.
inline FileInfoRecord Untouched() {
  FileInfoRecord record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

// A fresh directory in the temporary directory for one test, removed with its files afterwards.
class ScratchDirectory : public qeltest::ScratchDirectory {
 protected:
  ScratchDirectory() : qeltest::ScratchDirectory(L"qel_fileinfo") {}
};

}  // namespace fileinfotest
