// Owns one sync element of the library for a scope: destroyed (QDestroySyncElement) at its end,
// whatever path a tool takes.
#pragma once

#include <string>

#include "qel_sync.h"

namespace qeltool {

class SyncElementOwner {
 public:
  SyncElementOwner() = default;
  SyncElementOwner(const SyncElementOwner &) = delete;
  SyncElementOwner &operator=(const SyncElementOwner &) = delete;
  ~SyncElementOwner() {
    if (element_ != nullptr) QDestroySyncElement(&element_);
  }
  // TCreateSyncElement: the library's result (the last error says why on 0).
  int32_t Create(const std::wstring &name, int32_t scope) {
    return TCreateSyncElement(&element_, name.c_str(), nullptr, scope);
  }
  QelSyncElement get() const { return element_; }

 private:
  QelSyncElement element_ = nullptr;
};

}  // namespace qeltool
