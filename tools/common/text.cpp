/*
 * Converts text between UTF-16, UTF-8 and the ANSI code page, formats it printf-style, and builds
 * JSON and aligned tables in memory. The conversions and Format work in two passes: one call
 * measures, the string is sized to match, a second call fills it. The JSON writer places commas
 * through BeforeValue, which reads a stack with one flag per open container, so opens and closes
 * have to balance. The table keeps its rows as given and works out column widths only when
 * rendered.
 */
#include "common/text.h"

#include <cstdarg>
#include <cstdio>

namespace qeltool {

// Empty text returns early because WideCharToMultiByte fails on a length of zero. The length is
// passed explicitly, so embedded zero characters are converted too and no terminator is counted.
std::string Utf8(const std::wstring &text) {
  if (text.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string result(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        bytes, nullptr, nullptr);
  }
  return result;
}

namespace {

std::wstring WideFrom(UINT code_page, const std::string &text) {
  if (text.empty()) return {};
  const int units =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(units > 0 ? units : 0, L'\0');
  if (units > 0) {
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        units);
  }
  return result;
}

}  // namespace

std::wstring WideFromUtf8(const std::string &text) { return WideFrom(CP_UTF8, text); }
std::wstring WideFromAnsi(const std::string &text) { return WideFrom(CP_ACP, text); }

// WC_NO_BEST_FIT_CHARS stops Windows from substituting a lookalike character, which would silently
// turn one name into another. On false, *narrow is left empty; empty text counts as success.
bool ToAnsi(const std::wstring &text, std::string *narrow) {
  narrow->clear();
  if (text.empty()) return true;
  BOOL defaulted = FALSE;
  const int bytes =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, &defaulted);
  if (bytes <= 0 || defaulted) return false;
  narrow->resize(bytes);
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                      narrow->data(), bytes, nullptr, nullptr);
  return true;
}

std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring consumes the argument list it is given, so it gets a copy and args stays fresh for
  // the second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result(length > 0 ? length : 0, '\0');
  // The extra byte is for the terminator vsnprintf writes, which lands on the string's own
  // terminator.
  if (length > 0) std::vsnprintf(result.data(), result.size() + 1, format, args);
  va_end(args);
  return result;
}

std::string Preview(const uint8_t *bytes, size_t size, size_t max_bytes) {
  // A text version usually ends in its terminator and zero padding: those are left out.
  size_t content = size;
  while (content > 0 && bytes[content - 1] == 0) --content;
  // The limit counts source bytes, not output characters: a byte shown as \x01 uses one of
  // max_bytes but four characters.
  const size_t shown = content < max_bytes ? content : max_bytes;
  std::string result = "\"";
  for (size_t i = 0; i < shown; ++i) {
    const uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      result += '\\';
      result += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      result += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      result += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else {
      result += Format("\\x%02X", c);
    }
  }
  result += '"';
  // Compared with content, not size, so dropped trailing zeros never count as a cut: "ab" and 98
  // zeros is shown whole.
  if (shown < content) result += "...";
  return result;
}

std::string JsonEscape(const std::string &text) {
  std::string result;
  for (const char c : text) {
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // escaped as control characters instead of passing through.
        if (static_cast<unsigned char>(c) < 0x20) {
          result += Format("\\u%04x", static_cast<unsigned char>(c));
        } else {
          result += c;
        }
    }
  }
  return result;
}

// A value right after its key needs no comma, as Key has already placed one if due. For
// {"a":1,"b":2} the flag is true at "a", so no comma, and false at "b", so one is added. Outside a
// container nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

JsonWriter &JsonWriter::Open(char bracket) {
  BeforeValue();
  text_ += bracket;
  first_.push_back(true);
  return *this;
}

// Needs an open container, since it pops that container's flag. The parent's flag was already
// cleared by Open, so the next sibling gets its comma.
JsonWriter &JsonWriter::Close(char bracket) {
  text_ += bracket;
  first_.pop_back();
  return *this;
}

JsonWriter &JsonWriter::Key(const std::string &key) {
  BeforeValue();
  text_ += '"' + JsonEscape(key) + "\":";
  after_key_ = true;
  return *this;
}

JsonWriter &JsonWriter::String(const std::string &value) {
  BeforeValue();
  text_ += '"' + JsonEscape(value) + '"';
  return *this;
}

JsonWriter &JsonWriter::Number(int64_t value) {
  BeforeValue();
  text_ += Format("%lld", static_cast<long long>(value));
  return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter &JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

JsonWriter &JsonWriter::Strings(const std::string &key, const std::vector<std::string> &values) {
  Key(key).BeginArray();
  for (const auto &value : values) String(value);
  return EndArray();
}

TextTable::TextTable(std::vector<std::string> heading, std::vector<bool> right_aligned)
    : right_(std::move(right_aligned)) {
  // Columns without a flag become left-aligned. This must precede the move of heading, whose size
  // it reads.
  right_.resize(heading.size(), false);
  rows_.push_back(std::move(heading));
}

// Short rows gain empty cells and long ones lose the excess, because Render indexes widths and
// right_ by column.
void TextTable::Add(std::vector<std::string> row) {
  row.resize(rows_.front().size());
  rows_.push_back(std::move(row));
}

std::string TextTable::Render(const std::string &indent) const {
  std::vector<size_t> widths(rows_.front().size(), 0);
  for (const auto &row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      // Width is counted in UTF-16 units rather than bytes, so an accented letter of two UTF-8
      // bytes takes one column.
      const size_t width = WideFromUtf8(row[i]).size();
      if (width > widths[i]) widths[i] = width;
    }
  }
  std::string text;
  for (const auto &row : rows_) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - WideFromUtf8(row[i]).size(), ' ');
      const bool last = i + 1 == row.size();
      if (right_[i]) {
        line += pad + row[i];
      } else {
        line += row[i];
        if (!last) line += pad;
      }
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace qeltool
