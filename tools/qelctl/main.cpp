// qelctl: the operators' command-line tool of qelalloc.dll. It looks at the library's shared state
// (shared heaps, administration blocks, the table of cross-process locks) as a peer process sees
// it, and takes part in it through the library's exports (publishing, holding a lock, serving
// blocks).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "commands.h"
#include "common/text.h"
#include "qel_memory.h"

namespace qelctl {

namespace {

// The second member tells whether the option takes a value: false for a plain switch, true where
// the next argument belongs to it. Rules used by several commands are named here; the others stand
// directly in the command's list.
constexpr OptionRule kJson{"--json", false};
constexpr OptionRule kGlobal{"--global", false};
constexpr OptionRule kSession{"--session", false};
constexpr OptionRule kAll{"--all", false};
// One rule for the four commands that hold something, so the option is spelled alike in each.
// RunLock reads its value through ForOption, as milliseconds.
constexpr OptionRule kFor{"--for", true};
constexpr OptionRule kStopEvent{"--stop-event", true};

// Ends the details of heap publish, heap follow, lock and admin serve. The limit of 86400 seconds,
// one day, is stated here as plain text, so it must be kept in step with what ForOption accepts.
constexpr char kHoldingNote[] =
    "The hold ends with Ctrl+C or Ctrl+Break, after --for SECONDS (decimals allowed, up to "
    "86400),\n"
    "or when another program sets the event named by --stop-event NAME (a manual-reset event in\n"
    "the session namespace, made by whichever side comes first).\n";

// Opens the details of heap list and admin list, which find their objects the same way. It ends
// with a line break, so the leading "\n" of the text joined to it makes a blank line. Backslashes
// of object paths are doubled, as in every ordinary literal.
constexpr char kListNote[] =
    "The objects are found through the native object directory query (ntdll's\n"
    "NtQueryDirectoryObject): \\BaseNamedObjects for the global namespace, "
    "\\Sessions\\<n>\\BaseNamedObjects\n"
    "for this session's. Every section named *_CTRL is a control section: 524 bytes for a shared\n"
    "heap, 8 bytes for an administration block. Where the system reports section sizes in whole\n"
    "pages (Wine does), a heap is told by its mutex <name>_MTX beside the section, a block by its\n"
    "current version section <name>_<id>; anything else is \"other\". The directory is read in\n"
    "passes, merged, until two in a row find nothing new (a pass can step over an entry while\n"
    "other processes add or close objects); an object made or closed meanwhile may or may not\n"
    "appear.\n";

// The one description of what qelctl can do: FindCommand searches it, the help texts are made from
// it, and Main parses options by it. An entry holds the command's words, synopsis, summary,
// details, option rules and function, in that order. The words must number one or two, because
// FindCommand splits at the first space and compares two arguments at most. The order here is the
// order in the help.
std::vector<Command> BuildCommands() {
  std::vector<Command> commands;
  // The std::string around kListNote is what makes the + work, since two character arrays cannot
  // be added; the literals after it are joined by the compiler. The option rules tell what is
  // accepted, not which options exclude each other; that part of the synopsis is up to the
  // command's function.
  commands.push_back(Command{
      "heap list",
      "[--global | --session] [--all] [--json]",
      "the live shared heaps of the global and this session's namespace",
      std::string(kListNote) +
          "\nEach control section is read without its heap mutex: a glance that stalls no heap\n"
          "(heap stat takes the mutex).\n"
          "Columns: NAMESPACE, NAME, SLOT (of the published version, - for none), SIZE (its "
          "bytes),\n"
          "HANDLES (open in all processes), BACKING (paging file, or files in the temporary "
          "directory).\n"
          "\n"
          "  --global   only the global namespace\n"
          "  --session  only this session's namespace\n"
          "  --all      every *_CTRL section with its KIND (heap, block, other), SECTION (its size "
          "as\n"
          "             the system reports it) and what TOLD BY the kind\n"
          "  --json     "
          "{\"namespaces\":[...],\"heaps\":[{\"namespace\",\"name\",\"published_slot\",\"size\",\n"
          "             \"open_handles\",\"backing_flag\",\"evidence\",\"problems\"}]}\n"
          "             (--all: "
          "\"control_sections\":[{\"namespace\",\"name\",\"kind\",\"section_bytes\",\n"
          "             \"evidence\"}])\n",
      {kGlobal, kSession, kAll, kJson},
      &RunHeapList});
  // --files has no named rule because no other command takes it. The blank line at the end of the
  // text sets the shared note on holding apart as a paragraph of its own.
  commands.push_back(Command{
      "heap publish",
      "NAME FILE|- [--global] [--files] [--for SECONDS] [--stop-event NAME]",
      "publish a version of a heap from a file or stdin, and hold it",
      std::string(
          "Publishes the bytes of FILE (or of stdin for -) as a new version of the heap NAME\n"
          "(QSHmallocfrombuffer), creating the heap when no process holds it, and keeps the\n"
          "version published until the hold ends; then closes the handle (QSHfree). Other\n"
          "processes that have staged the version keep it.\n"
          "\n"
          "  --global  the heap of the global namespace (Global\\NAME_...)\n"
          "  --files   a heap this creates keeps its versions in files of the temporary directory\n"
          "            (QSHmallocmapfrombuffer)\n"
          "\n") +
          kHoldingNote,
      {kGlobal, {"--files", false}, kFor, kStopEvent},
      &RunHeapPublish});
  // The help promises the bytes unchanged, so nothing may be added to stdout here, neither a
  // heading nor a closing line break. Messages belong on stderr.
  commands.push_back(Command{
      "heap cat",
      "NAME [--global]",
      "write a heap's current version to stdout",
      "Attaches to the heap (QSHattach) and writes the bytes of its published version to stdout,\n"
      "unchanged, then closes the handle.\n"
      "\n"
      "  --global  the heap of the global namespace\n",
      {kGlobal},
      &RunHeapCat});
  // --count and --interval take a value, which the rules mark with true. The default of 200 ms
  // appears here as text alone and has to follow the function if that changes.
  commands.push_back(Command{
      "heap follow",
      "NAME [--global] [--count N] [--interval MS] [--json] [--for SECONDS] [--stop-event NAME]",
      "print each new version of a heap as it appears",
      std::string(
          "Attaches to the heap, prints its current version, then asks every --interval MS (200)\n"
          "whether a newer one is published (QSHhaschanged) and prints each one it switches to\n"
          "(QSHgetbuffer): [n] slot S, N bytes: \"first bytes\". A version published and replaced\n"
          "between two looks is not seen.\n"
          "\n"
          "  --global     the heap of the global namespace\n"
          "  --count N    end after N versions\n"
          "  --json       one object a line: {\"seen\",\"slot\",\"size\",\"preview\"}\n"
          "\n") +
          kHoldingNote,
      {kGlobal, {"--count", true}, {"--interval", true}, kJson, kFor, kStopEvent},
      &RunHeapFollow});
  // The details end with a line break, as in the other entries; CommandHelp counts on it when it
  // adds the blank line before the exit codes. The JSON keys listed here are what scripts rely on,
  // so a renamed field needs a change in this text too.
  commands.push_back(Command{
      "heap stat",
      "NAME [--global] [--json]",
      "a heap's control section: published slot, backing, handles, slots",
      "Reads the heap's control section NAME_CTRL as a peer process does: opened for reading "
      "only,\n"
      "copied while holding the heap mutex NAME_MTX (waiting at most 2 s for it), and checked, as\n"
      "every process of the heap may write it. Shows the published slot, the backing flag, the\n"
      "handles open in all processes, and for each slot in use its views (staged or in use, in "
      "all\n"
      "processes) and size. A content the library never writes is reported and fails the command.\n"
      "\n"
      "  --global  the heap of the global namespace\n"
      "  --json    "
      "{\"name\",\"namespace\",\"control_section\",\"locked\",\"abandoned\",\"published_slot\",\n"
      "            "
      "\"backing_flag\",\"open_handles\",\"slots\":[{\"slot\",\"views\",\"size\",\"published\"}],\n"
      "            \"problems\"}\n",
      {kGlobal, kJson},
      &RunHeapStat});
  // For the parser --shared and --exclusive are two independent switches; that exactly one must be
  // given is checked in RunLock, as are the number of names and their length. The three printed
  // words quoted here are the ones RunLock writes, and a script may wait for "holding" before it
  // goes on.
  commands.push_back(Command{
      "lock",
      "NAME --shared|--exclusive [--global] [--for SECONDS] [--stop-event NAME]",
      "hold a cross-process sync element, shared or exclusive",
      std::string(
          "Creates or opens the named sync element NAME (TCreateSyncElement; 1 to 39 UTF-16 "
          "units,\n"
          "letter case ignored), waits for a shared (QAdquireSyncLite) or exclusive\n"
          "(QAdquireSyncExclusive) hold, keeps it until the hold ends, then releases it. Prints\n"
          "\"requesting\", \"holding\" and \"released\" lines. A request cannot be withdrawn: a "
          "stop\n"
          "while waiting releases the element as soon as it is granted; a second Ctrl+C ends "
          "qelctl\n"
          "at once (exit 1) and leaves the request counted in the shared table.\n"
          "\n"
          "  --global  the element of the global namespace (a table of scope 1)\n"
          "\n") +
          kHoldingNote,
      {{"--shared", false}, {"--exclusive", false}, kGlobal, kFor, kStopEvent},
      &RunLock});
  // The positional names are optional here, unlike for lock: with none, RunLocks passes an empty
  // list on and the whole table is shown. That --global and --session exclude each other is
  // checked in RunLocks. A table that does not exist is reported without failing the command, so
  // exit code 0 does not prove that one was there.
  commands.push_back(Command{
      "locks",
      "[NAME...] [--global | --session] [--table NAME] [--json]",
      "the shared table of sync elements: names, references, state, owner, waiters",
      "Reads the shared table of named sync elements (the mapping rmlocksrscMM, "
      "Global\\rmlocksrscMM\n"
      "in the global namespace) as a peer process does: opened for reading only, copied while\n"
      "holding the table mutex rmlocks (at most 1 s of waiting), every offset, count and name\n"
      "checked, each entry's lock words read while holding its element mutex (at most 250 ms;\n"
      "with NAME arguments only those entries' mutexes are taken). A mutex found abandoned by a\n"
      "holder that died is reported (the wait took that news from the library's processes).\n"
      "Columns: NAME, REFS (handles in all processes), STATE (free, shared xN, exclusive xN for\n"
      "nested holds, hand-off), OWNER (the exclusive holder's thread and process),\n"
      "WAITING-READERS, WAITING-WRITERS, NOTE. With NAME arguments only the entries of those "
      "names\n"
      "are shown (letter case ignored); the header line still counts them all. A content the\n"
      "library never writes is reported and fails the command.\n"
      "\n"
      "  --global      only the global namespace's table\n"
      "  --session     only this session's table\n"
      "  --table NAME  read the table NAME (mutex NAME, mapping NAMErscMM) instead of rmlocks\n"
      "  --json        "
      "{\"tables\":[{\"namespace\",\"mapping\",\"present\",\"locked\",\"scope\",\"capacity\",\n"
      "                "
      "\"count\",\"free_slots\",\"entries\":[{\"name\",\"references\",\"state\",\"state_text\",\n"
      "                "
      "\"owner_thread\",\"owner_process\",\"waiting_readers\",\"waiting_writers\",\n"
      "                \"words_locked\",\"objects_present\"}],\"problems\"}]}\n",
      {kGlobal, kSession, {"--table", true}, kJson},
      &RunLocks});
  // The script commands in this text are not entries of the command table, so FindCommand does not
  // know them: "qelctl malloc" is refused, while "qelctl admin serve --run" followed by a quoted
  // command is the way to reach it. This text is therefore their only description in the help, and
  // a new script command has to be added here by hand.
  commands.push_back(Command{
      "admin serve",
      "[--run COMMAND]... [--script FILE|-] [--check-every MS] [--for SECONDS] [--stop-event NAME]",
      "run a shared memory administration and create blocks",
      std::string(
          "Runs a shared memory administration in this process (QELADM_Initialize), the way the\n"
          "service does, carries out the commands of --run (each one command, in order) and then\n"
          "of the script (FILE, or stdin for -, read to its end first), holds the blocks until "
          "the\n"
          "hold ends, and finalizes the administration (QELADM_Finalize), which drops every block\n"
          "no other process holds. Every command is checked before any runs; each prints its\n"
          "result (QELADM_OK, or the failure code and the last error's meaning).\n"
          "\n"
          "Commands (one a line; # starts a comment):\n"
          "  malloc NAME SIZE      a new zero-filled version of SIZE bytes (QELADM_MallocSHM)\n"
          "  publish NAME FILE     a new version holding FILE's bytes: a staging section is made\n"
          "                        (QELADM_CreateSHM), filled as a client fills it, and validated\n"
          "                        (QELADM_ValidateSHM)\n"
          "  stage SIZE [FILE]     a staging section of SIZE bytes, filled with FILE; prints its "
          "number\n"
          "  validate NUMBER NAME  publish staging section NUMBER as a version of NAME\n"
          "  invalidate NUMBER     drop staging section NUMBER (QELADM_InvalidateSHM)\n"
          "  free NAME             drop the block when no other process holds it (QELADM_FreeSHM)\n"
          "  check                 housekeeping: drop expired staging sections and unheld blocks\n"
          "                        older than 2 s (QELADM_CheckList)\n"
          "  sleep SECONDS         wait (a stop ends the wait and the script)\n"
          "A NAME without a prefix names the session's objects; Global\\NAME the global ones. "
          "Outside\n"
          "session 0 a block's second and later versions carry the name without its prefix.\n"
          "\n"
          "  --run COMMAND     one command (repeatable; quote it)\n"
          "  --script FILE|-   commands from a file or stdin\n"
          "  --check-every MS  run the housekeeping every MS milliseconds while holding (off by\n"
          "                    default: a block no client holds would be dropped after 2 s)\n"
          "\n"
          "Exit code 1 when any command failed (the others still ran), 2 for a command that is\n"
          "malformed (then none runs).\n"
          "\n") +
          kHoldingNote,
      {{"--run", true}, {"--script", true}, {"--check-every", true}, kFor, kStopEvent},
      &RunAdminServe});
  // Takes the same options as heap list and shares its opening note, so a change to kListNote
  // shows in both and must hold for both.
  commands.push_back(
      Command{"admin list",
              "[--global | --session] [--all] [--json]",
              "the administration blocks' control sections, with their version id and size",
              std::string(kListNote) +
                  "\nColumns: NAMESPACE, NAME, ID (of the current version), SIZE (its bytes), as "
                  "the control\n"
                  "section says.\n"
                  "\n"
                  "  --global   only the global namespace\n"
                  "  --session  only this session's namespace\n"
                  "  --all      every *_CTRL section with its kind (as heap list --all)\n"
                  "  --json     "
                  "{\"blocks\":[{\"namespace\",\"name\",\"version_id\",\"size\",\"evidence\"}]}\n",
              {kGlobal, kSession, kAll, kJson},
              &RunAdminList});
  // As with heap cat, stdout carries the content and nothing else. The name is given without the
  // _CTRL ending or a version id, which the command adds itself.
  commands.push_back(
      Command{"admin cat",
              "NAME [--global]",
              "write a block's current version to stdout, as a client reads it",
              "Opens the block's control section NAME_CTRL, reads the current version's id and "
              "size there,\n"
              "and writes that many bytes of the version section NAME_<id> to stdout.\n"
              "\n"
              "  --global  the block of the global namespace (Global\\NAME_CTRL)\n",
              {kGlobal},
              &RunAdminCat});
  // A command of one word, which FindCommand matches against the first argument alone. The promise
  // that each path is tried and that one failure gives exit code 1 is kept by the loop in RunStat,
  // which goes on after an error and does not reset the code.
  commands.push_back(Command{
      "stat",
      "PATH... [--json]",
      "a file's times, size and attributes (QGetFileInfo)",
      "Describes each file through QGetFileInfo, which reads the file's entry in its directory "
      "and\n"
      "never opens the file (a file another process holds open without sharing is described too).\n"
      "Times are ISO 8601 in UTC with 100 ns digits; attributes are named (FILE_ATTRIBUTE_...\n"
      "without the prefix). A relative PATH is made full first. Every path is tried; the exit "
      "code\n"
      "is 1 when any failed.\n"
      "\n"
      "  --json  "
      "{\"files\":[{\"path\",\"ok\",\"size\",\"attributes\",\"attribute_names\",\"created\",\n"
      "          \"accessed\",\"written\"} or {\"path\",\"ok\":false,\"error\"}]}\n",
      {kJson},
      &RunStat});
  // The synopsis has no positional argument, but the parser is not told so by the rules; RunOs
  // itself refuses one.
  commands.push_back(Command{
      "os",
      "[--json]",
      "the operating system as the library detects it",
      "The OS type (GetOSType), the OS code (GetOSVersion) with its constant in qel_osversion.h,\n"
      "the version string (GetOSVersionString), whether this 32-bit process runs under WOW64\n"
      "(IsWow64Process) and the native processor architecture (GetNativeSystemInfo).\n"
      "\n"
      "  --json  "
      "{\"type\",\"type_name\",\"code\",\"code_hex\",\"code_name\",\"version\",\"wow64\",\n"
      "          \"native_architecture\"}\n",
      {kJson},
      &RunOs});
  return commands;
}

// Closes both the overall help and the help of a single command. The numbers are written out as
// text and must agree with kExitOk, kExitFailure and kExitUsage.
constexpr char kExitCodes[] =
    "Exit codes:\n"
    "  0  done\n"
    "  1  a failure reported by the library, the system or the shared state (the message names "
    "the\n"
    "     call, the library's failure and the last error's meaning)\n"
    "  2  bad usage: an unknown command or option, a missing or malformed argument\n";

// The command list is made from the same table that FindCommand searches, so a new entry shows up
// without a change here. The closing paragraph names the commands that list and that hold by hand,
// and does need one.
std::string OverallHelp() {
  std::string text =
      "qelctl: qelalloc's shared state from the command line.\n"
      "\n"
      "usage: qelctl COMMAND [ARGUMENTS] [OPTIONS]\n"
      "       qelctl COMMAND --help      what one command does, its options and its output\n"
      "       qelctl --version           the library's interface version\n"
      "\n"
      "Commands:\n";
  // TextTable is used just to line up the two columns, so both headings are empty.
  qeltool::TextTable table({"", ""});
  for (const auto &command : Commands()) table.Add({command.path, command.summary});
  const std::string rows = table.Render("  ");
  // Cuts through the first line break, which ends the heading line. Were there no line break, npos
  // + 1 would wrap to 0 and the text would stay whole.
  text += rows.substr(rows.find('\n') + 1);  // without the empty heading
  text +=
      "\n"
      "A NAME is looked for in this session's namespace unless --global is given; the list "
      "commands\n"
      "(heap list, admin list, locks) look in both namespaces. heap publish, heap follow, lock "
      "and\n"
      "admin serve hold until Ctrl+C, --for SECONDS or --stop-event NAME.\n"
      "\n";
  return text + kExitCodes;
}

// Puts an entry together as usage line, summary, details and exit codes. For os it begins "usage:
// qelctl os [--json]". The period after the summary is added here, so the summaries in the table
// carry none.
std::string CommandHelp(const Command &command) {
  return std::string("usage: qelctl ") + command.path + " " + command.synopsis + "\n\n" +
         command.summary + ".\n\n" + command.details + "\n" + kExitCodes;
}

// The command named by the first one or two words; NULL when none is.
const Command *FindCommand(const std::vector<std::wstring> &words, size_t *used) {
  // The comparison is exact, including letter case. used is written on a match alone and tells the
  // caller how many words to skip: "heap list --json" gives 2, "os --json" gives 1.
  for (const auto &command : Commands()) {
    const std::wstring path = qeltool::WideFromUtf8(command.path);
    const size_t space = path.find(L' ');
    // A path without a space is a one-word command. It matches whatever follows, so further words
    // are left for the argument parser to judge.
    if (space == std::wstring::npos) {
      if (!words.empty() && words[0] == path) {
        *used = 1;
        return &command;
      }
    } else if (words.size() >= 2 && words[0] == path.substr(0, space) &&
               words[1] == path.substr(space + 1)) {
      *used = 2;
      // The pointer leads into the static vector behind Commands(), which does not change once
      // built, so it stays valid until the process ends.
      return &command;
    }
  }
  return nullptr;
}

// Handles help and the version first, then finds the command, parses what is left by that
// command's rules and runs it. The return value is the exit code of the process. The words are
// taken by value because the help branch removes the first of them.
int Main(std::vector<std::wstring> words) {
  if (words.empty()) {
    // Help shown because of a mistake goes to stderr with the usage code; help that was asked for
    // goes to stdout with success. A pipe thus does not receive help text in place of data.
    Err("qelctl: missing a command\n\n" + OverallHelp());
    return kExitUsage;
  }
  if (words[0] == L"--help" || words[0] == L"-h" || words[0] == L"help") {
    // With the help word gone, the rest is looked up like a normal command line: "help heap list"
    // finds heap list. No words left means the overall help, and words that match nothing are an
    // error.
    words.erase(words.begin());
    size_t used = 0;
    // used is required by the call but not needed here, so words after the command's name are
    // ignored: "help os more" shows the help of os.
    const Command *command = words.empty() ? nullptr : FindCommand(words, &used);
    if (!words.empty() && command == nullptr) {
      Err("qelctl help: no command \"" + qeltool::Utf8(words[0]) + "\"\n");
      return kExitUsage;
    }
    Out(command != nullptr ? CommandHelp(*command) : OverallHelp());
    return kExitOk;
  }
  if (words[0] == L"--version") {
    Out(qeltool::Format("qelctl, qelalloc.dll interface version %u\n", GetAllocVersion()));
    return kExitOk;
  }
  size_t used = 0;
  const Command *command = FindCommand(words, &used);
  if (command == nullptr) {
    // "heap" or "admin" alone, or with an unknown second word: list that family's commands.
    std::string family;
    // For "heap" alone or "heap lsit" this gathers the five heap commands. It stays empty when no
    // command of two words starts with that word.
    for (const auto &candidate : Commands()) {
      const std::string path = candidate.path;
      // rfind with position 0 tests for a prefix without searching further. The added space makes
      // the first word match as a whole, so "he" does not bring up the heap family.
      if (path.rfind(qeltool::Utf8(words[0]) + " ", 0) == 0) family += "  qelctl " + path + "\n";
    }
    // The second word is quoted when the first names a family, since the mistake then lies in the
    // second: "heap lsit" is reported in full, but "foo bar" as "foo".
    const std::string what = words.size() >= 2 && !family.empty()
                                 ? qeltool::Utf8(words[0]) + " " + qeltool::Utf8(words[1])
                                 : qeltool::Utf8(words[0]);
    Err("qelctl: no command \"" + what + "\"\n" +
        (family.empty() ? "('qelctl --help' lists the commands)\n" : "its family has:\n" + family));
    return kExitUsage;
  }
  // The context keeps a pointer to the command, so UsageError can tell which one was misused; the
  // arguments start out empty and are filled by the parser.
  Context context{command, {}};
  std::string error;
  // Leaves out the command's own words, so the parser sees "--json" for "heap list --json" and
  // does not take "list" for a positional argument.
  const std::vector<std::wstring> rest(words.begin() + used, words.end());
  if (!ParseArguments(rest, command->options, &context.args, &error))
    return UsageError(context, error);
  // Asked after parsing but before the command runs, so "lock --help" works without a name:
  // missing positional arguments are noticed in the command's function.
  if (context.args.help) {
    Out(CommandHelp(*command));
    return kExitOk;
  }
  return command->run(context);
}

}  // namespace

// Shared by the help, the search and the family listing. BuildCommands must not call this
// function, directly or through a help text: the static would be entered again during its own
// initialization.
const std::vector<Command> &Commands() {
  // Built on the first call and kept for the life of the process, which keeps the pointers handed
  // out by FindCommand valid.
  static const std::vector<Command> commands = BuildCommands();
  return commands;
}

}  // namespace qelctl

// The wide entry point receives the arguments as UTF-16, so file and object names outside the ANSI
// code page arrive intact. The modes are set before Main runs, because a stream in text mode turns
// "\n" into "\r\n" as it writes.
int wmain(int argc, wchar_t **argv) {
  // Output is UTF-8 and binary, so a pipe receives exactly what is written, lines ending in "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  // stderr is switched as well, so that messages have the same line ends as the output when both
  // go to one file.
  _setmode(_fileno(stderr), _O_BINARY);
  // Skips the program's own name, so the first word is the command.
  std::vector<std::wstring> words(argv + 1, argv + argc);
  return qelctl::Main(std::move(words));
}
