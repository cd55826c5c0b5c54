// Sync elements against the system's locks, in the same run (ratios matter, not absolutes):
//   1. uncontended acquire + release on one thread: a local element (shared, exclusive) against a
//      bare CRITICAL_SECTION pair and SRWLOCK pairs; and what the handle check costs, against the
//      page query a pointer probe would need;
//   2. uncontended acquire + release of a named element against a bare named-mutex wait + release;
//   3. four threads, 90 % shared holds: operations per second of a local element against SRWLOCK.
// Each figure is the median of several interleaved rounds. Arguments: the CSV options of
// bench_output.h (the throughput of section 3 as wall-clock ns per operation of all threads together).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_clock.h"
#include "../common/bench_output.h"
#include "frame/frame_internal.h"
#include "frame/memory_probe.h"
#include "qel_sync.h"
#include "sync/sync_internal.h"

namespace {

volatile uint32_t Sink = 0;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Nanoseconds per iteration of body, median over rounds (each of iterations calls).
template <typename Body>
double NsPerCall(int iterations, Body body) {
  const double start = qelbench::NowNs();
  for (int i = 0; i < iterations; ++i) body();
  return (qelbench::NowNs() - start) / iterations;
}

// A figure and its ratios against the section's peer: of the whole (an acquire + release pair of an
// element against one pair of the peer), and per operation (half a pair: every operation of an
// element enters and leaves its guard once, so one guard pair per operation is the design's floor).
struct Row {
  const char *name;
  double value;
  double ratio;
  double ratio_per_operation;  // 0: not an element's pair
  // Its CSV line: the operation it belongs to and the subject's name there (NULL: none).
  const char *operation;
  const char *subject;
};

qelbench::CsvOutput Csv;

// ns_per_value: what one unit of the table's values is in ns per operation (1000 for us), or 0 for
// a throughput in operations per us (its ns per operation is 1000 / value).
void PrintRows(const char *title, const char *unit, const std::vector<Row> &rows, double ns_per_value) {
  std::printf("\n%s\n", title);
  std::printf("  %-48s %10s %8s %10s\n", "", unit, "ratio", "per op");
  for (const Row &row : rows) {
    std::printf("  %-48s %10.1f %7.2fx", row.name, row.value, row.ratio);
    if (row.ratio_per_operation > 0) std::printf(" %9.2fx", row.ratio_per_operation);
    std::printf("\n");
    if (row.operation == nullptr) continue;
    const double ns = ns_per_value > 0 ? row.value * ns_per_value : 1000 / row.value;
    Csv.Row("sync", row.operation, row.subject, ns);
  }
}

// Runs every candidate once per round, interleaved, and returns the medians.
template <size_t N, typename Candidate>
std::vector<double> Interleaved(int rounds, const Candidate (&candidates)[N]) {
  std::vector<std::vector<double>> samples(N);
  for (int round = 0; round < rounds; ++round) {
    for (size_t c = 0; c < N; ++c) samples[c].push_back(candidates[c]());
  }
  std::vector<double> medians;
  for (auto &s : samples) medians.push_back(Median(s));
  return medians;
}

using Measure = double (*)();

CRITICAL_SECTION Section;
SRWLOCK Srw = SRWLOCK_INIT;
QelSyncElement LocalElement = nullptr;
QelSyncElement NamedElement = nullptr;
HANDLE NamedMutex = nullptr;

constexpr int kLocalIterations = 2000000;
constexpr int kKernelIterations = 20000;

void Uncontended() {
  const char *const kPair = "uncontended pair, local";
  const char *const kCheck = "handle check";
  const Measure local[] = {
      [] {
        return NsPerCall(kLocalIterations, [] {
          EnterCriticalSection(&Section);
          LeaveCriticalSection(&Section);
        });
      },
      [] {
        return NsPerCall(kLocalIterations, [] {
          AcquireSRWLockExclusive(&Srw);
          ReleaseSRWLockExclusive(&Srw);
        });
      },
      [] {
        return NsPerCall(kLocalIterations, [] {
          AcquireSRWLockShared(&Srw);
          ReleaseSRWLockShared(&Srw);
        });
      },
      [] {
        return NsPerCall(kLocalIterations, [] {
          QAdquireSyncLite(LocalElement);
          QReleaseSyncLite(LocalElement);
        });
      },
      [] {
        return NsPerCall(kLocalIterations, [] {
          QAdquireSyncExclusive(LocalElement);
          QReleaseSyncLite(LocalElement);
        });
      },
      [] {
        return NsPerCall(kLocalIterations, [] { Sink = Sink + qel::IsLiveSyncElement(LocalElement); });
      },
      [] {
        return NsPerCall(kLocalIterations / 100,
                         [] { Sink = Sink + qel::IsWritableMemory(LocalElement, 32); });
      },
  };
  const std::vector<double> ns = Interleaved(7, local);
  const double cs = ns[0];
  PrintRows("1. uncontended, one thread (ratios against the CRITICAL_SECTION enter + leave pair)", "ns",
            {
                {"CRITICAL_SECTION enter + leave", ns[0], 1.0, 0, kPair, "CRITICAL_SECTION"},
                {"SRWLOCK exclusive acquire + release", ns[1], ns[1] / cs, 0, kPair,
                 "SRWLOCK exclusive"},
                {"SRWLOCK shared acquire + release", ns[2], ns[2] / cs, 0, kPair, "SRWLOCK shared"},
                {"local element, QAdquireSyncLite + release", ns[3], ns[3] / cs, ns[3] / 2 / cs,
                 kPair, "local element, shared"},
                {"local element, QAdquireSyncExclusive + release", ns[4], ns[4] / cs, ns[4] / 2 / cs,
                 kPair, "local element, exclusive"},
                {"  handle check alone: live-element index", ns[5], ns[5] / cs, 0, kCheck,
                 "live-element index"},
                {"  (a page-query probe of the record instead)", ns[6], ns[6] / cs, 0, kCheck,
                 "page-query probe"},
            },
            1);
}

void CrossProcess() {
  const char *const kPair = "uncontended pair, named";
  const Measure kernel[] = {
      [] {
        return NsPerCall(kKernelIterations, [] {
          WaitForSingleObject(NamedMutex, INFINITE);
          ReleaseMutex(NamedMutex);
        });
      },
      [] {
        return NsPerCall(kKernelIterations, [] {
          QAdquireSyncLite(NamedElement);
          QReleaseSyncLite(NamedElement);
        });
      },
      [] {
        return NsPerCall(kKernelIterations, [] {
          QAdquireSyncExclusive(NamedElement);
          QReleaseSyncLite(NamedElement);
        });
      },
  };
  const std::vector<double> ns = Interleaved(7, kernel);
  const double mutex = ns[0];
  PrintRows(
      "2. uncontended named element (ratios against the named-mutex wait + release pair)", "us",
      {
          {"named mutex wait + release", ns[0] / 1000, 1.0, 0, kPair, "named mutex"},
          {"named element, QAdquireSyncLite + release", ns[1] / 1000, ns[1] / mutex, ns[1] / 2 / mutex,
           kPair, "named element, shared"},
          {"named element, QAdquireSyncExclusive + release", ns[2] / 1000, ns[2] / mutex,
           ns[2] / 2 / mutex, kPair, "named element, exclusive"},
      },
      1000);
}

// ---- four threads, 90 % shared

constexpr int kThreads = 4;
constexpr int kOpsPerThread = 300000;
volatile LONG Shared = 0;

template <typename Lock>
struct Contended {
  HANDLE go;
  static DWORD WINAPI Main(void *self) {
    auto *run = static_cast<Contended *>(self);
    WaitForSingleObject(run->go, INFINITE);
    uint32_t random = GetCurrentThreadId();
    uint32_t sum = 0;
    for (int i = 0; i < kOpsPerThread; ++i) {
      random = random * 1664525u + 1013904223u;
      if ((random >> 16) % 10 == 0) {
        Lock::Exclusive();
        Shared = Shared + 1;
        Lock::ReleaseExclusive();
      } else {
        Lock::Shared();
        sum += static_cast<uint32_t>(Shared);
        Lock::ReleaseShared();
      }
    }
    Sink = Sink + sum;
    return 0;
  }
  // Operations per microsecond, all threads together.
  static double Throughput() {
    Contended run{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE threads[kThreads];
    for (HANDLE &thread : threads) thread = CreateThread(nullptr, 0, &Main, &run, 0, nullptr);
    const double start = qelbench::NowNs();
    SetEvent(run.go);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    const double elapsed = qelbench::NowNs() - start;
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(run.go);
    return kThreads * kOpsPerThread / (elapsed / 1000);
  }
};

struct SrwLock {
  static void Exclusive() { AcquireSRWLockExclusive(&Srw); }
  static void ReleaseExclusive() { ReleaseSRWLockExclusive(&Srw); }
  static void Shared() { AcquireSRWLockShared(&Srw); }
  static void ReleaseShared() { ReleaseSRWLockShared(&Srw); }
};
struct SectionLock {
  static void Exclusive() { EnterCriticalSection(&Section); }
  static void ReleaseExclusive() { LeaveCriticalSection(&Section); }
  static void Shared() { EnterCriticalSection(&Section); }
  static void ReleaseShared() { LeaveCriticalSection(&Section); }
};
struct LocalElementLock {
  static void Exclusive() { QAdquireSyncExclusive(LocalElement); }
  static void ReleaseExclusive() { QReleaseSyncLite(LocalElement); }
  static void Shared() { QAdquireSyncLite(LocalElement); }
  static void ReleaseShared() { QReleaseSyncLite(LocalElement); }
};

void FourThreads() {
  const char *const kRun = "4 threads, 90 % shared (wall time per op)";
  const Measure runs[] = {&Contended<SrwLock>::Throughput, &Contended<SectionLock>::Throughput,
                          &Contended<LocalElementLock>::Throughput};
  const std::vector<double> ops = Interleaved(9, runs);
  PrintRows("3. four threads, 90 % shared (ratio: throughput against SRWLOCK)", "ops/us",
            {
                {"SRWLOCK", ops[0], 1.0, 0, kRun, "SRWLOCK"},
                {"CRITICAL_SECTION (every hold exclusive)", ops[1], ops[1] / ops[0], 0, kRun,
                 "CRITICAL_SECTION"},
                {"local element", ops[2], ops[2] / ops[0], 0, kRun, "local element"},
            },
            0);
}

}  // namespace

int main(int argc, char **argv) {
  if (!Csv.Parse(&argc, argv)) return 2;
  if (argc > 1) {
    std::fprintf(stderr, "arguments: --csv or --csv-file PATH only\n");
    return 2;
  }
  // Linked with the static library: run the attach work the DLL's entry point would run.
  qel::LibraryAttach();
  InitializeCriticalSection(&Section);
  const std::wstring name = L"qelbench_sync_" + std::to_wstring(GetCurrentProcessId());
  NamedMutex = CreateMutexW(nullptr, FALSE, (name + L"_mutex").c_str());
  if (TCreateSyncElement(&LocalElement, nullptr, nullptr, 0) != 1 ||
      TCreateSyncElement(&NamedElement, name.c_str(), nullptr, 0) != 1 || NamedMutex == nullptr) {
    std::fprintf(stderr, "cannot create the elements\n");
    return 1;
  }
  Uncontended();
  CrossProcess();
  FourThreads();
  QDestroySyncElement(&LocalElement);
  QDestroySyncElement(&NamedElement);
  CloseHandle(NamedMutex);
  DeleteCriticalSection(&Section);
  qel::LibraryDetach();
  return 0;
}
