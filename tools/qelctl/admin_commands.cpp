// qelctl admin ...: a shared memory administration run inside qelctl (its tables live in the
// process that calls QELADM_*, so serving is a role of its own), its blocks as the object directory
// shows them, and a block read the way a client reads it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "commands.h"
#include "common/errors.h"
#include "common/heap_peer.h"
#include "common/sections.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_shmadmin.h"

namespace qelctl {

namespace {

using qeltool::Format;
using qeltool::JsonWriter;
using qeltool::Utf8;

// One line of a serve script, checked before anything runs.
struct ScriptStep {
  std::string text;  // as written, for the report
  std::string verb;
  std::vector<std::wstring> words;  // the arguments after the verb
  size_t line = 0;                  // 0 for a --run command
};

// The counts leave out the verb itself, and the synopsis doubles as the usage message when a count
// is wrong.
struct VerbRule {
  const char *verb;
  size_t minimum, maximum;  // argument counts
  const char *synopsis;
};
constexpr VerbRule kVerbs[] = {
    {"malloc", 2, 2, "malloc NAME SIZE"},
    {"publish", 2, 2, "publish NAME FILE"},
    {"stage", 1, 2, "stage SIZE [FILE]"},
    {"validate", 2, 2, "validate NUMBER NAME"},
    {"invalidate", 1, 1, "invalidate NUMBER"},
    {"free", 1, 1, "free NAME"},
    {"check", 0, 0, "check"},
    {"sleep", 1, 1, "sleep SECONDS"},
};

const VerbRule *FindVerb(const std::string &verb) {
  for (const auto &rule : kVerbs) {
    if (verb == rule.verb) return &rule;
  }
  return nullptr;
}

// Words split at white space only, with no quoting, so a file path containing a space becomes two
// arguments and fails the count check.
std::vector<std::wstring> SplitWords(const std::wstring &line) {
  std::vector<std::wstring> words;
  std::wistringstream stream(line);
  std::wstring word;
  while (stream >> word) words.push_back(word);
  return words;
}

// Every step's arguments are checked here, so a script with a mistake runs nothing.
bool CheckStep(const ScriptStep &step, std::string *error) {
  const VerbRule *rule = FindVerb(step.verb);
  if (rule == nullptr) {
    *error = "unknown command \"" + step.verb + "\"";
    return false;
  }
  if (step.words.size() < rule->minimum || step.words.size() > rule->maximum) {
    *error = std::string("usage: ") + rule->synopsis;
    return false;
  }
  // The parsed values serve only as a test here and are dropped; RunStep parses the words again
  // when the step's turn comes.
  unsigned long long number = 0;
  DWORD ms = 0;
  const std::string verb = step.verb;
  const bool sized = verb == "malloc" || verb == "stage";
  // The argument counts are checked above: only a sized verb has a SIZE word to read.
  if (sized && !ParseNumber(step.words[verb == "malloc" ? 1 : 0], 0, 0xFFFFFFFFull, &number)) {
    *error = "SIZE is a number of bytes below 2^32";
    return false;
  }
  if ((verb == "validate" || verb == "invalidate") &&
      !ParseNumber(step.words[0], 0, 0xFFFFFFFFull, &number)) {
    *error = "NUMBER is a staging number";
    return false;
  }
  if (verb == "sleep" && !ParseSeconds(step.words[0], &ms)) {
    *error = "SECONDS is a number of seconds up to 86400";
    return false;
  }
  // The name is the first argument except for validate, where the staging number comes first.
  const bool named = verb == "malloc" || verb == "publish" || verb == "free" || verb == "validate";
  std::string name;
  if (named && !qeltool::ToAnsi(step.words[verb == "validate" ? 1 : 0], &name)) {
    *error = "NAME has characters the ANSI code page cannot express";
    return false;
  }
  return true;
}

// The conversion result is ignored because CheckStep has already refused names that ToAnsi cannot
// express.
std::string Narrow(const std::wstring &word) {
  std::string narrow;
  qeltool::ToAnsi(word, &narrow);
  return narrow;
}

// Relies on CheckStep having accepted the word. The upper limit of 2^32 - 1 makes the cast
// lossless.
uint32_t NumberOf(const std::wstring &word) {
  unsigned long long number = 0;
  ParseNumber(word, 0, 0xFFFFFFFFull, &number);
  return static_cast<uint32_t>(number);
}

// "QELADM_OK", or the failure with the last error's meaning.
std::string ResultText(int32_t result, DWORD error) {
  const std::string name = qeltool::AdminResultName(result);
  std::string text = name.empty() ? Format("result %ld", static_cast<long>(result))
                                  : Format("%s (%ld)", name.c_str(), static_cast<long>(result));
  if (result != QELADM_OK) text += ", last error " + qeltool::DescribeError(error);
  return text;
}

// Writes data into staging section number, as a client does; false with a message.
bool WriteStaging(uint32_t number, const std::string &data, std::string *error) {
  const std::string name = qeltool::StagingSectionName(number, GetOSVersion());
  qel::UniqueHandle section(QOpenFileMapping(FILE_MAP_WRITE, FALSE, name.c_str()));
  if (!section) {
    *error = CallFailed("opening " + name, GetLastError());
    return false;
  }
  // Only the bytes to be written are mapped. data must not be empty, because a length of zero
  // would ask for the whole section; RunStep skips the call in that case.
  qel::UniqueView view(QMapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, data.size()));
  if (!view) {
    *error = CallFailed("mapping " + name, GetLastError());
    return false;
  }
  std::memcpy(view.get(), data.data(), data.size());
  return true;
}

// Runs one step; false when the library (or reading a file) reported a failure.
bool RunStep(const ScriptStep &step) {
  const std::string &verb = step.verb;
  const auto &words = step.words;
  std::string detail, error, data;
  int32_t result = QELADM_OK;
  DWORD last = ERROR_SUCCESS;
  if (verb == "malloc") {
    result = QELADM_MallocSHM(NumberOf(words[1]), Narrow(words[0]).c_str());
    // Saved straight after the library call, before building or printing the report can change the
    // thread's last error. The other verbs do the same.
    last = GetLastError();
  } else if (verb == "free") {
    result = QELADM_FreeSHM(Narrow(words[0]).c_str());
    last = GetLastError();
  } else if (verb == "check") {
    // No result is taken from this call, so result stays QELADM_OK and the step counts as
    // successful.
    QELADM_CheckList();
    detail = "done";
  } else if (verb == "sleep") {
    DWORD ms = 0;
    ParseSeconds(words[0], &ms);
    // A stop during the sleep does not make the step fail; it only changes the text reported.
    detail = Stop::Wait(ms) ? "ended by a stop" : "done";
  } else if (verb == "invalidate") {
    result = QELADM_InvalidateSHM(NumberOf(words[0]));
    last = GetLastError();
  } else if (verb == "validate") {
    result = QELADM_ValidateSHM(NumberOf(words[0]), Narrow(words[1]).c_str());
    last = GetLastError();
  } else {  // stage and publish: a staging section, filled as a client fills it
    const bool publish = verb == "publish";
    // publish has its file as second argument, while stage may have none. With a null pointer data
    // stays empty and the section is created but not filled.
    const std::wstring *file = publish ? &words[1] : words.size() == 2 ? &words[1] : nullptr;
    if (file != nullptr && !ReadInput(*file, &data, &error)) {
      Err("qelctl admin serve: " + step.text + ": " + error + "\n");
      Out(step.text + ": not run (" + error + ")\n");
      return false;
    }
    const uint32_t size = publish ? static_cast<uint32_t>(data.size()) : NumberOf(words[0]);
    // This also catches a published file too long for 32 bits: a length of 2^32 + 5 is cut to a
    // size of 5 above, and the data is then larger than the size.
    if (data.size() > size) {
      error =
          Format("%s has %u bytes, more than the %lu of the staging section", Utf8(*file).c_str(),
                 static_cast<unsigned>(data.size()), static_cast<unsigned long>(size));
      Err("qelctl admin serve: " + step.text + ": " + error + "\n");
      Out(step.text + ": not run (" + error + ")\n");
      return false;
    }
    uint32_t number = 0;
    result = QELADM_CreateSHM(size, &number);
    last = GetLastError();
    if (result == QELADM_OK) {
      detail = Format("staging number %lu", static_cast<unsigned long>(number));
      // From here on a staging number exists, so the failure paths below hand it to
      // QELADM_InvalidateSHM instead of leaving it behind. Empty data skips the write, as there is
      // nothing to map.
      if (!data.empty() && !WriteStaging(number, data, &error)) {
        Err("qelctl admin serve: " + step.text + ": " + error + "\n");
        Out(step.text + ": " + detail + ", not filled (" + error + ")\n");
        QELADM_InvalidateSHM(number);
        return false;
      }
      // Validation comes after the copy, so the block name is requested only once the file's bytes
      // are in the section. For stage the number is just reported, for a later validate or
      // invalidate step.
      if (publish) {
        result = QELADM_ValidateSHM(number, Narrow(words[0]).c_str());
        last = GetLastError();
        // last was saved before this call and its result is not kept, so the report still tells
        // why the validation failed.
        if (result != QELADM_OK) QELADM_InvalidateSHM(number);
      }
    }
  }
  const bool ok = result == QELADM_OK;
  std::string report = detail;
  // check and sleep have no result code to show, so their report is the detail alone.
  if (verb != "check" && verb != "sleep") {
    report = ResultText(result, last) + (detail.empty() ? "" : ", " + detail);
  }
  Out(step.text + ": " + report + "\n");
  // A failure goes to both streams: the output keeps a line for the step, and the error stream
  // shows it on its own.
  if (!ok) Err("qelctl admin serve: " + step.text + ": " + report + "\n");
  return ok;
}

// The steps of the command line (--run) and of the script (--script FILE or -), in that order.
bool CollectSteps(const Context &context, std::vector<ScriptStep> *steps, int *exit_code) {
  // Each command is paired with its script line number, or 0 when it came from --run; the number
  // picks the wording of the error message below.
  std::vector<std::pair<std::wstring, size_t>> lines;
  for (const auto &command : context.args.Values("--run")) lines.emplace_back(command, 0);
  if (const std::wstring *script = context.args.Value("--script")) {
    std::string data, error;
    if (!ReadInput(*script, &data, &error)) {
      *exit_code = Failure(context, error);
      return false;
    }
    std::wstring text = qeltool::WideFromUtf8(data);
    size_t number = 0, start = 0;
    // The loop ends because the last line sets start to the text size plus one. For "a\nb" the
    // starts are 0, 2 and then 4, past the size of 3. A final newline yields one more empty line,
    // which is dropped below.
    while (start <= text.size()) {
      size_t end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      std::wstring line = text.substr(start, end - start);
      ++number;
      start = end + 1;
      // A # starts a comment anywhere in a script line, even inside a word, so a name or path
      // containing one cannot be written in a script. --run commands are not cut this way.
      const size_t hash = line.find(L'#');
      if (hash != std::wstring::npos) line.resize(hash);
      lines.emplace_back(line, number);
    }
  }
  for (const auto &[line, number] : lines) {
    std::vector<std::wstring> words = SplitWords(line);
    // Blank and comment-only lines are dropped only after numbering, so error messages give the
    // line as counted in the file.
    if (words.empty()) continue;
    ScriptStep step;
    step.line = number;
    step.verb = Utf8(words[0]);
    step.words.assign(words.begin() + 1, words.end());
    for (const auto &word : words) step.text += (step.text.empty() ? "" : " ") + Utf8(word);
    std::string error;
    // The first bad step ends the collection. Earlier steps may already be in *steps, but the
    // caller returns on false before running them.
    if (!CheckStep(step, &error)) {
      const std::string where = number == 0
                                    ? "--run \"" + step.text + "\""
                                    : Format("script line %u", static_cast<unsigned>(number));
      *exit_code = UsageError(context, where + ": " + error);
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

}  // namespace

// Works in a fixed order: check options and steps, initialize the administration, run the steps,
// keep serving until a stop or the deadline, finalize. Nothing returns between a successful
// QELADM_Initialize and QELADM_Finalize, and an early return added there would skip the latter.
int RunAdminServe(Context &context) {
  if (!context.args.positional.empty()) {
    return UsageError(context, "serve takes its commands through --run and --script");
  }
  int exit_code = kExitOk;
  DWORD for_ms = 0;
  bool has_for = false;
  unsigned long long check_ms = 0;
  const std::wstring *check_text = context.args.Value("--check-every");
  if (check_text != nullptr && !ParseNumber(*check_text, 100, 3600000, &check_ms)) {
    return UsageError(context, "--check-every takes milliseconds from 100 to 3600000");
  }
  std::vector<ScriptStep> steps;
  // The checks short-circuit, so the first that fails leaves its exit code. The stop handling is
  // installed before the administration starts, so that a stop can end the serving loop and still
  // reach the finalization.
  if (!ForOption(context, &for_ms, &has_for, &exit_code) ||
      !CollectSteps(context, &steps, &exit_code) || !InstallStop(context, &exit_code)) {
    return exit_code;
  }
  const int32_t initialized = QELADM_Initialize();
  if (initialized != QELADM_OK) {
    return Failure(context, "QELADM_Initialize: " + ResultText(initialized, GetLastError()));
  }
  bool all_ok = true;
  for (const auto &step : steps) {
    if (Stop::Requested()) break;
    // RunStep stands on the left so that it runs even after a failure; with the operands swapped,
    // one failed step would skip the rest. A stop, by contrast, leaves the remaining steps out
    // without counting them as failed.
    all_ok = RunStep(step) && all_ok;
  }
  Out(has_for ? Format("serving for %s s (Ctrl+C ends it sooner)\n",
                       Utf8(*context.args.Value("--for")).c_str())
              : std::string("serving until Ctrl+C\n"));
  // Counted from here, so the time taken by the steps is not part of --for. Without --for the
  // value is not used.
  const ULONGLONG deadline = GetTickCount64() + for_ms;
  for (;;) {
    // The wait is the shorter of the check interval and the time left, or endless when neither is
    // set. With checks every 1000 ms and 300 ms left it waits 300, checks once more, and the next
    // pass ends the loop.
    DWORD wait = check_ms != 0 ? static_cast<DWORD>(check_ms) : INFINITE;
    if (has_for) {
      const ULONGLONG now = GetTickCount64();
      // Leaving here also keeps the subtraction below from wrapping around, since both values are
      // unsigned.
      if (now >= deadline) break;
      if (wait == INFINITE || deadline - now < wait) wait = static_cast<DWORD>(deadline - now);
    }
    if (Stop::Wait(wait)) break;
    if (check_ms != 0) QELADM_CheckList();
  }
  QELADM_Finalize();
  Out("administration finalized\n");
  // A failed step does not end the serving; it shows only in the exit code.
  return all_ok ? kExitOk : kExitFailure;
}

int RunAdminList(Context &context) {
  if (!context.args.positional.empty()) return UsageError(context, "list takes no arguments");
  std::vector<NamespaceListing> listings;
  std::vector<ControlSection> sections;
  int exit_code = kExitOk;
  if (!ListControlSections(context, &listings, &sections, &exit_code)) return exit_code;
  const bool json_output = context.args.Has("--json");
  JsonWriter json;
  // JSON and table are built in the same pass, and --json only decides which one is printed.
  json.BeginObject().Key("blocks").BeginArray();
  qeltool::TextTable table({"NAMESPACE", "NAME", "ID", "SIZE"}, {false, false, true, true});
  for (const auto &section : sections) {
    if (section.kind != ControlKind::kBlock) continue;
    BlockControl control{};
    DWORD error = 0;
    const std::wstring openable = OpenableName(section.space, section.stem + L"_CTRL");
    // A control section that cannot be read, for instance because its last handle was closed after
    // the listing, is left out without a message.
    if (!qeltool::ReadSectionBytes(openable, &control, sizeof control, &error)) continue;
    table.Add({NamespaceName(section.space), Utf8(section.stem), std::to_string(control.version_id),
               std::to_string(control.size)});
    json.BeginObject()
        .Field("namespace", NamespaceName(section.space))
        .Field("name", Utf8(section.stem))
        .Field("version_id", control.version_id)
        .Field("size", control.size)
        .Field("evidence", section.evidence)
        .EndObject();
  }
  json.EndArray().EndObject();
  // With --json an empty result is still a valid document, {"blocks":[]}, rather than the sentence
  // for people.
  Out(json_output     ? json.text() + "\n"
      : table.empty() ? "no administration blocks\n"
                      : table.Render());
  // Passed on as ListControlSections left it, not reset to success here.
  return exit_code;
}

// Follows the client's path: the control section gives the current id and size, the id gives the
// name of the version section, and that section holds the bytes. Messages come before any output,
// so stdout carries nothing but the block's content.
int RunAdminCat(Context &context) {
  const auto &positional = context.args.positional;
  if (positional.size() != 1) {
    return UsageError(context,
                      positional.empty() ? "missing the block's name" : "too many arguments");
  }
  std::string name;
  // The length limit applies to the ANSI form, in bytes. Backslashes are refused so that --global
  // alone decides the namespace.
  if (!qeltool::ToAnsi(positional[0], &name) || name.empty() ||
      name.find('\\') != std::string::npos || name.size() > QELADM_MAX_BLOCK_NAME) {
    return UsageError(context,
                      "a block name has 1 to 99 bytes without a backslash (--global for "
                      "the global namespace)");
  }
  const std::string prefix = context.args.Has("--global") ? "Global\\" : "";
  const std::string control_name = qeltool::BlockControlName(prefix + name);
  qel::UniqueHandle control_section(QOpenFileMapping(FILE_MAP_READ, FALSE, control_name.c_str()));
  if (!control_section) {
    return Failure(context,
                   CallFailed("opening the control section " + control_name, GetLastError()) +
                       (GetLastError() == ERROR_FILE_NOT_FOUND ? " [no such block]" : ""));
  }
  // A length of zero maps the whole section.
  qel::UniqueView control_view(QMapViewOfFile(control_section.get(), FILE_MAP_READ, 0, 0, 0));
  if (!control_view) return Failure(context, CallFailed("mapping " + control_name, GetLastError()));
  // The administration writes the size before the id: read the id first, then its size.
  const volatile auto *control = control_view.as<const volatile BlockControl>();
  // The volatile pointer keeps the compiler from swapping or merging the two reads. Given that
  // write order, reading an id of 4 means the size belonging to version 4 has already been stored.
  const uint32_t id = control->version_id;
  const uint32_t size = control->size;
  if (id == 0 || size == 0) return Failure(context, "block " + name + " has no version yet");
  // The first version carries the name as passed, later ones the block name proper.
  std::string version_name = qeltool::BlockVersionName(prefix + name, id);
  qel::UniqueHandle version(QOpenFileMapping(FILE_MAP_READ, FALSE, version_name.c_str()));
  // Only a --global name has a second form to try: without the prefix both names would be the
  // same. If this also fails, the message names the form tried last.
  if (!version && !prefix.empty()) {
    version_name = qeltool::BlockVersionName(name, id);
    version.reset(QOpenFileMapping(FILE_MAP_READ, FALSE, version_name.c_str()));
  }
  if (!version)
    return Failure(context,
                   CallFailed("opening the version section " + version_name, GetLastError()));
  qel::UniqueView view(QMapViewOfFile(version.get(), FILE_MAP_READ, 0, 0, 0));
  MEMORY_BASIC_INFORMATION info{};
  if (!view || VirtualQuery(view.get(), &info, sizeof info) == 0) {
    return Failure(context, CallFailed("mapping " + version_name, GetLastError()));
  }
  // Keeps the fwrite below inside mapped memory. RegionSize comes in whole pages, so with 4 KiB
  // pages a size of 5000 passes against a region of 8192 and fails against one of 4096.
  if (info.RegionSize < size) {
    return Failure(context,
                   Format("the version section %s is smaller than the %lu bytes its control "
                          "section says",
                          version_name.c_str(), static_cast<unsigned long>(size)));
  }
  // In text mode the C runtime would write each 0x0A byte as 0x0D 0x0A and so change binary
  // content.
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(view.get(), 1, size, stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace qelctl
