#include "object_directory.h"

#include <winternl.h>

#include <cstring>
#include <set>
#include <utility>

#include "common/errors.h"
#include "common/heap_peer.h"
#include "common/sections.h"
#include "common/text.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_sharedheap.h"
#include "qel_shmadmin.h"

namespace qelctl {

namespace {

using qeltool::Format;
using qeltool::Utf8;

constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr ACCESS_MASK kDirectoryTraverse = 0x0002;
constexpr NTSTATUS kStatusNoMoreEntries = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusProcedureNotFound = static_cast<NTSTATUS>(0xC000007A);
// No directory holds this many objects; the bound ends a query that would never say "no more".
constexpr uint32_t kMaxEntries = 1000000;
constexpr int kMaxPasses = 6;
constexpr int kQuietPassesToEnd = 2;  // passes in a row that find nothing new

struct ObjectDirectoryInformation {
  UNICODE_STRING name;
  UNICODE_STRING type_name;
};

struct SectionBasicInformation {
  void *base_address;
  ULONG allocation_attributes;
  LARGE_INTEGER maximum_size;
};

using NtOpenDirectoryObjectFn = NTSTATUS(NTAPI *)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *);
using NtQueryDirectoryObjectFn = NTSTATUS(NTAPI *)(HANDLE, void *, ULONG, BOOLEAN, BOOLEAN, ULONG *,
                                                   ULONG *);
using NtQuerySectionFn = NTSTATUS(NTAPI *)(HANDLE, int, void *, SIZE_T, SIZE_T *);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI *)(NTSTATUS);

template <typename Fn>
Fn NtdllEntry(const char *name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr
             ? nullptr
             : reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(ntdll, name)));
}

std::string DescribeStatus(NTSTATUS status) {
  std::string text = Format("status 0x%08lX", static_cast<unsigned long>(status));
  if (auto to_dos = NtdllEntry<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError")) {
    text += ", " + qeltool::DescribeError(to_dos(status));
  }
  return text;
}

UNICODE_STRING Counted(const std::wstring &text) {
  UNICODE_STRING counted;
  counted.Buffer = const_cast<wchar_t *>(text.c_str());
  counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  counted.MaximumLength = static_cast<USHORT>(counted.Length + sizeof(wchar_t));
  return counted;
}

// A counted string the query returned, taken only when it lies inside the query's buffer.
bool TakeString(const UNICODE_STRING &counted, const std::vector<uint8_t> &buffer,
                std::wstring *out) {
  const auto *begin = reinterpret_cast<const uint8_t *>(counted.Buffer);
  const uint8_t *start = buffer.data();
  if (counted.Length == 0) {
    out->clear();
    return true;
  }
  if (begin < start || begin + counted.Length > start + buffer.size() || counted.Length % 2 != 0) {
    return false;
  }
  out->assign(reinterpret_cast<const wchar_t *>(begin), counted.Length / sizeof(wchar_t));
  return true;
}

// One pass over the directory, one entry per call: every system answers that form (some answer no
// other). false with the failure's description.
bool ListPass(NtQueryDirectoryObjectFn query, HANDLE directory,
              std::vector<DirectoryEntry> *entries, std::string *failure) {
  std::vector<uint8_t> buffer(4096);
  ULONG context = 0;
  for (uint32_t count = 0; count < kMaxEntries; ++count) {
    ULONG returned = 0;
    const NTSTATUS status = query(directory, buffer.data(), static_cast<ULONG>(buffer.size()), TRUE,
                                  count == 0, &context, &returned);
    if (status == kStatusNoMoreEntries) break;
    if ((status == kStatusBufferTooSmall || status == kStatusBufferOverflow) &&
        buffer.size() < 0x10000) {
      buffer.assign(buffer.size() * 4, 0);
      --count;
      continue;
    }
    if (status < 0) {
      *failure = DescribeStatus(status);
      return false;
    }
    const auto *info = reinterpret_cast<const ObjectDirectoryInformation *>(buffer.data());
    DirectoryEntry entry;
    if (TakeString(info->name, buffer, &entry.name) &&
        TakeString(info->type_name, buffer, &entry.type)) {
      entries->push_back(std::move(entry));
    }
  }
  return true;
}

void ListDirectory(NamespaceListing *listing) {
  auto open = NtdllEntry<NtOpenDirectoryObjectFn>("NtOpenDirectoryObject");
  auto query = NtdllEntry<NtQueryDirectoryObjectFn>("NtQueryDirectoryObject");
  if (open == nullptr || query == nullptr) {
    listing->failure =
        DescribeStatus(kStatusProcedureNotFound) + " (ntdll has no object directory query)";
    return;
  }
  UNICODE_STRING path = Counted(listing->directory);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE raw = nullptr;
  const NTSTATUS opened = open(&raw, kDirectoryQuery | kDirectoryTraverse, &attributes);
  if (opened < 0) {
    listing->failure = DescribeStatus(opened);
    return;
  }
  qel::UniqueHandle directory(raw);
  // The query's context is a position in the directory, so objects that other processes add or
  // remove meanwhile shift it and a pass can step over an entry that exists all along. Passes are
  // repeated, their entries merged, until two in a row find nothing new (at most kMaxPasses): a
  // heap is told by two entries, its section and its mutex, and under a busy directory one quiet
  // pass after the first still missed one of them now and then.
  std::set<std::pair<std::wstring, std::wstring>> seen;
  int quiet_passes = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<DirectoryEntry> entries;
    if (!ListPass(query, directory.get(), &entries, &listing->failure)) return;
    size_t added = 0;
    for (auto &entry : entries) {
      if (!seen.emplace(entry.type, entry.name).second) continue;
      listing->entries.push_back(std::move(entry));
      ++added;
    }
    quiet_passes = pass > 0 && added == 0 ? quiet_passes + 1 : 0;
    if (quiet_passes == kQuietPassesToEnd) break;
  }
  listing->listed = true;
}

bool HasEntry(const NamespaceListing &listing, const std::wstring &name, const wchar_t *type) {
  for (const auto &entry : listing.entries) {
    if (entry.type == type && _wcsicmp(entry.name.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// The section's size as the system reports it (0 when it cannot tell); Windows keeps the size a
// section was made with, Wine rounds it up to whole pages.
uint64_t SectionBytes(const std::wstring &openable) {
  auto query = NtdllEntry<NtQuerySectionFn>("NtQuerySection");
  if (query == nullptr) return 0;
  qel::UniqueHandle section(
      TOpenFileMapping(SECTION_QUERY | FILE_MAP_READ, FALSE, openable.c_str()));
  if (!section) return 0;
  SectionBasicInformation info{};
  SIZE_T returned = 0;
  if (query(section.get(), 0, &info, sizeof info, &returned) < 0) return 0;
  return static_cast<uint64_t>(info.maximum_size.QuadPart);
}

ControlSection Classify(const NamespaceListing &listing, const std::vector<NamespaceListing> &all,
                        const std::wstring &stem) {
  ControlSection found{listing.space, stem, 0, ControlKind::kOther, "no sign of either kind"};
  const std::wstring openable = OpenableName(listing.space, stem + L"_CTRL");
  found.section_bytes = SectionBytes(openable);
  // A size that is not a whole number of pages is the size the section was made with.
  if (found.section_bytes % 4096 != 0) {
    if (found.section_bytes == QEL_SH_CONTROL_BYTES) {
      found.kind = ControlKind::kHeap;
    } else if (found.section_bytes == sizeof(BlockControl)) {
      found.kind = ControlKind::kBlock;
    }
    found.evidence =
        Format("%llu-byte section", static_cast<unsigned long long>(found.section_bytes));
    return found;
  }
  // The system rounds sizes to pages: a heap's control section sits beside the heap's mutex.
  if (HasEntry(listing, stem + L"_MTX", L"Mutant")) {
    found.kind = ControlKind::kHeap;
    found.evidence = "mutex " + Utf8(stem) + "_MTX";
    return found;
  }
  // A block's control section names its current version, whose section the administration holds.
  // Later versions of a block passed as "Global\x" by a process outside session 0 are created under
  // the bare name: they may sit in the other namespace.
  BlockControl control{};
  DWORD error = 0;
  if (qeltool::ReadSectionBytes(openable, &control, sizeof control, &error) &&
      control.version_id > 0) {
    const std::wstring version = stem + L"_" + std::to_wstring(control.version_id);
    for (const auto &other : all) {
      if (HasEntry(other, version, L"Section")) {
        found.kind = ControlKind::kBlock;
        found.evidence = "version section " + Utf8(version);
        return found;
      }
    }
  }
  return found;
}

}  // namespace

const char *NamespaceName(Namespace space) {
  return space == Namespace::kGlobal ? "global" : "session";
}

const char *ControlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kHeap:
      return "heap";
    case ControlKind::kBlock:
      return "block";
    default:
      return "other";
  }
}

std::wstring OpenableName(Namespace space, const std::wstring &name) {
  if (GetOSVersion() <= QEL_OS_NT4) return name;
  return (space == Namespace::kGlobal ? L"Global\\" : L"Local\\") + name;
}

std::vector<NamespaceListing> ListNamespaces(bool global, bool session) {
  DWORD session_id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session_id)) session_id = 0;
  std::vector<NamespaceListing> listings;
  if (global || (session && session_id == 0)) {
    NamespaceListing listing;
    listing.space = Namespace::kGlobal;
    listing.directory = L"\\BaseNamedObjects";
    listings.push_back(std::move(listing));
  }
  if (session && session_id != 0) {
    NamespaceListing listing;
    listing.space = Namespace::kSession;
    listing.directory = L"\\Sessions\\" + std::to_wstring(session_id) + L"\\BaseNamedObjects";
    listings.push_back(std::move(listing));
  }
  for (auto &listing : listings) ListDirectory(&listing);
  return listings;
}

std::vector<ControlSection> FindControlSections(const std::vector<NamespaceListing> &listings) {
  static constexpr wchar_t kSuffix[] = L"_CTRL";
  constexpr size_t kSuffixUnits = 5;
  std::vector<ControlSection> sections;
  for (const auto &listing : listings) {
    for (const auto &entry : listing.entries) {
      const std::wstring &name = entry.name;
      if (entry.type != L"Section" || name.size() <= kSuffixUnits ||
          name.compare(name.size() - kSuffixUnits, kSuffixUnits, kSuffix) != 0) {
        continue;
      }
      sections.push_back(Classify(listing, listings, name.substr(0, name.size() - kSuffixUnits)));
    }
  }
  return sections;
}

}  // namespace qelctl
