// Text for the tools: UTF-8 output of wide strings, the narrow (ANSI code page) names the library's
// narrow exports take, and a small JSON writer for machine-readable output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qeltool {

// UTF-8 form of a wide string (what the tools print).
std::string Utf8(const std::wstring &text);
std::wstring WideFromUtf8(const std::string &text);
// The ANSI code page form, as a narrow main() would receive it; false when a character has none.
bool ToAnsi(const std::wstring &text, std::string *narrow);
std::wstring WideFromAnsi(const std::string &text);

// printf into a std::string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The bytes as a short quoted preview: printable ASCII as is, \n \r \t, the rest as \xNN, trailing
// zero bytes left out, at most max_bytes ("..." after the quote when cut).
std::string Preview(const uint8_t *bytes, size_t size, size_t max_bytes = 60);

// A JSON text written front to back: objects, arrays, and values of the usual kinds. Keys and
// strings are UTF-8 and escaped here.
class JsonWriter {
 public:
  JsonWriter &BeginObject() { return Open('{'); }
  JsonWriter &EndObject() { return Close('}'); }
  JsonWriter &BeginArray() { return Open('['); }
  JsonWriter &EndArray() { return Close(']'); }
  JsonWriter &Key(const std::string &key);
  JsonWriter &String(const std::string &value);
  JsonWriter &Number(int64_t value);
  JsonWriter &Bool(bool value);
  JsonWriter &Null();
  // Key and value in one step.
  JsonWriter &Field(const std::string &key, const std::string &value) {
    return Key(key).String(value);
  }
  JsonWriter &Field(const std::string &key, const char *value) { return Key(key).String(value); }
  JsonWriter &Field(const std::string &key, int64_t value) { return Key(key).Number(value); }
  JsonWriter &Field(const std::string &key, uint32_t value) { return Key(key).Number(value); }
  JsonWriter &Field(const std::string &key, int32_t value) { return Key(key).Number(value); }
  JsonWriter &Field(const std::string &key, bool value) { return Key(key).Bool(value); }
  JsonWriter &Strings(const std::string &key, const std::vector<std::string> &values);

  const std::string &text() const { return text_; }

 private:
  JsonWriter &Open(char bracket);
  JsonWriter &Close(char bracket);
  void BeforeValue();
  std::string text_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

std::string JsonEscape(const std::string &text);

// Rows printed as aligned columns, the first row the heading; numeric columns right-aligned.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> heading, std::vector<bool> right_aligned = {});
  void Add(std::vector<std::string> row);
  bool empty() const { return rows_.size() <= 1; }
  std::string Render(const std::string &indent = "") const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> right_;
};

}  // namespace qeltool
