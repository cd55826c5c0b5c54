// qelctl lock and qelctl locks: a cross-process sync element held through the exports, and the
// shared table of elements as a peer process reads it.
#include <windows.h>

#include <cwchar>

#include "commands.h"
#include "common/errors.h"
#include "common/sync_element.h"
#include "common/sync_peer.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_sync.h"
#include "qel_syswrap.h"

namespace qelctl {

namespace {

using qeltool::Format;
using qeltool::JsonWriter;
using qeltool::Utf8;

// RunLock's usage message and the help text of the lock command spell this limit out as 39, so
// they must change together with QEL_SYNC_NAME_UNITS.
constexpr size_t kMaxElementNameUnits = QEL_SYNC_NAME_UNITS - 1;
// The longest a stop request goes unnoticed while RunLock waits for the grant.
constexpr DWORD kStopPollMs = 100;

// The acquisition, on a thread of its own: it has no time limit and cannot be withdrawn, so the
// main thread stays free to answer a stop.
struct Acquisition {
  // RunLock sets element and exclusive before the thread starts; Acquire writes result and error,
  // which RunLock reads after its wait loop. The object lives on RunLock's stack, so that function
  // must not return while the thread still waits for the element.
  QelSyncElement element;
  bool exclusive;
  int32_t result = 0;
  DWORD error = ERROR_SUCCESS;
};

// Thread entry that makes the one blocking call and ends. The release comes later, from RunLock on
// the main thread.
DWORD WINAPI Acquire(void *parameter) {
  auto *acquisition = static_cast<Acquisition *>(parameter);
  acquisition->result = acquisition->exclusive ? QAdquireSyncExclusive(acquisition->element)
                                               : QAdquireSyncLite(acquisition->element);
  // The last error belongs to the thread that made the call, so it has to be copied here; the main
  // thread's GetLastError would not show it. RunLock uses it when result is zero.
  acquisition->error = GetLastError();
  return 0;
}

using GetProcessIdOfThreadFn = DWORD(WINAPI *)(HANDLE);

// The process of a thread, 0 when it cannot be told (the thread ended, or the system is too old).
DWORD ProcessOfThread(DWORD thread_id) {
  // Looked up on the first call and kept for later ones, since the table output asks once for an
  // entry's owner.
  static const auto query = reinterpret_cast<GetProcessIdOfThreadFn>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProcessIdOfThread")));
  if (query == nullptr || thread_id == 0) return 0;
  qel::UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id));
  // A thread that cannot be opened gives 0, the same answer as no owner. Callers that must tell
  // the two apart look at the thread id, as OwnerText does.
  return thread ? query(thread.get()) : 0;
}

// Gives "-" for no owner, the thread alone when its process cannot be told, and otherwise both,
// such as "thread 1200 (process 840)".
std::string OwnerText(uint32_t owner) {
  if (owner == 0) return "-";
  const DWORD process = ProcessOfThread(owner);
  return process == 0 ? Format("thread %lu", static_cast<unsigned long>(owner))
                      : Format("thread %lu (process %lu)", static_cast<unsigned long>(owner),
                               static_cast<unsigned long>(process));
}

// One note per entry, the first that applies, so the order is a ranking: an entry whose objects
// are gone says so even if its words were also read without the mutex. The JSON carries the three
// flags separately.
std::string NoteOf(const qeltool::SyncEntryRead &entry) {
  if (!entry.objects_present) return "objects gone: every process that held them ended";
  if (!entry.words_locked) return "lock words read without the element mutex (busy)";
  if (entry.words_abandoned) return "its mutex had been abandoned by a holder that died";
  return "";
}

// Scope 1 is the global namespace and any other value reads as the session's.
const char *TableSpace(int32_t scope) { return scope == 1 ? "global" : "session"; }

// Writes one complete object into an array the caller has opened. A reader has to look at
// "present" first: a table that is not there has "error" and none of the header fields or entries.
void WriteTableJson(JsonWriter &json, const qeltool::SyncTableRead &table) {
  json.BeginObject()
      .Field("namespace", TableSpace(table.scope))
      .Field("mapping", Utf8(table.mapping_name))
      .Field("present", table.present);
  if (!table.present) {
    // The object is closed here because the early return skips the closing at the end.
    json.Field("error", qeltool::DescribeError(table.error)).EndObject();
    return;
  }
  // "scope" below is what the table's own header says, whereas "namespace" above comes from the
  // scope that was asked for, so a reader can compare them.
  json.Field("locked", table.locked)
      .Field("abandoned", table.abandoned)
      .Field("mapping_bytes", table.mapping_bytes)
      .Field("scope", table.header.scope)
      .Field("capacity", table.header.capacity)
      .Field("count", table.header.count)
      .Field("free_slots", table.free_slots)
      .Key("entries")
      .BeginArray();
  for (const auto &entry : table.entries) {
    json.BeginObject()
        .Field("name", Utf8(entry.name))
        .Field("references", entry.references)
        .Field("state", entry.state)
        .Field("state_text", qeltool::DescribeLockState(entry.state, entry.owner))
        .Field("owner_thread", entry.owner)
        .Field("owner_process", static_cast<uint32_t>(ProcessOfThread(entry.owner)))
        .Field("waiting_readers", entry.waiting_readers)
        .Field("waiting_writers", entry.waiting_writers)
        .Field("words_locked", entry.words_locked)
        .Field("words_abandoned", entry.words_abandoned)
        .Field("objects_present", entry.objects_present)
        .EndObject();
  }
  json.EndArray().Strings("problems", table.problems).EndObject();
}

std::string TableText(const qeltool::SyncTableRead &table) {
  const std::string space = TableSpace(table.scope);
  if (!table.present) {
    // The normal state when no process holds a named element, so it is worded as a finding and not
    // as a failure; RunLocks makes the same distinction for the exit code.
    if (table.error == ERROR_FILE_NOT_FOUND) {
      return space + " namespace: no table (" + Utf8(table.mapping_name) +
             " does not exist: no process holds a named sync element there)\n";
    }
    return space + " namespace: the table " + Utf8(table.mapping_name) +
           " cannot be read: " + qeltool::DescribeError(table.error) + "\n";
  }
  // These counts come from the table header, so they cover the whole table even when NAME
  // arguments leave fewer rows below.
  std::string text =
      Format("%s namespace: table %s, %lu of %lu entries in use, %lu free", space.c_str(),
             Utf8(table.mapping_name).c_str(), static_cast<unsigned long>(table.header.count),
             static_cast<unsigned long>(table.header.capacity),
             static_cast<unsigned long>(table.free_slots));
  if (!table.locked) text += " (read without the table mutex: not free within 1 s)";
  if (table.abandoned) text += " (the table mutex had been abandoned by a holder that died)";
  text += "\n";
  // The second list runs parallel to the headings, with true at the numeric columns, so a new
  // column needs an entry in both and a cell in rows.Add.
  qeltool::TextTable rows(
      {"NAME", "REFS", "STATE", "OWNER", "WAITING-READERS", "WAITING-WRITERS", "NOTE"},
      {false, true, false, false, true, true, false});
  for (const auto &entry : table.entries) {
    rows.Add({Utf8(entry.name), std::to_string(entry.references),
              qeltool::DescribeLockState(entry.state, entry.owner), OwnerText(entry.owner),
              std::to_string(entry.waiting_readers), std::to_string(entry.waiting_writers),
              NoteOf(entry)});
  }
  if (!rows.empty()) text += rows.Render("  ");
  return text;
}

}  // namespace

// Checks the arguments, installs the stop handling, creates the element, waits for the grant on a
// second thread, holds, and releases. The stop handling comes before the request, since that wait
// can last without limit and Ctrl+C has to be answered during it.
int RunLock(Context &context) {
  const auto &positional = context.args.positional;
  if (positional.size() != 1) {
    return UsageError(context,
                      positional.empty() ? "missing the element's name" : "too many arguments");
  }
  const std::wstring &name = positional[0];
  // The size counts UTF-16 units and not characters, so a character outside the basic plane uses
  // up two of the 39.
  if (name.empty() || name.size() > kMaxElementNameUnits) {
    return UsageError(context, "an element's name has 1 to 39 UTF-16 units (\"" + Utf8(name) +
                                   "\" has " + std::to_string(name.size()) + ")");
  }
  const bool shared = context.args.Has("--shared"), exclusive = context.args.Has("--exclusive");
  // Equal flags mean that both or neither were given, so one test covers the two mistakes.
  if (shared == exclusive) return UsageError(context, "give one of --shared and --exclusive");
  int exit_code = kExitOk;
  DWORD for_ms = 0;
  bool has_for = false;
  // Both calls put their exit code in exit_code when they fail; after a bad --for the second one
  // is not made.
  if (!ForOption(context, &for_ms, &has_for, &exit_code) || !InstallStop(context, &exit_code)) {
    return exit_code;
  }
  const bool global = context.args.Has("--global");
  const std::string label = Utf8(name) + " (" + (global ? "global" : "session") + ")";
  const char *mode = exclusive ? "exclusive" : "shared";

  // Declared before the thread handle, so on return it is destroyed after it.
  qeltool::SyncElementOwner element;
  if (!element.Create(name, global ? QEL_SCOPE_GLOBAL : QEL_SCOPE_LOCAL)) {
    return Failure(context,
                   CallFailed(Format("TCreateSyncElement(\"%s\", scope %d)", Utf8(name).c_str(),
                                     global ? QEL_SCOPE_GLOBAL : QEL_SCOPE_LOCAL),
                              GetLastError()));
  }
  Out(Format("requesting %s %s\n", label.c_str(), mode));

  // result and error keep their defaults, so an acquisition that reported nothing counts as
  // failed.
  Acquisition acquisition{element.get(), exclusive};
  qel::UniqueHandle thread(QCreateThread(nullptr, 0, &Acquire, &acquisition, 0, nullptr));
  if (!thread) return Failure(context, CallFailed("QCreateThread", GetLastError()));
  bool warned = false;
  while (QWaitForSingleObject(thread.get(), kStopPollMs) == WAIT_TIMEOUT) {
    // Tested before the warning, so two requests within one poll interval end the process without
    // it. ExitProcess is needed here: a return would destroy the acquisition and the element while
    // the other thread still uses them.
    if (Stop::requests() >= 2) {
      Err("qelctl lock: ended while waiting; the request stays counted in the shared table\n");
      ExitProcess(kExitFailure);
    }
    // The flag limits the message to one; without it the loop would repeat it about ten times a
    // second.
    if (!warned && Stop::Requested()) {
      warned = true;
      Err("qelctl lock: a request cannot be withdrawn: " + label +
          " is released as soon as it is granted (Ctrl+C again ends at once, leaving the request "
          "counted in the shared table)\n");
    }
  }
  const char *call = exclusive ? "QAdquireSyncExclusive" : "QAdquireSyncLite";
  // The error is the one Acquire saved on its own thread.
  if (!acquisition.result) return Failure(context, CallFailed(call, acquisition.error));
  Out(Format("holding %s %s\n", label.c_str(), mode));
  // A stop that came during the wait skips the hold, and the release follows at once. The --for
  // time is handed over here, after the grant, so waiting for the element does not use it up.
  if (!Stop::Requested()) HoldUntilDone(has_for ? &for_ms : nullptr);
  if (!QReleaseSyncLite(element.get())) {
    return Failure(context, CallFailed("QReleaseSyncLite", GetLastError()));
  }
  Out("released " + label + "\n");
  return kExitOk;
}

// Reads the chosen tables first, then writes the output, then reports failures, so the listing is
// complete even when a table cannot be read or holds bad content.
int RunLocks(Context &context) {
  const bool global_only = context.args.Has("--global"),
             session_only = context.args.Has("--session");
  if (global_only && session_only)
    return UsageError(context, "--global and --session exclude each other");
  const std::wstring *table_option = context.args.Value("--table");
  const std::wstring table_name = table_option != nullptr ? *table_option : QEL_SYNC_TABLE_NAME;
  // Kernel object names allow a backslash solely after a namespace prefix, and the namespace is
  // chosen here through the scope, so "Global\x" is refused.
  if (table_name.empty() || table_name.find(L'\\') != std::wstring::npos) {
    return UsageError(context, "--table takes a table name without a backslash");
  }
  // In session 0 the session namespace is the global one: its table is shown once, as global.
  DWORD session_id = 0;
  // If the call fails session_id stays 0, and the global table is then the one that is read.
  ProcessIdToSessionId(GetCurrentProcessId(), &session_id);
  std::vector<int32_t> scopes;
  // Outside session 0, no option gives both tables, session first, and --session or --global gives
  // one. In session 0 this line adds nothing and the next adds the global table even under
  // --session, so the list is not empty in any case.
  if (!global_only && session_id != 0) scopes.push_back(QEL_SCOPE_LOCAL);
  if (!session_only || session_id == 0) scopes.push_back(QEL_SCOPE_GLOBAL);

  std::vector<qeltool::SyncTableRead> tables;
  // NAME arguments keep only those entries: the element mutexes of the others are not touched.
  for (const int32_t scope : scopes) {
    tables.push_back(qeltool::ReadSyncTable(scope, table_name, context.args.positional));
  }
  if (context.args.Has("--json")) {
    JsonWriter json;
    json.BeginObject().Key("tables").BeginArray();
    for (const auto &table : tables) WriteTableJson(json, table);
    json.EndArray().EndObject();
    Out(json.text() + "\n");
  } else {
    std::string text;
    for (const auto &table : tables) text += TableText(table);
    Out(text);
  }
  int exit_code = kExitOk;
  for (const auto &table : tables) {
    // A missing table is an ordinary result and leaves the exit code alone. Problems found in a
    // table's content do fail the command, with one message for each.
    if (table.present || table.error == ERROR_FILE_NOT_FOUND) {
      for (const auto &problem : table.problems) {
        exit_code = Failure(context, "the " + std::string(TableSpace(table.scope)) +
                                         " table holds what the library never writes: " + problem);
      }
    } else {
      exit_code = Failure(context, "the " + std::string(TableSpace(table.scope)) + " table " +
                                       Utf8(table.mapping_name) +
                                       " cannot be read: " + qeltool::DescribeError(table.error));
    }
  }
  return exit_code;
}

}  // namespace qelctl
