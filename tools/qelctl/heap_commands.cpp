// qelctl heap ...: the shared heap through its exports (publish, cat, follow) and, where no export
// exists, through its objects as a peer process sees them (list, stat).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "commands.h"
#include "common/errors.h"
#include "common/heap_peer.h"
#include "common/text.h"
#include "object_directory.h"
#include "os/os_internal.h"
#include "qel_sharedheap.h"
#include "qel_syswrap.h"

namespace qelctl {

namespace {

using qeltool::Format;
using qeltool::HeapControlRead;
using qeltool::JsonWriter;
using qeltool::Utf8;

// How long heap stat waits for the heap mutex. The "not free within 2 s" text in RunHeapStat
// repeats this value, so change both together.
constexpr DWORD kHeapLockTimeoutMs = 2000;
constexpr DWORD kDefaultFollowIntervalMs = 200;

const char *SpaceOf(bool global) { return global ? "global" : "session"; }

// The heap name argument in the narrow form the exports take; false with the usage error reported.
bool HeapNameArgument(const Context &context, const std::wstring &argument, std::string *name,
                      int *exit_code) {
  // The conversion comes first because the length limit applies to the ANSI bytes, not to the wide
  // characters typed.
  if (!qeltool::ToAnsi(argument, name) || !qeltool::IsValidHeapName(*name)) {
    *exit_code = UsageError(context, "\"" + Utf8(argument) +
                                         "\" is no heap name (1 to 63 bytes of the ANSI code "
                                         "page, without a backslash)");
    return false;
  }
  return true;
}

// The command's one heap name: exactly `count` positional arguments, the first the name.
bool NameAndArguments(const Context &context, size_t count, std::string *name, int *exit_code) {
  const auto &positional = context.args.positional;
  // The count is checked before positional[0] is read, so callers may index up to count - 1 once
  // this function has returned true.
  if (positional.size() != count) {
    *exit_code =
        UsageError(context, positional.size() < count ? "missing arguments" : "too many arguments");
    return false;
  }
  return HeapNameArgument(context, positional[0], name, exit_code);
}

std::string HeapLabel(const std::string &name, bool global) {
  return "heap " + name + " (" + SpaceOf(global) + ")";
}

// The caller passes the error code in, taken right after the failed attach, since building these
// strings could change the thread's last error.
std::string AttachFailure(const std::string &name, bool global, DWORD error) {
  std::string text = CallFailed("QSHattach(\"" + name + "\", " + SpaceOf(global) + ")", error);
  if (error == ERROR_FILE_NOT_FOUND) {
    text += Format(
        " [no process holds a heap of that name in the %s namespace, or its published "
        "version is gone with the processes that held it]",
        SpaceOf(global));
  }
  return text;
}

// Values other than 0 and 1 are shown rather than hidden: a flag of 7 reads "flag 7 (invalid)".
std::string BackingText(uint32_t flag) {
  if (flag == 0) return "paging file";
  if (flag == 1) return "files";
  return Format("flag %lu (invalid)", static_cast<unsigned long>(flag));
}

std::string SlotText(int32_t slot) { return slot == QEL_SH_NO_SLOT ? "-" : std::to_string(slot); }

// Adds a key to the object the caller has open, so it has to be called between BeginObject and
// EndObject. The "failure" field appears only for a namespace that could not be listed.
void WriteNamespaces(JsonWriter &json, const std::vector<NamespaceListing> &listings) {
  json.Key("namespaces").BeginArray();
  for (const auto &listing : listings) {
    json.BeginObject()
        .Field("namespace", NamespaceName(listing.space))
        .Field("directory", Utf8(listing.directory))
        .Field("listed", listing.listed);
    if (!listing.listed) json.Field("failure", listing.failure);
    json.EndObject();
  }
  json.EndArray();
}

}  // namespace

// Selects namespaces from --global and --session (neither means both), then finds the control
// sections in what was listed. A false return does not mean failure: after --all the work is done,
// and *exit_code says how it went.
bool ListControlSections(const Context &context, std::vector<NamespaceListing> *listings,
                         std::vector<ControlSection> *sections, int *exit_code) {
  const bool global_only = context.args.Has("--global"),
             session_only = context.args.Has("--session");
  if (global_only && session_only) {
    *exit_code = UsageError(context, "--global and --session exclude each other");
    return false;
  }
  *listings = ListNamespaces(!session_only, !global_only);
  *exit_code = kExitOk;
  // One unlisted namespace does not end the command. Its failure goes to stderr, the other
  // namespace is still shown, and kExitFailure stays in *exit_code for the caller to return.
  for (const auto &listing : *listings) {
    if (!listing.listed) {
      *exit_code = Failure(context, "the " + std::string(NamespaceName(listing.space)) +
                                        " namespace (" + Utf8(listing.directory) +
                                        ") could not be listed: " + listing.failure);
    }
  }
  *sections = FindControlSections(*listings);
  if (!context.args.Has("--all")) return true;
  PrintControlSections(*listings, *sections, context.args.Has("--json"));
  return false;
}

// --all of both list commands: every control section with its kind.
void PrintControlSections(const std::vector<NamespaceListing> &listings,
                          const std::vector<ControlSection> &sections, bool json_output) {
  // An empty result is still a complete document in JSON, with an empty "control_sections" array;
  // the table form prints a sentence instead.
  if (json_output) {
    JsonWriter json;
    json.BeginObject();
    WriteNamespaces(json, listings);
    json.Key("control_sections").BeginArray();
    for (const auto &section : sections) {
      json.BeginObject()
          .Field("namespace", NamespaceName(section.space))
          .Field("name", Utf8(section.stem))
          .Field("kind", ControlKindName(section.kind))
          .Field("section_bytes", static_cast<int64_t>(section.section_bytes))
          .Field("evidence", section.evidence)
          .EndObject();
    }
    json.EndArray().EndObject();
    Out(json.text() + "\n");
    return;
  }
  qeltool::TextTable table({"NAMESPACE", "KIND", "NAME", "SECTION", "TOLD BY"},
                           {false, false, false, true, false});
  for (const auto &section : sections) {
    table.Add({NamespaceName(section.space), ControlKindName(section.kind), Utf8(section.stem),
               std::to_string(section.section_bytes), section.evidence});
  }
  Out(table.empty() ? "no control sections (*_CTRL)\n" : table.Render());
}

// Reads the control section of each heap found and adds it to the JSON document and the table in
// the same pass; only one of the two is printed at the end. Problems found in a control section
// appear in the JSON alone and do not change the exit code, unlike in heap stat.
int RunHeapList(Context &context) {
  std::vector<NamespaceListing> listings;
  std::vector<ControlSection> sections;
  int exit_code = kExitOk;
  // Covers a usage error as well as --all, whose output has already been printed.
  if (!ListControlSections(context, &listings, &sections, &exit_code)) return exit_code;
  const bool json_output = context.args.Has("--json");

  JsonWriter json;
  json.BeginObject();
  WriteNamespaces(json, listings);
  json.Key("heaps").BeginArray();
  qeltool::TextTable table({"NAMESPACE", "NAME", "SLOT", "SIZE", "HANDLES", "BACKING"},
                           {false, false, true, true, true, false});
  for (const auto &section : sections) {
    if (section.kind != ControlKind::kHeap) continue;
    const bool global = section.space == Namespace::kGlobal;
    std::string name;
    qeltool::ToAnsi(section.stem, &name);
    // A glance, without the heap mutex: a list touches no heap's guard (heap stat does).
    const HeapControlRead read = qeltool::ReadHeapControl(name, global, 0);
    if (!read.present) continue;  // closed by its last process since the listing
    const QelHeapControl &control = read.control;
    // The raw published slot comes from shared memory, so it goes through UsablePublishedSlot
    // before it indexes sizes. Using control.published_slot directly could read outside the array.
    const int32_t slot = qeltool::UsablePublishedSlot(control);
    const uint32_t size = slot == QEL_SH_NO_SLOT ? 0 : control.sizes[slot];
    table.Add({NamespaceName(section.space), name, SlotText(slot),
               slot == QEL_SH_NO_SLOT ? "-" : std::to_string(size),
               std::to_string(control.open_handle_count), BackingText(control.backing_flag)});
    json.BeginObject()
        .Field("namespace", NamespaceName(section.space))
        .Field("name", name)
        .Key("published_slot");
    // With no usable slot both values are null here, where the table shows "-", so a script cannot
    // mistake a missing version for one of size 0.
    if (slot == QEL_SH_NO_SLOT) {
      json.Null().Key("size").Null();
    } else {
      json.Number(slot).Field("size", size);
    }
    json.Field("open_handles", control.open_handle_count)
        .Field("backing_flag", control.backing_flag)
        .Field("evidence", section.evidence)
        .Strings("problems", qeltool::CheckHeapControl(control))
        .EndObject();
  }
  json.EndArray().EndObject();
  if (json_output) {
    Out(json.text() + "\n");
  } else {
    Out(table.empty() ? "no shared heaps\n" : table.Render());
  }
  // May be kExitFailure although a list was printed, when one of the namespaces could not be
  // listed.
  return exit_code;
}

// Publishes the input as a version of the heap and keeps the handle open until --for runs out or a
// stop arrives; both endings return kExitOk. Arguments are checked and the stop is installed
// before any input is read, so a wrong command line creates nothing.
int RunHeapPublish(Context &context) {
  std::string name;
  int exit_code = kExitOk;
  DWORD for_ms = 0;
  bool has_for = false;
  if (!NameAndArguments(context, 2, &name, &exit_code) ||
      !ForOption(context, &for_ms, &has_for, &exit_code) || !InstallStop(context, &exit_code)) {
    return exit_code;
  }
  const bool global = context.args.Has("--global"), files = context.args.Has("--files");
  std::string data, error;
  // The stop is already active here. A Ctrl+C during a long read stays set in the event, so the
  // hold further down then ends at once.
  if (!ReadInput(context.args.positional[1], &data, &error)) return Failure(context, error);

  // Used only in the failure message; it has to name the same export as the call chosen below.
  const char *call = files ? "QSHmallocmapfrombuffer" : "QSHmallocfrombuffer";
  void *heap = files ? QSHmallocmapfrombuffer(name.c_str(), data.data(),
                                              static_cast<uint32_t>(data.size()), global ? 1 : 0)
                     : QSHmallocfrombuffer(name.c_str(), data.data(),
                                           static_cast<uint32_t>(data.size()), global ? 1 : 0);
  if (heap == nullptr) {
    // Saved before the message is formatted, since that work could overwrite the last error.
    const DWORD last = GetLastError();
    std::string message = CallFailed(Format("%s(\"%s\", %u bytes, %s)", call, name.c_str(),
                                            static_cast<unsigned>(data.size()), SpaceOf(global)),
                                     last);
    if (data.empty()) message += " [a version needs at least one byte]";
    return Failure(context, message);
  }
  Out(Format("published %s: slot %d, %u bytes\n", HeapLabel(name, global).c_str(), QSHgetid(heap),
             QSHgetsize(heap)));
  // Repeats the --for text as typed, so "0.5" is shown as "0.5 s" and not as 500 ms. The
  // dereference is sound because has_for means the option was given.
  Out(has_for ? Format("holding it for %s s (Ctrl+C ends it sooner)\n",
                       Utf8(*context.args.Value("--for")).c_str())
              : std::string("holding it until Ctrl+C\n"));
  // A null pointer means no time limit, so only a stop ends the hold.
  HoldUntilDone(has_for ? &for_ms : nullptr);
  // This handle is what the command holds the heap with, so it is freed only after the wait.
  QSHfree(heap);
  Out("closed " + HeapLabel(name, global) + "\n");
  return kExitOk;
}

// Attaches to the heap, copies the bytes of its version to stdout unchanged and detaches. Messages
// go to stderr, so stdout can be redirected to a file or piped into another program.
int RunHeapCat(Context &context) {
  std::string name;
  int exit_code = kExitOk;
  if (!NameAndArguments(context, 1, &name, &exit_code)) return exit_code;
  const bool global = context.args.Has("--global");
  void *heap = QSHattach(name.c_str(), global ? 1 : 0);
  if (heap == nullptr) return Failure(context, AttachFailure(name, global, GetLastError()));
  const void *buffer = QSHgetbuffer(heap);
  const uint32_t size = QSHgetsize(heap);
  if (buffer == nullptr) {
    // Taken before QSHfree, which may change the last error. ERROR_SUCCESS means that there is no
    // further reason to report, and the message then ends without one.
    const DWORD last = GetLastError();
    QSHfree(heap);
    return Failure(context, HeapLabel(name, global) + " has no published version" +
                                (last == ERROR_SUCCESS ? "" : ": " + qeltool::DescribeError(last)));
  }
  // In text mode each LF byte would be written as CR LF and the copy would no longer match the
  // heap.
  _setmode(_fileno(stdout), _O_BINARY);
  // Writes straight from the heap's buffer, without the copy into a string that Out would need.
  // The handle stays open until the bytes are flushed.
  std::fwrite(buffer, 1, size, stdout);
  std::fflush(stdout);
  QSHfree(heap);
  return kExitOk;
}

// Shows the current version, then polls for changes until --count versions were shown, --for ran
// out, a stop came or a poll failed. Only the failed poll gives a failing exit code; the other
// endings return kExitOk.
int RunHeapFollow(Context &context) {
  std::string name;
  int exit_code = kExitOk;
  DWORD for_ms = 0;
  bool has_for = false;
  if (!NameAndArguments(context, 1, &name, &exit_code) ||
      !ForOption(context, &for_ms, &has_for, &exit_code)) {
    return exit_code;
  }
  // A count of 0 stands for no limit. The user cannot type it, because ParseNumber is given a
  // minimum of 1.
  unsigned long long count = 0, interval = kDefaultFollowIntervalMs;
  const std::wstring *count_text = context.args.Value("--count");
  const std::wstring *interval_text = context.args.Value("--interval");
  if (count_text != nullptr && !ParseNumber(*count_text, 1, 1000000000, &count)) {
    return UsageError(context, "--count takes a number of versions from 1 on");
  }
  if (interval_text != nullptr && !ParseNumber(*interval_text, 10, 60000, &interval)) {
    return UsageError(context, "--interval takes milliseconds from 10 to 60000");
  }
  if (!InstallStop(context, &exit_code)) return exit_code;
  const bool global = context.args.Has("--global"), json_output = context.args.Has("--json");

  void *heap = QSHattach(name.c_str(), global ? 1 : 0);
  if (heap == nullptr) return Failure(context, AttachFailure(name, global, GetLastError()));
  // Sent to stderr so that stdout carries nothing but versions, one JSON object per line with
  // --json.
  Err("following " + HeapLabel(name, global) + "; Ctrl+C ends\n");

  unsigned long long seen = 0;
  // Asks for the buffer, slot and size anew on each call, since a change may have replaced all
  // three. Without a buffer it returns before counting, so "seen" and --count cover only versions
  // that were printed.
  auto show = [&] {
    const auto *buffer = static_cast<const uint8_t *>(QSHgetbuffer(heap));
    if (buffer == nullptr) return;
    ++seen;
    const int slot = QSHgetid(heap);
    const uint32_t size = QSHgetsize(heap);
    const std::string preview = qeltool::Preview(buffer, size);
    if (json_output) {
      JsonWriter json;
      json.BeginObject()
          .Field("seen", static_cast<int64_t>(seen))
          .Field("slot", slot)
          .Field("size", size)
          .Field("preview", preview)
          .EndObject();
      Out(json.text() + "\n");
    } else {
      Out(Format("[%llu] slot %d, %u bytes: %s\n", seen, slot, size, preview.c_str()));
    }
  };
  show();  // the version the attach staged, if there is one
  // The time starts after the first version was shown. Without --for, for_ms is 0 and the deadline
  // is not used.
  const ULONGLONG deadline = GetTickCount64() + for_ms;
  int result = kExitOk;
  // The version shown before the loop counts too: with --count 1 and a version already present,
  // the loop body does not run.
  while (count == 0 || seen < count) {
    DWORD wait = static_cast<DWORD>(interval);
    if (has_for) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      // Shortens the last wait to the time left: with an interval of 200 ms and 50 ms to go, it
      // waits 50 ms. The check above has ruled out a deadline in the past, so the unsigned
      // subtraction cannot wrap.
      if (deadline - now < wait) wait = static_cast<DWORD>(deadline - now);
    }
    // The pause between polls is a wait on the stop event, so Ctrl+C ends the command at once and
    // not after the interval.
    if (Stop::Wait(wait)) break;
    // Negative is a failure, 1 a new version to show; any other result leads to the next wait.
    const int changed = QSHhaschanged(heap);
    if (changed < 0) {
      result = Failure(context, CallFailed("QSHhaschanged", GetLastError()));
      break;
    }
    if (changed == 1) show();
  }
  // The loop is left by break, not by return, so each ending passes here and frees the handle.
  QSHfree(heap);
  return result;
}

// Reports on a heap from its control section, without attaching to it. The section is read in one
// call, and everything after that works on the copy in read.control, so the slots, the published
// slot and the problems all describe the same reading.
int RunHeapStat(Context &context) {
  std::string name;
  int exit_code = kExitOk;
  if (!NameAndArguments(context, 1, &name, &exit_code)) return exit_code;
  const bool global = context.args.Has("--global");
  const std::string section = qeltool::HeapObjectName(name, global, QEL_SH_CONTROL_SUFFIX);
  const std::string mutex = qeltool::HeapObjectName(name, global, QEL_SH_MUTEX_SUFFIX);
  // Waits up to two seconds for the mutex. The result may still be present without the lock, so
  // the report says which case it was.
  const HeapControlRead read = qeltool::ReadHeapControl(name, global, kHeapLockTimeoutMs);
  if (!read.present) {
    std::string message =
        "the control section " + section + " cannot be read: " + qeltool::DescribeError(read.error);
    // The common case, a heap that nobody holds, gets a plain sentence in place of the system's
    // error text.
    if (read.error == ERROR_FILE_NOT_FOUND) {
      message = Format("no heap named %s in the %s namespace (no process holds %s)", name.c_str(),
                       SpaceOf(global), section.c_str());
    }
    return Failure(context, message);
  }
  const QelHeapControl &control = read.control;
  const std::vector<std::string> problems = qeltool::CheckHeapControl(control);
  const int32_t published = qeltool::UsablePublishedSlot(control);
  const std::string locked =
      read.locked
          ? "read holding " + mutex + (read.abandoned ? " (abandoned by a holder that died)" : "")
          : "read without the heap mutex (not free within 2 s)";

  // The "published_slot" written here is the raw value from the section, even when it is invalid;
  // the "published" field of each slot uses the checked one.
  if (context.args.Has("--json")) {
    JsonWriter json;
    json.BeginObject()
        .Field("name", name)
        .Field("namespace", SpaceOf(global))
        .Field("control_section", section)
        .Field("locked", read.locked)
        .Field("abandoned", read.abandoned)
        .Field("published_slot", control.published_slot)
        .Field("backing_flag", control.backing_flag)
        .Field("open_handles", control.open_handle_count)
        .Key("slots")
        .BeginArray();
    for (int slot = 0; slot < QEL_SH_SLOT_COUNT; ++slot) {
      // A slot counts as unused only when both numbers are 0. One with views but no size, or a
      // size but no views, is still listed, which helps when the section is inconsistent.
      if (control.reference_counts[slot] == 0 && control.sizes[slot] == 0) continue;
      json.BeginObject()
          .Field("slot", slot)
          .Field("views", control.reference_counts[slot])
          .Field("size", control.sizes[slot])
          .Field("published", slot == published)
          .EndObject();
    }
    json.EndArray().Strings("problems", problems).EndObject();
    Out(json.text() + "\n");
  } else {
    std::string text = HeapLabel(name, global) + "\n";
    text += "  control section  " + section + ", " + locked + "\n";
    // Gives one of three texts: "none", the slot number, or the number followed by "(invalid)"
    // when UsablePublishedSlot rejected it.
    text += "  published slot   " +
            (control.published_slot == QEL_SH_NO_SLOT
                 ? std::string("none")
                 : std::to_string(control.published_slot) +
                       (published == QEL_SH_NO_SLOT ? " (invalid)" : "")) +
            "\n";
    text += "  backing          " +
            (control.backing_flag == 1   ? std::string("files in the temporary directory (flag 1)")
             : control.backing_flag == 0 ? std::string("paging file (flag 0)")
                                         : BackingText(control.backing_flag)) +
            "\n";
    text +=
        Format("  open handles     %lu\n", static_cast<unsigned long>(control.open_handle_count));
    qeltool::TextTable table({"SLOT", "VIEWS", "SIZE", ""}, {true, true, true, false});
    for (int slot = 0; slot < QEL_SH_SLOT_COUNT; ++slot) {
      if (control.reference_counts[slot] == 0 && control.sizes[slot] == 0) continue;
      table.Add({std::to_string(slot), std::to_string(control.reference_counts[slot]),
                 std::to_string(control.sizes[slot]), slot == published ? "published" : ""});
    }
    // The argument to Render sets the table under the two-space indent of the lines above.
    text += table.empty() ? "  no slot in use\n" : table.Render("  ");
    Out(text);
  }
  // Runs after the report, so the values behind a problem have already been printed. Each problem
  // gets its own line on stderr, and a single one is enough to make the command return
  // kExitFailure.
  for (const auto &problem : problems) {
    exit_code =
        Failure(context, "the control section holds what the library never writes: " + problem);
  }
  return exit_code;
}

}  // namespace qelctl
