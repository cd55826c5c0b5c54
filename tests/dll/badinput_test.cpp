// Bad input over every export of qelalloc.dll, called through its import library.
//
// One test per export of qelalloc.def (the list is made from the .def when the program is built):
// an export without a row fails. Each export's cases run in a child process, which writes a line
// before and after each case to a progress file; when a child dies, the parent names the case it
// died in and starts a new child after it, so one run reports every crashing case of an export.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "badinput.h"
#include "support/child_process.h"
#include "support/text.h"

namespace {

using qelbad::Case;
using qelbad::CaseScope;
using qelbad::Err;
using qelbad::Family;
using qelbad::Outcome;
using qelbad::ResultType;
using qelbad::Row;
using qelbad::Word;
using qelbad::World;

// The export names of qelalloc.def, in its order.
const char *const kDefExports[] = {
#include "badinput_exports.inc"
};

constexpr DWORD kSentinelError = 0x2A2A2A2A;
constexpr DWORD kChildTimeoutMs = 120000;

std::string Hex(uint64_t w) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(w));
  return text;
}

// ---- the child

// Lines written straight to the file, so that they survive the process dying right after.
class Progress {
 public:
  explicit Progress(const std::wstring &path)
      : file_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                          nullptr)) {}
  ~Progress() { CloseHandle(file_); }
  void Line(const std::string &text) const {
    std::string line = text;
    for (char &c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    DWORD written = 0;
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  HANDLE file_;
};

const Progress *g_progress = nullptr;
volatile LONG g_expect_break = 0;
volatile LONG g_breaks = 0;

// Breakpoints of the break exports are expected and stepped over; any other exception is noted with
// the module it happened in before the process goes down.
LONG CALLBACK NoteException(EXCEPTION_POINTERS *info) {
  const EXCEPTION_RECORD *record = info->ExceptionRecord;
  if (record->ExceptionCode == EXCEPTION_BREAKPOINT && g_expect_break != 0) {
    InterlockedIncrement(&g_breaks);
    if (*reinterpret_cast<const uint8_t *>(info->ContextRecord->Eip) == 0xCC) ++info->ContextRecord->Eip;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (g_progress != nullptr && (record->ExceptionCode & 0xF0000000u) == 0xC0000000u) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = L"?";
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(record->ExceptionAddress), &module);
    if (module != nullptr) GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring name = path;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    std::string text =
        "exception " + Hex(record->ExceptionCode) + " in " + qeltest::Narrow(name) + "+" +
        Hex(reinterpret_cast<uintptr_t>(record->ExceptionAddress) - reinterpret_cast<uintptr_t>(module));
    if (record->NumberParameters >= 2) {
      text += record->ExceptionInformation[0] == 0 ? " reading " : " writing ";
      text += Hex(record->ExceptionInformation[1]);
    }
    g_progress->Line(text);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

bool LibraryRefused(const Case &c) {
  return c.err == Err::kParameter || c.err == Err::kName || c.err == Err::kHandle ||
         c.err == Err::kNotFound || c.err == Err::kTooLong;
}

std::string CheckError(const Row &row, const Case &c, DWORD error, int runtime_errno) {
  if (row.family == Family::kErrno) {
    if (LibraryRefused(c))
      return runtime_errno == EINVAL ? "" : "errno " + std::to_string(runtime_errno) + ", not EINVAL";
    return runtime_errno != 0 ? "" : "errno not set";
  }
  if (row.family != Family::kWin32) return "";
  DWORD expected = 0;
  switch (c.err) {
    case Err::kUnchecked: return "";
    case Err::kSystem:
      return error != kSentinelError && error != ERROR_SUCCESS ? "" : "no last error set";
    case Err::kParameter: expected = ERROR_INVALID_PARAMETER; break;
    case Err::kName: expected = ERROR_INVALID_NAME; break;
    case Err::kHandle: expected = ERROR_INVALID_HANDLE; break;
    case Err::kNotFound: expected = ERROR_NOT_FOUND; break;
    case Err::kTooLong: expected = ERROR_FILENAME_EXCED_RANGE; break;
  }
  if (error == expected) return "";
  return "last error " + std::to_string(error) + ", expected " + std::to_string(expected);
}

// Runs one case; returns what went wrong.
std::vector<std::string> RunCase(const Row &row, const Case &c, World &world) {
  std::vector<std::string> problems;
  Word args[qelbad::kMaxParams + 3] = {};
  {
    CaseScope scope;
    const int count = static_cast<int>(row.params.size());
    for (int i = 0; i < count; ++i) {
      if (i != c.param) args[i] = world.ValidArgument(row, args, i, scope);
    }
    // Made last, right before the call: a closed handle's value must not be taken again meanwhile.
    if (c.param >= 0) args[c.param] = world.BadArgument(row, c, args, scope);

    const LONG breaks_before = g_breaks;
    g_expect_break = row.result.type == ResultType::kBreaks ? 1 : 0;
    errno = 0;
    SetLastError(kSentinelError);
    const Word result = row.invoke(args);
    const DWORD error = GetLastError();
    const int runtime_errno = errno;
    g_expect_break = 0;

    const uint32_t low = static_cast<uint32_t>(result);
    uint32_t failure = row.result.value;
    if (c.param >= 0) {
      const qelbad::Param &p = row.params[c.param];
      if ((p.overridden & qelbad::Bit(c.id)) != 0) failure = p.failure;
    }
    bool refused = false;
    switch (row.result.type) {
      case ResultType::kFailure: refused = low == failure; break;
      case ResultType::kVoid: refused = c.outcome == Outcome::kFails; break;
      case ResultType::kConstant:
        if (low != row.result.value)
          problems.push_back("returned " + Hex(low) + ", always " + Hex(row.result.value));
        break;
      case ResultType::kBreaks:
        if (g_breaks != breaks_before + 1) problems.push_back("raised no breakpoint");
        break;
      case ResultType::kNone: break;
    }
    if (row.result.type == ResultType::kFailure) {
      if (c.outcome == Outcome::kFails && !refused) {
        problems.push_back("returned " + Hex(result) + " instead of the failure value " + Hex(failure));
      } else if (c.outcome == Outcome::kSucceeds && refused) {
        problems.push_back("failed (" + Hex(result) + ", last error " + std::to_string(error) +
                           ") on valid input");
      }
    }
    // A case that may be valid is held to no refusal's rules: only no crash and the live objects.
    if (refused && c.outcome == Outcome::kFails) {
      const std::string error_problem = CheckError(row, c, error, runtime_errno);
      if (!error_problem.empty()) problems.push_back(error_problem);
      const bool library = row.family != Family::kWin32 || LibraryRefused(c);
      for (const std::string &problem : scope.CheckRefusal(library)) problems.push_back(problem);
    } else if (!refused &&
               (row.result.type == ResultType::kFailure || row.result.type == ResultType::kVoid)) {
      world.ReleaseResult(row, result, args);
      if (row.consumes >= 0) scope.MarkConsumed(row.consumes);
    }
  }
  if (!world.RearmGuard()) problems.push_back("set off the guard page");
  for (const std::string &problem : world.CheckLiveObjects()) problems.push_back("changed a " + problem);
  return problems;
}

// argv: export name, progress file, index of the first case to run, work directory.
QEL_CHILD_ROLE(badinput) {
  if (argc < 4) return 90;
  const std::string name = qeltest::Narrow(argv[0]);
  const Row *row = qelbad::FindRow(name);
  if (row == nullptr) return 91;
  SetCurrentDirectoryW(argv[3]);
  Progress progress(argv[1]);
  g_progress = &progress;
  AddVectoredExceptionHandler(0, &NoteException);
  const size_t first = static_cast<size_t>(_wtoi(argv[2]));
  const std::vector<Case> cases = qelbad::CasesOf(*row);
  World world(*row);
  for (size_t k = first; k < cases.size(); ++k) {
    progress.Line("case " + std::to_string(k));
    for (const std::string &problem : RunCase(*row, cases[k], world)) {
      progress.Line("fail " + std::to_string(k) + " " + problem);
    }
    progress.Line("done " + std::to_string(k));
  }
  progress.Line("end");
  g_progress = nullptr;
  return 0;
}

// ---- the parent

bool RunPendingToo() {
  const char *value = std::getenv("QEL_BADINPUT_PENDING");
  return value != nullptr && std::string(value) == "run";
}

// The child's work directory holds whatever names the file cases made; the shell removes it whole.
void RemoveTree(const std::wstring &directory) {
  std::wstring from = directory;
  from.push_back(L'\0');  // a list of names, ended by an empty one
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  SHFileOperationW(&operation);
}

struct ChildReport {
  bool ended = false;      // the child reached the end of its cases
  long last_started = -1;  // the case it was in when it stopped
  std::vector<std::string> failures;
  std::string last_exception;  // the last exception noted in that case
};

ChildReport ReadProgress(const std::wstring &path) {
  ChildReport report;
  std::ifstream in(qeltest::Narrow(path));
  std::string line;
  long started = -1;
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) == 0) {
      started = std::stol(line.substr(5));
      report.last_exception.clear();
    } else if (line.rfind("done ", 0) == 0) {
      started = -1;
    } else if (line == "end") {
      report.ended = true;
    } else if (line.rfind("exception ", 0) == 0) {
      report.last_exception = line;  // first-chance: the system may have handled earlier ones itself
    } else {
      report.failures.push_back(line);
    }
  }
  report.last_started = started;
  return report;
}

class BadInput : public testing::TestWithParam<const char *> {};

// Tests that the export survives every bad argument that applies to its parameters, answers its
// family's failure value and last error, and leaves every live object as it was.
TEST_P(BadInput, Export) {
  const std::string name = GetParam();
  const Row *row = qelbad::FindRow(name);
  ASSERT_NE(row, nullptr) << "qelalloc.def exports " << name
                          << " but the bad-input table has no row for it";
  if (const char *reason = qelbad::PendingReason(name); reason != nullptr && !RunPendingToo()) {
    GTEST_SKIP() << "pending a fix elsewhere: " << reason;
  }
  const std::vector<Case> cases = qelbad::CasesOf(*row);
  if (row->note != nullptr) std::printf("%s: %s\n", name.c_str(), row->note);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring directory = std::wstring(temp) + qeltest::UniqueName(L"qelbad");
  const std::wstring work = directory + L"\\work";
  const std::wstring progress = directory + L"\\progress.txt";
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));

  size_t first = 0;
  int children = 0;
  while (first < cases.size()) {
    ++children;
    qeltest::ChildProcess child =
        qeltest::SpawnChild(L"badinput", {qeltest::Widen(name), progress, std::to_wstring(first), work});
    ASSERT_TRUE(child.started());
    const long code = child.Wait(kChildTimeoutMs);
    if (code == -1) child.Terminate(0xDEAD);
    ChildReport report = ReadProgress(progress);
    for (const std::string &line : report.failures) {
      if (line.rfind("fail ", 0) == 0) {
        const size_t space = line.find(' ', 5);
        const size_t k = std::stoul(line.substr(5, space - 5));
        ADD_FAILURE() << name << ", " << cases[k].label << ": " << line.substr(space + 1);
      }
    }
    if (code == 0 && report.ended) break;
    const std::string how = code == -1
                                ? "hung (ended after " + std::to_string(kChildTimeoutMs / 1000) + " s)"
                                : "crashed with " + Hex(static_cast<uint32_t>(code));
    std::string where = "before its first case";
    if (report.last_started >= 0) where = "in case " + cases[report.last_started].label;
    const std::string detail = report.last_exception.empty() ? "" : " (" + report.last_exception + ")";
    ADD_FAILURE() << name << " " << how << " " << where << detail;
    if (report.last_started < 0 || static_cast<size_t>(report.last_started) < first) break;
    first = static_cast<size_t>(report.last_started) + 1;
  }
  RemoveTree(directory);
  std::printf("%s: %zu cases in %d child process(es)\n", name.c_str(), cases.size(), children);
}

INSTANTIATE_TEST_SUITE_P(Def, BadInput, testing::ValuesIn(kDefExports),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// Tests that the table holds only exports of the .def, that each row's kinds match the export's
// declaration, and that the pending list names rows of the table.
TEST(BadInputTable, RowsMatchTheDefAndTheDeclarations) {
  for (const Row &row : qelbad::Rows()) {
    bool in_def = false;
    for (const char *name : kDefExports) in_def |= row.name == std::string(name);
    EXPECT_TRUE(in_def) << row.name << " has a row but is not in qelalloc.def";
    if (row.arity < 0) {
      for (const qelbad::Param &p : row.params) EXPECT_EQ(p.kind, qelbad::Kind::kUnread) << row.name;
      continue;
    }
    ASSERT_EQ(static_cast<size_t>(row.arity), row.params.size()) << row.name << ": parameters";
    for (int i = 0; i < row.arity; ++i) {
      const qelbad::Kind kind = row.params[i].kind;
      if (kind == qelbad::Kind::kAny) continue;
      EXPECT_EQ(qelbad::KindIsPointer(kind), row.pointer_params[i])
          << row.name << ", argument " << i + 1 << " (" << qelbad::KindLabel(kind) << ")";
    }
  }
  for (const std::string &name : qelbad::PendingExports()) {
    EXPECT_NE(qelbad::FindRow(name), nullptr) << name << " is pending but has no row";
  }
}

}  // namespace
