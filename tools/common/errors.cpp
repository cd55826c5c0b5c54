/*
 * Turns numeric failures into text for messages. Two constant tables pair values with their
 * symbolic names and one linear search serves both; the description of a system error joins that
 * name with the message Windows gives for the value, and still yields text when either is unknown.
 */
#include "common/errors.h"

#include <iterator>

#include "common/text.h"
#include "qel_shmadmin.h"

namespace qeltool {

namespace {

struct NamedValue {
  uint32_t value;
  const char *name;
};

// The # operator takes the argument before macro expansion, so the string is the constant's name
// and not its number.
#define QEL_NAMED(value) \
  { value, #value }
constexpr NamedValue kErrors[] = {
    QEL_NAMED(ERROR_SUCCESS),
    QEL_NAMED(ERROR_FILE_NOT_FOUND),
    QEL_NAMED(ERROR_PATH_NOT_FOUND),
    QEL_NAMED(ERROR_ACCESS_DENIED),
    QEL_NAMED(ERROR_INVALID_HANDLE),
    QEL_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    QEL_NAMED(ERROR_INVALID_DATA),
    QEL_NAMED(ERROR_OUTOFMEMORY),
    QEL_NAMED(ERROR_NOT_READY),
    QEL_NAMED(ERROR_SHARING_VIOLATION),
    QEL_NAMED(ERROR_NOT_SUPPORTED),
    QEL_NAMED(ERROR_FILE_EXISTS),
    QEL_NAMED(ERROR_INVALID_PARAMETER),
    QEL_NAMED(ERROR_INSUFFICIENT_BUFFER),
    QEL_NAMED(ERROR_INVALID_NAME),
    QEL_NAMED(ERROR_ALREADY_EXISTS),
    QEL_NAMED(ERROR_NO_MORE_ITEMS),
    QEL_NAMED(ERROR_NOACCESS),
    QEL_NAMED(ERROR_NOT_OWNER),
    QEL_NAMED(ERROR_TOO_MANY_POSTS),
    QEL_NAMED(ERROR_OUT_OF_STRUCTURES),
    QEL_NAMED(ERROR_NOT_FOUND),
    QEL_NAMED(ERROR_ABANDONED_WAIT_0),
    QEL_NAMED(ERROR_NO_UNICODE_TRANSLATION),
    QEL_NAMED(ERROR_PRIVILEGE_NOT_HELD),
    QEL_NAMED(ERROR_TIMEOUT),
};

constexpr NamedValue kAdminResults[] = {
    QEL_NAMED(QELADM_OK),
    QEL_NAMED(QELADM_EXISTS),
    QEL_NAMED(QELADM_NO_RESOURCES),
    QEL_NAMED(QELADM_INVALID_ARGUMENT),
    QEL_NAMED(QELADM_NOT_INITIALIZED),
    QEL_NAMED(QELADM_SLOT_EMPTY),
    QEL_NAMED(QELADM_TABLE_FULL),
};
#undef QEL_NAMED

// The first match wins; an unknown value gives "" and not null, so callers can build a std::string
// from the result.
template <size_t N>
const char *NameIn(const NamedValue (&table)[N], uint32_t value) {
  for (const auto &entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "";
}

std::string SystemMessage(DWORD error) {
  wchar_t *buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer it allocated, hence the cast and the
  // LocalFree below; IGNORE_INSERTS is needed because no arguments are passed for placeholders
  // such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  // System messages usually end in a line break, which would split the caller's line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return Utf8(text);
}

}  // namespace

const char *ErrorName(DWORD error) { return NameIn(kErrors, error); }

const char *AdminResultName(int32_t result) {
  return NameIn(kAdminResults, static_cast<uint32_t>(result));
}

std::string DescribeError(DWORD error) {
  const std::string name = ErrorName(error);
  std::string text =
      name.empty() ? Format("error %lu", error) : Format("%s (%lu)", name.c_str(), error);
  const std::string message = SystemMessage(error);
  // A value with neither name nor message, say 70000, gives just "error 70000".
  return message.empty() ? text : text + ": " + message;
}

}  // namespace qeltool
