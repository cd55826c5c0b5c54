// The named objects of the two namespaces this process sees, listed through the native object
// directory query (NtOpenDirectoryObject, NtQueryDirectoryObject, looked up in ntdll at run time):
// \BaseNamedObjects for the global namespace and \Sessions\<n>\BaseNamedObjects for this session's.
// The control sections "*_CTRL" among them are told apart: a shared heap's (524 bytes, beside its
// mutex "*_MTX") from an administration block's (8 bytes, beside its version section "*_<id>").
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelctl {

enum class Namespace { kGlobal, kSession };

struct DirectoryEntry {
  std::wstring name;
  std::wstring type;  // "Section", "Mutant", "Event", ...
};

struct NamespaceListing {
  Namespace space = Namespace::kSession;
  std::wstring directory;  // the object directory's path
  bool listed = false;
  std::string failure;  // why not: the native status and its meaning
  std::vector<DirectoryEntry> entries;
};

// The namespaces to look in: the global one, this session's, or both. In session 0 (services) the
// session namespace is the global one and is listed once, as global.
std::vector<NamespaceListing> ListNamespaces(bool global, bool session);

enum class ControlKind { kHeap, kBlock, kOther };

struct ControlSection {
  Namespace space;
  std::wstring stem;       // the name without "_CTRL"
  uint64_t section_bytes;  // as the system reports the section's size (0: not known)
  ControlKind kind;
  std::string evidence;  // what told the kind
};

// Every "*_CTRL" section of the listings, with its kind.
std::vector<ControlSection> FindControlSections(const std::vector<NamespaceListing> &listings);

// "global" or "session".
const char *NamespaceName(Namespace space);
// The name a Win32 call opens the object by: "Global\<name>" or "Local\<name>" (the bare name on
// systems without object namespaces).
std::wstring OpenableName(Namespace space, const std::wstring &name);
const char *ControlKindName(ControlKind kind);

}  // namespace qelctl
