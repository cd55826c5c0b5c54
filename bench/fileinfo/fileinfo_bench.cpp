// QGetFileInfo on one existing file against the system's two other ways of reading its times, size
// and attributes in the same run:
//   find:       FindFirstFileW + FindClose (which also reads the directory entry without opening
//               the file);
//   attributes: GetFileAttributesExW.
// Rounds of the three alternate so that drift in the machine's speed touches all of them alike; the
// table gives the median round of each and the ratios to the library's. Arguments: the CSV options
// of bench_output.h.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_clock.h"
#include "../common/bench_output.h"
#include "qel_fileinfo.h"

namespace {

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 400;

volatile DWORD Sink = 0;

// Nanoseconds per call of one round of kCallsPerRound calls; call returns the size it read.
template <typename Call>
double Round(const char *label, Call &&call) {
  bool failed = false;
  const double start = qelbench::NowNs();
  for (int i = 0; i < kCallsPerRound; ++i) {
    DWORD size = 0;
    failed |= !call(&size);
    Sink = Sink + size;
  }
  const double per_call = (qelbench::NowNs() - start) / kCallsPerRound;
  if (failed) std::fprintf(stderr, "%s failed\n", label);
  return per_call;
}

double LibraryRound(const wchar_t *path) {
  return Round("QGetFileInfo", [path](DWORD *size) {
    FileInfoRecord record;
    const bool ok = QGetFileInfo(path, &record, nullptr) == 1;
    *size = ok ? record.size_low : 0;
    return ok;
  });
}

double FindRound(const wchar_t *path) {
  return Round("FindFirstFileW", [path](DWORD *size) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    *size = found.nFileSizeLow;
    return true;
  });
}

double AttributesRound(const wchar_t *path) {
  return Round("GetFileAttributesExW", [path](DWORD *size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool ok = GetFileAttributesExW(path, GetFileExInfoStandard, &data) != FALSE;
    *size = ok ? data.nFileSizeLow : 0;
    return ok;
  });
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Row {
  const char *label;
  std::wstring path;
};

}  // namespace

int main(int argc, char **argv) {
  qelbench::CsvOutput csv;
  if (!csv.Parse(&argc, argv)) return 2;
  if (argc > 1) {
    std::fprintf(stderr, "arguments: --csv or --csv-file PATH only\n");
    return 2;
  }
  wchar_t temp[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp) == 0) return 1;
  const std::wstring file =
      std::wstring(temp) + L"qel_fileinfo_bench_" + std::to_wstring(GetCurrentProcessId()) + L".dat";
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(handle, "benchmark", 9, &written, nullptr);
  CloseHandle(handle);

  const Row rows[] = {{"drive path", file}, {"\\\\?\\ prefixed", L"\\\\?\\" + file}};
  std::printf("QGetFileInfo against FindFirstFileW+FindClose and GetFileAttributesExW, one existing "
              "file, %d rounds of %d calls, median round, ns per call\n",
              kRounds, kCallsPerRound);
  std::printf("%-16s %12s %12s %12s %14s %14s\n", "path", "QGetFileInfo", "find+close", "attributes",
              "lib/find", "lib/attributes");
  for (const Row &row : rows) {
    std::vector<double> library, find, attributes;
    for (int round = 0; round < kRounds; ++round) {
      library.push_back(LibraryRound(row.path.c_str()));
      find.push_back(FindRound(row.path.c_str()));
      attributes.push_back(AttributesRound(row.path.c_str()));
    }
    const double l = Median(library), f = Median(find), a = Median(attributes);
    std::printf("%-16s %12.0f %12.0f %12.0f %13.2fx %13.2fx\n", row.label, l, f, a, l / f, l / a);
    csv.Row("fileinfo", row.label, "QGetFileInfo", l);
    csv.Row("fileinfo", row.label, "FindFirstFileW + FindClose", f);
    csv.Row("fileinfo", row.label, "GetFileAttributesExW", a);
  }
  DeleteFileW(file.c_str());
  return 0;
}
