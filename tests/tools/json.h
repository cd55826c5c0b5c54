// A small JSON reader for the tests: qelctl's --json output parsed into values, so a test asserts
// on fields instead of on text. Strict enough to fail on malformed output (trailing text, bad
// escapes).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tooltest {

// Turns text into a tree of values by recursive descent: Parse starts ParseValue, which calls
// itself for members and items, and they all share one position that each helper moves past what
// it has consumed. A syntax error travels up as false, and Parse then drops the partial tree.
// Reading does not fail: an accessor asked for the wrong kind gives a fallback, and a lookup that
// finds nothing gives a shared missing value, so a chain such as ["tables"][0]["entries"] can be
// written without checks between the steps.
class Json {
 public:
  enum class Kind { kMissing, kNull, kBool, kNumber, kString, kArray, kObject };

  // The document, or a value of kind kMissing when the text is not exactly one JSON value.
  static Json Parse(const std::string &text) {
    size_t at = 0;
    Json value;
    if (!ParseValue(text, &at, &value)) return Json();
    SkipSpace(text, &at);
    // Whitespace may follow the value, but anything else there makes the whole document missing.
    return at == text.size() ? value : Json();
  }

  Kind kind() const { return kind_; }
  bool missing() const { return kind_ == Kind::kMissing; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // A missing or non-boolean value also reads as false, so false alone does not show that the
  // field was there.
  bool boolean() const { return kind_ == Kind::kBool && boolean_; }
  // The fallback is INT64_MIN rather than 0, so an absent count does not pass for a real zero.
  int64_t number() const { return kind_ == Kind::kNumber ? number_ : INT64_MIN; }
  const std::string &str() const { return text_; }
  size_t size() const {
    return kind_ == Kind::kArray ? items_.size() : kind_ == Kind::kObject ? members_.size() : 0;
  }

  // A member of an object, an item of an array; a missing value otherwise.
  const Json &operator[](const std::string &key) const {
    // Only objects fill members_, so other kinds find nothing here. The reference returned points
    // into this value; copy it when this value is a temporary.
    auto found = members_.find(key);
    return found == members_.end() ? Missing() : found->second;
  }
  const Json &operator[](size_t index) const {
    return index < items_.size() ? items_[index] : Missing();
  }
  const std::vector<Json> &items() const { return items_; }

  // The first item of an array whose member key is the string value.
  const Json &Find(const std::string &key, const std::string &value) const {
    for (const auto &item : items_) {
      // The kind check matters because str() of an absent member is empty and would otherwise
      // match an empty value.
      if (item[key].kind() == Kind::kString && item[key].str() == value) return item;
    }
    return Missing();
  }
  // Whether an array of strings has one that contains the text.
  bool AnyContains(const std::string &text) const {
    for (const auto &item : items_) {
      if (item.str().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static const Json &Missing() {
    static const Json missing;
    return missing;
  }
  static void SkipSpace(const std::string &text, size_t *at) {
    while (*at < text.size() &&
           (text[*at] == ' ' || text[*at] == '\n' || text[*at] == '\r' || text[*at] == '\t')) {
      ++*at;
    }
  }
  static bool Literal(const std::string &text, size_t *at, const char *word) {
    const std::string expected(word);
    // A mismatch leaves the position alone, so the caller can try the next word from the same
    // place.
    if (text.compare(*at, expected.size(), expected) != 0) return false;
    *at += expected.size();
    return true;
  }
  static bool ParseString(const std::string &text, size_t *at, std::string *out) {
    if (*at >= text.size() || text[*at] != '"') return false;
    ++*at;
    while (*at < text.size()) {
      const char c = text[(*at)++];
      if (c == '"') return true;
      // The cast keeps UTF-8 bytes of 0x80 and above, negative where char is signed, from being
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (*at >= text.size()) return false;
      const char e = text[(*at)++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (*at + 4 > text.size()) return false;
          const long code = std::strtol(text.substr(*at, 4).c_str(), nullptr, 16);
          *at += 4;
          // Codes below 0x80 are one byte in UTF-8, so a single char holds the result: 001b gives
          // 27.
          if (code >= 0x80) return false;  // qelctl escapes control characters only
          *out += static_cast<char>(code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // On success the position is just past the value; on failure both position and value may be half
  // done and must be discarded.
  static bool ParseValue(const std::string &text, size_t *at, Json *value) {
    SkipSpace(text, at);
    if (*at >= text.size()) return false;
    const char c = text[*at];
    if (c == '{') {
      value->kind_ = Kind::kObject;
      ++*at;
      SkipSpace(text, at);
      // The empty object is accepted only here; after a comma the loop demands another key, so
      // {"a":1,} fails.
      if (*at < text.size() && text[*at] == '}') return ++*at, true;
      for (;;) {
        std::string key;
        SkipSpace(text, at);
        if (!ParseString(text, at, &key)) return false;
        SkipSpace(text, at);
        if (*at >= text.size() || text[(*at)++] != ':') return false;
        Json member;
        if (!ParseValue(text, at, &member)) return false;
        // With a duplicate key the last value wins.
        value->members_[key] = member;
        SkipSpace(text, at);
        if (*at >= text.size()) return false;
        const char next = text[(*at)++];
        if (next == '}') return true;
        if (next != ',') return false;
      }
    }
    if (c == '[') {
      value->kind_ = Kind::kArray;
      ++*at;
      SkipSpace(text, at);
      if (*at < text.size() && text[*at] == ']') return ++*at, true;
      for (;;) {
        Json item;
        if (!ParseValue(text, at, &item)) return false;
        value->items_.push_back(item);
        SkipSpace(text, at);
        if (*at >= text.size()) return false;
        const char next = text[(*at)++];
        if (next == ']') return true;
        if (next != ',') return false;
      }
    }
    if (c == '"') {
      value->kind_ = Kind::kString;
      return ParseString(text, at, &value->text_);
    }
    if (Literal(text, at, "true")) return value->kind_ = Kind::kBool, value->boolean_ = true, true;
    if (Literal(text, at, "false"))
      return value->kind_ = Kind::kBool, value->boolean_ = false, true;
    if (Literal(text, at, "null")) return value->kind_ = Kind::kNull, true;
    const size_t start = *at;
    if (text[*at] == '-') ++*at;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') ++*at;
    // Text that starts no known value also ends up here and fails, having no digits. Only integers
    // are read: 1.5 stops at the dot, which the caller then rejects.
    if (*at == start || (*at == start + 1 && text[start] == '-')) return false;
    value->kind_ = Kind::kNumber;
    // strtoll clamps a number outside the 64-bit range to the nearest limit.
    value->number_ = std::strtoll(text.substr(start, *at - start).c_str(), nullptr, 10);
    return true;
  }

  Kind kind_ = Kind::kMissing;
  bool boolean_ = false;
  int64_t number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

}  // namespace tooltest
