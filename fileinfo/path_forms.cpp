// Path forms: the drive, UNC and prefixed ways of writing a path, converted by exact prefix tests
// (with case: a lower-case "unc\" is not "UNC\").
#include <cwchar>

#include "fileinfo/fileinfo_internal.h"
#include "qel_memory.h"

namespace qel {
namespace {

constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kObjectManagerPrefix[] = L"\\??\\";
constexpr wchar_t kUncRemainder[] = L"UNC\\";
constexpr wchar_t kUncPrefix[] = L"\\\\";
constexpr wchar_t kNtUncPrefix[] = L"\\??\\UNC\\";
// Length of both kLongPathPrefix and kObjectManagerPrefix; StripLongPathPrefix skips this many
// characters whichever matched, so the three must change together.
constexpr size_t kPrefixLength = 4;

bool StartsWith(const wchar_t *text, const wchar_t *prefix) {
  // The comparison stops at the terminator of a text shorter than the prefix, so short and empty
  // strings simply do not match.
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// A new string: head followed by tail.
WideName Concatenate(const wchar_t *head, const wchar_t *tail) {
  const size_t head_length = std::wcslen(head);
  const size_t tail_length = std::wcslen(tail);
  const size_t bytes = (head_length + tail_length + 1) * sizeof(wchar_t);
  WideName joined(static_cast<wchar_t *>(Qmalloc(static_cast<uint32_t>(bytes), 0)));
  if (!joined) return joined;
  std::wmemcpy(joined.get(), head, head_length);
  // The extra character is the tail's terminator, which ends the joined string.
  std::wmemcpy(joined.get() + head_length, tail, tail_length + 1);
  return joined;
}

}  // namespace

WideName StripLongPathPrefix(const wchar_t *path) {
  if (StartsWith(path, kLongPathPrefix) || StartsWith(path, kObjectManagerPrefix))
    return WideName(Qwcsdup(path + kPrefixLength));
  return WideName(Qwcsdup(path));
}

WideName ToWin32Path(const wchar_t *path) {
  WideName stripped = StripLongPathPrefix(path);
  // Traced: "\\?\UNC\srv\share" is stripped to "UNC\srv\share", then joined as "\\srv\share".
  if (!stripped || !StartsWith(stripped.get(), kUncRemainder)) return stripped;
  return Concatenate(kUncPrefix, stripped.get() + std::wcslen(kUncRemainder));
}

WideName ToNtPath(const wchar_t *path) {
  WideName win32 = ToWin32Path(path);
  // The length test also keeps text[2] below inside the string: "C:" has only two characters
  // before its terminator.
  if (!win32 || std::wcslen(win32.get()) < 3) return win32;
  const wchar_t *text = win32.get();
  if (StartsWith(text, kUncPrefix)) return Concatenate(kNtUncPrefix, text + std::wcslen(kUncPrefix));
  if (text[1] == L':' && text[2] == L'\\') return Concatenate(kObjectManagerPrefix, text);
  return win32;
}

}  // namespace qel
