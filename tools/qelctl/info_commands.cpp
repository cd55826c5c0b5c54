// qelctl stat and qelctl os: a file's directory entry through QGetFileInfo, and the operating
// system as the library detects it.
#include <windows.h>

#include <iterator>

#include "commands.h"
#include "common/errors.h"
#include "common/text.h"
#include "qel_fileinfo.h"
#include "qel_osversion.h"

namespace qelctl {

namespace {

using qeltool::Format;
using qeltool::JsonWriter;
using qeltool::Utf8;

// One row type serves two kinds of lookup: AttributeNames uses value as a mask to test, while
// NameOf compares it as a whole code. A table made for one must not go to the other, since OS
// codes and architectures are not sets of bits.
struct NamedBit {
  uint32_t value;
  const char *name;
};

// The file attribute bits by their names (FILE_ATTRIBUTE_ without the prefix), lowest bit first.
constexpr NamedBit kAttributes[] = {
    {0x1, "READONLY"},
    {0x2, "HIDDEN"},
    {0x4, "SYSTEM"},
    {0x10, "DIRECTORY"},
    {0x20, "ARCHIVE"},
    {0x40, "DEVICE"},
    {0x80, "NORMAL"},
    {0x100, "TEMPORARY"},
    {0x200, "SPARSE_FILE"},
    {0x400, "REPARSE_POINT"},
    {0x800, "COMPRESSED"},
    {0x1000, "OFFLINE"},
    {0x2000, "NOT_CONTENT_INDEXED"},
    {0x4000, "ENCRYPTED"},
    {0x8000, "INTEGRITY_STREAM"},
    {0x10000, "VIRTUAL"},
    {0x20000, "NO_SCRUB_DATA"},
    {0x40000, "RECALL_ON_OPEN"},
    {0x80000, "PINNED"},
    {0x100000, "UNPINNED"},
    {0x400000, "RECALL_ON_DATA_ACCESS"},
};

// The # operator takes the argument as it is spelled, before macro expansion, so the name comes
// out as the constant's own identifier and cannot drift from the value beside it.
#define QEL_NAMED(value) \
  { value, #value }
// Every OS code the library's detection can give, by its constant in qel_osversion.h.
constexpr NamedBit kOsCodes[] = {
    QEL_NAMED(QEL_OS_95_UNKNOWN),  QEL_NAMED(QEL_OS_95),         QEL_NAMED(QEL_OS_98),
    QEL_NAMED(QEL_OS_ME),          QEL_NAMED(QEL_OS_NT_UNKNOWN), QEL_NAMED(QEL_OS_NT4),
    QEL_NAMED(QEL_OS_2000),        QEL_NAMED(QEL_OS_XP),         QEL_NAMED(QEL_OS_2003),
    QEL_NAMED(QEL_OS_XP_X64),      QEL_NAMED(QEL_OS_XP_IA64),    QEL_NAMED(QEL_OS_2003_X64),
    QEL_NAMED(QEL_OS_2003_IA64),   QEL_NAMED(QEL_OS_VISTA),      QEL_NAMED(QEL_OS_VISTA_X64),
    QEL_NAMED(QEL_OS_VISTA_IA64),  QEL_NAMED(QEL_OS_2008),       QEL_NAMED(QEL_OS_2008_X64),
    QEL_NAMED(QEL_OS_2008_IA64),   QEL_NAMED(QEL_OS_7),          QEL_NAMED(QEL_OS_7_X64),
    QEL_NAMED(QEL_OS_7_IA64),      QEL_NAMED(QEL_OS_2008R2),     QEL_NAMED(QEL_OS_2008R2_X64),
    QEL_NAMED(QEL_OS_2008R2_IA64), QEL_NAMED(QEL_OS_8),          QEL_NAMED(QEL_OS_81),
    QEL_NAMED(QEL_OS_8_X64),       QEL_NAMED(QEL_OS_81_X64),     QEL_NAMED(QEL_OS_8_IA64),
    QEL_NAMED(QEL_OS_81_IA64),     QEL_NAMED(QEL_OS_10),         QEL_NAMED(QEL_OS_10_X64),
    QEL_NAMED(QEL_OS_10_IA64),
};
#undef QEL_NAMED

// Looked up with NameOf by the whole value. ARM64 stands as the plain number 12, so the table also
// compiles with headers that lack a constant for it.
constexpr NamedBit kArchitectures[] = {
    {PROCESSOR_ARCHITECTURE_INTEL, "x86"},
    {PROCESSOR_ARCHITECTURE_ARM, "ARM"},
    {PROCESSOR_ARCHITECTURE_IA64, "IA64"},
    {PROCESSOR_ARCHITECTURE_AMD64, "x64"},
    {12, "ARM64"},
};

// Linear search over a table whose length N is deduced from the array itself, so adding a row
// needs no other change. The result points to a string literal and needs no freeing.
template <size_t N>
const char *NameOf(const NamedBit (&table)[N], uint32_t value) {
  for (const auto &entry : table) {
    if (entry.value == value) return entry.name;
  }
  // An unknown value gives an empty string and not NULL: RunOs dereferences the result for one
  // table and builds a std::string from it for the other, and neither would survive a null
  // pointer.
  return "";
}

// Splits an attribute word into names, in the order of kAttributes. For example 0x21 gives
// READONLY and ARCHIVE, and 0x200020 gives ARCHIVE and then "0x200000", a bit without a row. Zero
// gives an empty list, which RunStat prints as "none".
std::vector<std::string> AttributeNames(uint32_t attributes) {
  std::vector<std::string> names;
  uint32_t known = 0;
  for (const auto &bit : kAttributes) {
    known |= bit.value;
    if (attributes & bit.value) names.push_back(bit.name);
  }
  // Bits without a name are gathered into a single hexadecimal entry, so the list still accounts
  // for the whole value.
  if (attributes & ~known)
    names.push_back(Format("0x%lX", static_cast<unsigned long>(attributes & ~known)));
  return names;
}

// ISO 8601 in UTC with the record's full resolution: 2024-05-01T12:30:00.1234567Z.
std::string IsoTime(const FILETIME &time) {
  SYSTEMTIME utc{};
  // The conversion refuses values with the top bit set. The raw 64 bits are then shown, high half
  // first, so that one odd time does not cost the rest of the record.
  if (!FileTimeToSystemTime(&time, &utc)) {
    return Format("(not a time: 0x%08lX%08lX)", static_cast<unsigned long>(time.dwHighDateTime),
                  static_cast<unsigned long>(time.dwLowDateTime));
  }
  // SYSTEMTIME stops at milliseconds, so the seven fraction digits have to come from the raw count
  // of 100 ns ticks.
  const unsigned long long ticks =
      (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // A second has 10,000,000 ticks and the FILETIME epoch falls on a whole second, so the remainder
  // is the fraction: 1234567 prints as .1234567 and 5 as .0000005. The zero padding in %07u is
  // what keeps the second case right.
  return Format("%04u-%02u-%02uT%02u:%02u:%02u.%07uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                utc.wMinute, utc.wSecond, static_cast<unsigned>(ticks % 10000000ull));
}

// QGetFileInfo reads only full paths; a relative one is made full the way the system would.
std::wstring FullPath(const std::wstring &path) {
  // Two leading backslashes (UNC and device paths) or a drive, colon and backslash count as full.
  // "C:name", "\name" and "C:/name" do not, and go through GetFullPathNameW, which also settles
  // the current directory and forward slashes.
  const bool absolute = (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') ||
                        (path.size() >= 3 && path[1] == L':' && path[2] == L'\\');
  if (absolute || (path.size() >= 4 && path.compare(0, 4, L"\\??\\") == 0)) return path;
  // 32767 units is the longest path the system handles, plus one for the terminator.
  std::wstring full(32768, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success the length leaves out the terminator and is below the buffer size; a buffer too
  // small gives the size needed instead, and 0 means failure. In the last two cases the caller
  // goes on with the path as it was given.
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  return full;
}

// Why QGetFileInfo may have failed (it leaves no reason of its own): what the system says of the
// path.
std::string WhyNoRecord(const std::wstring &path) {
  // This is a second look at the path after the failure, so it reports the state now, which may
  // have changed in between. GetLastError has to follow directly, before another call can
  // overwrite it.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return qeltool::DescribeError(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return "a directory (QGetFileInfo describes files only)";
  return "its directory entry could not be read";
}

using IsWow64ProcessFn = BOOL(WINAPI *)(HANDLE, BOOL *);
using GetNativeSystemInfoFn = void(WINAPI *)(SYSTEM_INFO *);

// Finds an export at run time, so that qelctl still starts on a system whose kernel32 lacks it.
// The result is NULL there and the caller has to test it. Fn must match the export's real
// signature, as the casts switch off the compiler's check.
template <typename Fn>
Fn Kernel32Entry(const char *name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

// Builds the JSON and the text side by side while going through the paths and writes one of them
// at the end. A path that fails gets an entry with "ok" false in the JSON and does not stop the
// others.
int RunStat(Context &context) {
  if (context.args.positional.empty()) return UsageError(context, "missing the path of a file");
  const bool json_output = context.args.Has("--json");
  JsonWriter json;
  json.BeginObject().Key("files").BeginArray();
  std::string text;
  int exit_code = kExitOk;
  for (const auto &argument : context.args.positional) {
    const std::wstring path = FullPath(argument);
    FileInfoRecord record{};
    if (!QGetFileInfo(path.c_str(), &record, nullptr)) {
      const std::string why = WhyNoRecord(path);
      // Set on failure and not reset by a later success, so one bad path among several decides the
      // exit code.
      exit_code = Failure(context, Utf8(path) + ": QGetFileInfo failed: " + why);
      json.BeginObject()
          .Field("path", Utf8(path))
          .Field("ok", false)
          .Field("error", why)
          .EndObject();
      continue;
    }
    // The record holds the size in two 32-bit halves. The high half is widened before the shift,
    // or its bits would be lost: high 1 and low 0 make 4294967296 bytes.
    const uint64_t size = (static_cast<uint64_t>(record.size_high) << 32) | record.size_low;
    const std::vector<std::string> names = AttributeNames(record.attributes);
    std::string joined;
    for (const auto &name : names) joined += (joined.empty() ? "" : ", ") + name;
    json.BeginObject()
        .Field("path", Utf8(path))
        .Field("ok", true)
        .Field("size", static_cast<int64_t>(size))
        .Field("attributes", record.attributes)
        .Strings("attribute_names", names)
        .Field("created", IsoTime(record.creation_time))
        .Field("accessed", IsoTime(record.last_access_time))
        .Field("written", IsoTime(record.last_write_time))
        .EndObject();
    text += Utf8(path) + "\n";
    text += Format("  size        %llu bytes\n", static_cast<unsigned long long>(size));
    text += Format("  attributes  %s (0x%08lX)\n", joined.empty() ? "none" : joined.c_str(),
                   static_cast<unsigned long>(record.attributes));
    text += "  created     " + IsoTime(record.creation_time) + "\n";
    text += "  accessed    " + IsoTime(record.last_access_time) + "\n";
    text += "  written     " + IsoTime(record.last_write_time) + "\n";
  }
  json.EndArray().EndObject();
  Out(json_output ? json.text() + "\n" : text);
  return exit_code;
}

int RunOs(Context &context) {
  if (!context.args.positional.empty()) return UsageError(context, "os takes no arguments");
  const uint32_t type = GetOSType();
  const uint32_t code = GetOSVersion();
  const char *version = GetOSVersionString();
  // May be empty for a code without a row. The text output then says "(no public constant)", while
  // the JSON keeps the empty string.
  const char *code_name = NameOf(kOsCodes, code);
  const char *type_name = type == QEL_OS_TYPE_NT   ? "NT family"
                          : type == QEL_OS_TYPE_95 ? "95 family"
                                                   : "unknown";

  BOOL wow64 = FALSE;
  const auto is_wow64 = Kernel32Entry<IsWow64ProcessFn>("IsWow64Process");
  // Known only when the export exists and the call succeeds; the null test has to come first.
  // Otherwise wow64 keeps its initial FALSE, which must not be read as "no", so both outputs look
  // at wow64_known before it.
  const bool wow64_known = is_wow64 != nullptr && is_wow64(GetCurrentProcess(), &wow64);
  SYSTEM_INFO native{};
  // Under WOW64 GetSystemInfo describes the emulated x86 processor, so the native call is
  // preferred and the other is the fallback where the export is missing.
  if (const auto native_info = Kernel32Entry<GetNativeSystemInfoFn>("GetNativeSystemInfo")) {
    native_info(&native);
  } else {
    GetSystemInfo(&native);
  }
  std::string architecture = NameOf(kArchitectures, native.wProcessorArchitecture);
  if (architecture.empty()) architecture = Format("architecture %u", native.wProcessorArchitecture);

  if (context.args.Has("--json")) {
    JsonWriter json;
    json.BeginObject()
        .Field("type", type)
        .Field("type_name", type_name)
        .Field("code", code)
        .Field("code_hex", Format("0x%04lX", static_cast<unsigned long>(code)))
        .Field("code_name", code_name)
        .Field("version", version)
        .Key("wow64");
    // null keeps "could not be told" apart from false for a program that reads the JSON.
    if (wow64_known) {
      json.Bool(wow64 != FALSE);
    } else {
      json.Null();
    }
    json.Field("native_architecture", architecture).EndObject();
    Out(json.text() + "\n");
    return kExitOk;
  }
  std::string text = Format("type     %lu (%s)\n", static_cast<unsigned long>(type), type_name);
  text += Format("code     0x%04lX %s\n", static_cast<unsigned long>(code),
                 *code_name != '\0' ? code_name : "(no public constant)");
  // The std::string makes this a comparison of contents; comparing the two char pointers would
  // compare addresses.
  text += Format("version  %s%s\n", version, std::string(version) == "0" ? " (none decided)" : "");
  text += "wow64    " +
          std::string(!wow64_known ? "unknown (no IsWow64Process: a system before XP SP2)"
                      : wow64      ? "yes: a 32-bit process on a 64-bit system"
                                   : "no") +
          "\n";
  text += "native   " + architecture + "\n";
  Out(text);
  return kExitOk;
}

}  // namespace qelctl
