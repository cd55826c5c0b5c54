// The benchmarks' machine-readable output, beside their human tables. Every benchmark takes:
//   --csv            CSV lines on standard output instead of the table
//   --csv-file PATH  the table on standard output as usual, and the CSV lines written to PATH
// One line per figure: family,operation,size,subject,ns_per_op (a header line first; size empty
// where the benchmark has no size dimension; a field holding a comma or a quote is quoted).
// scripts/bench.sh reads them to draw its charts, so the chart and the table come from one run.
#pragma once

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qelbench {

class CsvOutput {
 public:
  // Takes the options above out of argv (argc updated), so the benchmark reads only its own
  // arguments. False, with a message, for an option it cannot honour.
  bool Parse(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
      if (std::strcmp(argv[i], "--csv") == 0) {
        if (!OpenOnStandardOutput()) return false;
      } else if (std::strcmp(argv[i], "--csv-file") == 0) {
        if (i + 1 >= *argc) {
          std::fprintf(stderr, "--csv-file needs a path\n");
          return false;
        }
        if (!OpenFile(argv[++i])) return false;
      } else if (argv[i][0] == '-') {
        std::fprintf(stderr, "unknown option %s (known: --csv, --csv-file PATH)\n", argv[i]);
        return false;
      } else {
        argv[kept++] = argv[i];
      }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
  }

  ~CsvOutput() {
    if (out_ != nullptr) std::fclose(out_);
  }

  // One figure; size 0 means the benchmark has no size dimension.
  void Row(const char *family, const char *operation, uint64_t size, const char *subject,
           double ns_per_op) {
    if (out_ == nullptr) return;
    const std::string size_text = size == 0 ? std::string() : std::to_string(size);
    std::fprintf(out_, "%s,%s,%s,%s,%.3f\n", Field(family).c_str(), Field(operation).c_str(),
                 size_text.c_str(), Field(subject).c_str(), ns_per_op);
    std::fflush(out_);
  }
  void Row(const char *family, const char *operation, const char *subject, double ns_per_op) {
    Row(family, operation, 0, subject, ns_per_op);
  }

 private:
  static std::string Field(const char *text) {
    const std::string value(text);
    if (value.find_first_of(",\"\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  }

  bool Start(std::FILE *out) {
    if (out == nullptr) return false;
    if (out_ != nullptr) std::fclose(out_);
    out_ = out;
    std::fprintf(out_, "family,operation,size,subject,ns_per_op\n");
    return true;
  }

  // The CSV takes over the standard output's descriptor; the table's printf calls go to NUL.
  bool OpenOnStandardOutput() {
    std::fflush(stdout);
    const int duplicate = _dup(_fileno(stdout));
    if (duplicate < 0 || !Start(_fdopen(duplicate, "w"))) {
      std::fprintf(stderr, "--csv: the standard output cannot be duplicated\n");
      return false;
    }
    if (std::freopen("NUL", "w", stdout) == nullptr) {
      std::fprintf(stderr, "--csv: the table cannot be switched off\n");
      return false;
    }
    return true;
  }

  bool OpenFile(const char *path) {
    if (!Start(std::fopen(path, "w"))) {
      std::fprintf(stderr, "--csv-file: %s cannot be written\n", path);
      return false;
    }
    return true;
  }

  std::FILE *out_ = nullptr;
};

// The benchmark's own arguments as positive counts (element counts, sizes in bytes), appended to
// counts; false, with a message, for anything else.
template <typename Count>
bool ParseCounts(int argc, char **argv, std::vector<Count> *counts) {
  for (int i = 1; i < argc; ++i) {
    char *end = nullptr;
    const unsigned long value = std::strtoul(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || value == 0) {
      std::fprintf(stderr, "not a positive count: %s\n", argv[i]);
      return false;
    }
    counts->push_back(static_cast<Count>(value));
  }
  return true;
}

}  // namespace qelbench
