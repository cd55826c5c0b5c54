// The shared heap across processes: a publisher publishes versions; a poller follows them by asking
// QSHhaschanged; a watcher makes no call between versions and relies on the library's watcher
// thread, which stages every new version into its handle in the background. The demo reads the
// heap's control section as a peer (the views that hold each slot) to show the watcher thread's
// work while the watcher process itself is idle.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/heap_peer.h"
#include "common/text.h"
#include "demo.h"
#include "qel_sharedheap.h"

namespace qeldemo {

namespace {

using qeltool::Format;

// The library's watcher thread passes every 2 s; a version is staged within one pass.
constexpr DWORD kStagedTimeoutMs = 15000;
constexpr DWORD kPollMs = 50;

std::string VersionText(int version) {
  return Format("version %d of the settings, written by process %lu", version,
                GetCurrentProcessId());
}

// The version number the text in use starts with, 0 when it is not one of ours. One call after the
// other: QSHgetbuffer is what moves a staged version into use, and the order in which a call's
// arguments are evaluated is the compiler's choice.
int CurrentVersion(void *heap) {
  const auto *text = static_cast<const char *>(QSHgetbuffer(heap));
  const uint32_t size = QSHgetsize(heap);
  if (text == nullptr || size < 9 || std::strncmp(text, "version ", 8) != 0) return 0;
  return std::atoi(text + 8);
}

std::string Shown(void *heap) {
  const void *buffer = QSHgetbuffer(heap);
  const uint32_t size = QSHgetsize(heap);
  const int slot = QSHgetid(heap);
  return Format(
      "slot %d, %u bytes: \"%.*s\"", slot, size,
      static_cast<int>(buffer == nullptr ? 0 : strnlen(static_cast<const char *>(buffer), size)),
      static_cast<const char *>(buffer));
}

// The views holding the published slot, as a peer reads the control section; -1 when unreadable.
long PublishedViews(const std::string &heap, int32_t *slot) {
  const qeltool::HeapControlRead read = qeltool::ReadHeapControl(heap, false, 2000);
  if (!read.present) return -1;
  *slot = qeltool::UsablePublishedSlot(read.control);
  return *slot == QEL_SH_NO_SLOT ? 0 : static_cast<long>(read.control.reference_counts[*slot]);
}

// Until the published slot is held by `views` views; false after the time-out.
bool AwaitViews(const std::string &heap, long views, int32_t *slot) {
  const ULONGLONG deadline = GetTickCount64() + kStagedTimeoutMs;
  while (GetTickCount64() < deadline) {
    if (PublishedViews(heap, slot) >= views) return true;
    Sleep(kPollMs);
  }
  return false;
}

}  // namespace

// Roles. Arguments: the step base and the heap's name, then the number of versions.

int RunPublisher(const std::string &base, const std::string &heap, int versions) {
  void *current = nullptr;
  for (int version = 1; version <= versions; ++version) {
    if (!Await("publisher", base, "publish_" + std::to_string(version))) return 1;
    const std::string text = VersionText(version);
    void *next =
        QSHmallocfrombuffer(heap.c_str(), text.c_str(), static_cast<uint32_t>(text.size() + 1), 0);
    if (next == nullptr) {
      Say("publisher", Format("QSHmallocfrombuffer failed with error %lu", GetLastError()));
      return 1;
    }
    Say("publisher", Format("published version %d in slot %d%s", version, QSHgetid(next),
                            current != nullptr ? "; closed its handle of the one before" : ""));
    if (current != nullptr) QSHfree(current);
    current = next;
    Signal(base, "published_" + std::to_string(version));
  }
  if (!Await("publisher", base, "publisher_end")) return 1;
  QSHfree(current);
  Say("publisher", "closed its last handle and ends");
  return 0;
}

int RunPoller(const std::string &base, const std::string &heap, int versions) {
  void *handle = QSHattach(heap.c_str(), 0);
  if (handle == nullptr) {
    Say("poller", Format("QSHattach failed with error %lu", GetLastError()));
    return 1;
  }
  int expected = 1;
  bool in_order = true;
  Say("poller", "attached; " + Shown(handle));
  in_order = CurrentVersion(handle) == expected;
  Signal(base, "polled_1");
  const ULONGLONG deadline = GetTickCount64() + kStepTimeoutMs * versions;
  while (expected < versions && GetTickCount64() < deadline) {
    Sleep(kPollMs);
    const int changed = QSHhaschanged(handle);
    if (changed != 1) continue;
    ++expected;
    const int seen = CurrentVersion(handle);
    Say("poller", "QSHhaschanged said 1; " + Shown(handle));
    if (seen != expected) {
      Say("poller", Format("expected version %d, got %d", expected, seen));
      in_order = false;
    }
    Signal(base, "polled_" + std::to_string(expected));
  }
  const bool ended = Await("poller", base, "poller_end");
  QSHfree(handle);
  Say("poller", "closed its handle and ends");
  return in_order && expected == versions && ended ? 0 : 1;
}

int RunWatcher(const std::string &base, const std::string &heap, int versions) {
  void *handle = QSHattach(heap.c_str(), 0);
  if (handle == nullptr) {
    Say("watcher", Format("QSHattach failed with error %lu", GetLastError()));
    return 1;
  }
  bool right = CurrentVersion(handle) == 1;
  Say("watcher", "attached; " + Shown(handle) + "; now idle, no call until the demo asks");
  Signal(base, "watched_1");
  for (int version = 2; version < versions; ++version) {
    if (!Await("watcher", base, "take_" + std::to_string(version))) return 1;
    right = CurrentVersion(handle) == version && right;
    Say("watcher", "QSHgetbuffer, the staged version: " + Shown(handle));
    Signal(base, "watched_" + std::to_string(version));
  }
  if (!Await("watcher", base, "take_last")) return 1;
  const int changed = QSHhaschanged(handle);
  const int last = CurrentVersion(handle);
  Say("watcher", Format("QSHhaschanged said %d; QSHgetbuffer: ", changed) + Shown(handle));
  QSHfree(handle);
  return right && changed == 1 && last == versions ? 0 : 1;
}

void ShowSharedHeap(int versions) {
  Section("2. a shared heap in four processes: a publisher, a poller, a watcher, qelctl");
  const std::string base = RunStem() + "_heap", heap = RunStem() + "_settings";
  const std::string count = std::to_string(versions);
  Say("demo", "heap " + heap + ": the publisher publishes " + count +
                  " versions; the poller follows them by polling QSHhaschanged; the watcher makes "
                  "no call between versions and is kept current by the library's watcher thread");

  Role publisher("publisher", {base, heap, count});
  Signal(base, "publish_1");
  Check(Await("demo", base, "published_1"), "the publisher published version 1");
  Role poller("poller", {base, heap, count});
  Role watcher("watcher", {base, heap, count});
  Await("demo", base, "polled_1");
  Await("demo", base, "watched_1");

  bool staged_every_time = true;
  int32_t slot = QEL_SH_NO_SLOT;
  for (int version = 2; version <= versions; ++version) {
    Signal(base, "publish_" + std::to_string(version));
    const bool published = Await("demo", base, "published_" + std::to_string(version)) &&
                           Await("demo", base, "polled_" + std::to_string(version));
    // The publisher's view and the poller's are there; a third can only be the watcher's.
    const bool staged = published && AwaitViews(heap, 3, &slot);
    staged_every_time = staged_every_time && staged;
    Say("demo",
        staged ? Format("slot %d (version %d) is held by 3 views: the publisher's, the poller's, "
                        "and the one the watcher's thread staged while the watcher made no call",
                        slot, version)
               : Format("version %d was not staged into the watcher within %lu s", version,
                        kStagedTimeoutMs / 1000));
    if (version == 2)
      Check(RunQelctl({"heap", "stat", heap}) == 0, "qelctl heap stat showed the heap");
    if (version < versions) {
      Signal(base, "take_" + std::to_string(version));
      Await("demo", base, "watched_" + std::to_string(version));
    }
  }
  Check(staged_every_time,
        "the watcher's thread staged every new version while the watcher made no call");

  Say("demo", "the publisher closes its last handle and ends, the poller too");
  Signal(base, "publisher_end");
  const long publisher_code = publisher.Wait();
  Signal(base, "poller_end");
  const long poller_code = poller.Wait();
  Check(publisher_code == 0, "the publisher published every version and ended cleanly");
  Check(
      poller_code == 0,
      Format("the poller saw versions 1 to %d in order, each with its publisher's text", versions));
  int32_t last_slot = QEL_SH_NO_SLOT;
  const long views = PublishedViews(heap, &last_slot);
  Check(views == 1,
        Format("the last version outlived its publisher and the poller, held by %ld view: the "
               "one the watcher's thread staged",
               views));
  RunQelctl({"heap", "stat", heap});
  Signal(base, "take_last");
  Check(watcher.Wait() == 0, "the watcher then found the last version staged and read it");
  const long gone = RunQelctl({"heap", "stat", heap});
  Check(gone == 1, "with its last handle closed the heap is gone (qelctl heap stat: exit code 1)");
}

}  // namespace qeldemo
