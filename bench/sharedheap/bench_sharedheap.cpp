// Publishing a version and opening it in a second handle, against the raw section calls doing the
// same work in the same run:
//   library: QSHmallocfrombuffer (publish + copy), QSHattach + QSHgetbuffer (second handle), read,
//            QSHfree of both;
//   raw:     CreateFileMappingW + MapViewOfFile + memcpy, OpenFileMappingW + MapViewOfFile, read,
//            unmap and close both.
// One more handle on another heap stays open throughout, as in a process that uses shared heaps: the
// watcher thread then runs all along instead of being started and stopped by every iteration.
//
// Each round's heap has no other handle, so every round also creates and destroys the heap itself.
// What the protocol needs beyond the raw work is timed on its own in the same run: a lock and an
// unlock of the heap mutex for each of the five calls that read the control section (publish,
// attach, getbuffer, two closes), creating and closing the mutex, and creating, mapping, unmapping
// and closing the control section. "floor" is the raw round plus that: the ratio no implementation
// of these names and this locking protocol can go below.
//
// Optional arguments: the version sizes in bytes (default 4096 and 1048576, the two the targets
// are set for), and the CSV options of bench_output.h.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_clock.h"
#include "../common/bench_output.h"
#include "dll/library_entry.h"
#include "qel_sharedheap.h"

namespace {

// Seconds, from the benchmarks' nanosecond clock.
double Now() { return qelbench::NowNs() * 1e-9; }

struct Phases {
  double publish = 0, open = 0, close = 0;
  double total() const { return publish + open + close; }
};

uint32_t Checksum(const void *data, size_t size) {
  // One byte per page and the last one: every page of the reader's view is touched.
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += bytes[i];
  return sum + bytes[size - 1];
}

volatile uint32_t Sink = 0;

void LibraryRound(const std::string &name, const std::vector<char> &payload, Phases *phases) {
  const auto size = static_cast<uint32_t>(payload.size());
  const double t0 = Now();
  void *writer = QSHmallocfrombuffer(name.c_str(), payload.data(), size, 0);
  const double t1 = Now();
  void *reader = QSHattach(name.c_str(), 0);
  const void *view = QSHgetbuffer(reader);
  Sink = Sink + Checksum(view, size);
  const double t2 = Now();
  QSHfree(reader);
  QSHfree(writer);
  const double t3 = Now();
  if (writer == nullptr || view == nullptr) std::fprintf(stderr, "library round failed\n");
  phases->publish += t1 - t0;
  phases->open += t2 - t1;
  phases->close += t3 - t2;
}

void RawRound(const std::wstring &name, const std::vector<char> &payload, Phases *phases) {
  const auto size = static_cast<DWORD>(payload.size());
  const double t0 = Now();
  HANDLE writer = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  void *writer_view = MapViewOfFile(writer, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  std::memcpy(writer_view, payload.data(), size);
  const double t1 = Now();
  HANDLE reader = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  const void *view = MapViewOfFile(reader, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  Sink = Sink + Checksum(view, size);
  const double t2 = Now();
  UnmapViewOfFile(view);
  CloseHandle(reader);
  UnmapViewOfFile(writer_view);
  CloseHandle(writer);
  const double t3 = Now();
  phases->publish += t1 - t0;
  phases->open += t2 - t1;
  phases->close += t3 - t2;
}

// Per round: what the protocol needs on top of the raw work (see the top of this file).
double ProtocolExtraSeconds(const std::wstring &stem, int rounds) {
  const std::wstring mutex_name = stem + L"_MTX", control_name = stem + L"_CTRL";
  const double t0 = Now();
  for (int i = 0; i < rounds; ++i) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    for (int call = 0; call < 5; ++call) {
      WaitForSingleObject(mutex, INFINITE);
      ReleaseMutex(mutex);
    }
    HANDLE control = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 524, control_name.c_str());
    void *view = MapViewOfFile(control, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 524);
    UnmapViewOfFile(view);
    CloseHandle(control);
    CloseHandle(mutex);
  }
  return (Now() - t0) / rounds;
}

qelbench::CsvOutput Csv;

// target 0: none is set for this size.
void Measure(uint32_t size, int rounds, double target) {
  std::vector<char> payload(size);
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31);
  const std::string heap = "qelbench_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(size);
  const std::wstring section = std::wstring(heap.begin(), heap.end()) + L"_raw";
  Phases library, raw;
  // Warm up both paths, then interleave them so that drift hits both alike.
  LibraryRound(heap, payload, &library);
  RawRound(section, payload, &raw);
  library = raw = Phases{};
  double extra = 0;
  for (int i = 0; i < rounds; ++i) {
    LibraryRound(heap, payload, &library);
    RawRound(section, payload, &raw);
    extra += ProtocolExtraSeconds(std::wstring(heap.begin(), heap.end()) + L"_floor", 1);
  }
  auto us = [rounds](double seconds) { return seconds * 1e6 / rounds; };
  char target_text[16] = "-";
  if (target > 0) std::snprintf(target_text, sizeof target_text, "%.1fx", target);
  std::printf("%8u B  %6d rounds | publish %9.1f us vs %9.1f | open+read %9.1f vs %9.1f | close %8.1f vs %8.1f"
              " | total %9.1f us vs %9.1f  ratio %.2fx (target %s, floor %.2fx)\n",
              size, rounds, us(library.publish), us(raw.publish), us(library.open), us(raw.open),
              us(library.close), us(raw.close), us(library.total()), us(raw.total()),
              library.total() / raw.total(), target_text, (raw.total() + extra) / raw.total());
  const struct {
    const char *operation;
    double library, raw;
  } phases[] = {{"publish", library.publish, raw.publish},
                {"open + read", library.open, raw.open},
                {"close", library.close, raw.close},
                {"whole round", library.total(), raw.total()}};
  for (const auto &phase : phases) {
    Csv.Row("sharedheap", phase.operation, size, "shared heap", us(phase.library) * 1000);
    Csv.Row("sharedheap", phase.operation, size, "raw sections", us(phase.raw) * 1000);
  }
  Csv.Row("sharedheap", "whole round", size, "floor (raw + protocol)", us(raw.total() + extra) * 1000);
}

}  // namespace

int main(int argc, char **argv) {
  if (!Csv.Parse(&argc, argv)) return 2;
  std::vector<uint32_t> sizes;
  if (!qelbench::ParseCounts(argc, argv, &sizes)) return 2;
  if (sizes.empty()) sizes = {4096, 1u << 20};
  // Linked with the static library: run the attach work the DLL's entry point would run.
  qel::AttachLibrary();
  std::printf("shared heap vs raw sections (per round, library vs raw; ratio = library / raw)\n");
  void *anchor = QSHmalloc(("qelbench_anchor_" + std::to_string(GetCurrentProcessId())).c_str(), 16, 0);
  if (anchor == nullptr) {
    std::fprintf(stderr, "cannot open the anchor heap\n");
    return 1;
  }
  for (uint32_t size : sizes) {
    // Small versions cost little per round: more rounds for them. The targets: 1.5x at 4 KiB, 1.2x
    // at 1 MiB.
    const int rounds = size <= 65536 ? 400 : 100;
    const double target = size == 4096 ? 1.5 : size == (1u << 20) ? 1.2 : 0;
    Measure(size, rounds, target);
  }
  QSHfree(anchor);
  qel::DetachLibrary(false);
  return 0;
}
