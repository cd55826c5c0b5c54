// Path forms and the splitting of a path into parent directory and last component: pure string
// routines, checked against tables of inputs and their expected results.
#include <gtest/gtest.h>

#include <string>

#include "fileinfo/fileinfo_internal.h"

namespace {

std::wstring Text(const qel::WideName &name) { return name ? name.get() : L"<null>"; }

// Tests the three conversions on every form of the reference table and on the edge cases around
// it: a device path is a UNC path, a lower-case "unc" is no UNC remainder, only the first of two
// prefixes goes, and inputs too short for a drive or UNC form pass unchanged.
TEST(PathForms, ConversionTable) {
  struct Case {
    const wchar_t *input, *stripped, *win32, *nt;
  } cases[] = {
      {L"C:\\dir", L"C:\\dir", L"C:\\dir", L"\\??\\C:\\dir"},
      {L"\\\\server\\share", L"\\\\server\\share", L"\\\\server\\share", L"\\??\\UNC\\server\\share"},
      {L"\\\\?\\C:\\dir", L"C:\\dir", L"C:\\dir", L"\\??\\C:\\dir"},
      {L"\\\\?\\UNC\\server\\share", L"UNC\\server\\share", L"\\\\server\\share",
       L"\\??\\UNC\\server\\share"},
      {L"\\??\\C:\\dir", L"C:\\dir", L"C:\\dir", L"\\??\\C:\\dir"},
      {L"\\??\\UNC\\server\\share", L"UNC\\server\\share", L"\\\\server\\share",
       L"\\??\\UNC\\server\\share"},
      {L"UNC\\server\\share", L"UNC\\server\\share", L"\\\\server\\share", L"\\??\\UNC\\server\\share"},
      {L"C:\\", L"C:\\", L"C:\\", L"\\??\\C:\\"},
      {L"C:", L"C:", L"C:", L"C:"},
      {L"dir\\file", L"dir\\file", L"dir\\file", L"dir\\file"},
      // a device path is not a prefix: two backslashes make it a UNC path
      {L"\\\\.\\C:\\dir", L"\\\\.\\C:\\dir", L"\\\\.\\C:\\dir", L"\\??\\UNC\\.\\C:\\dir"},
      // prefix tests are exact, with case
      {L"\\\\?\\unc\\server\\share", L"unc\\server\\share", L"unc\\server\\share", L"unc\\server\\share"},
      {L"unc\\server\\share", L"unc\\server\\share", L"unc\\server\\share", L"unc\\server\\share"},
      {L"\\\\?\\c:\\dir", L"c:\\dir", L"c:\\dir", L"\\??\\c:\\dir"},
      // only the first of two prefixes goes; what remains is taken as it is
      {L"\\\\?\\\\??\\C:\\dir", L"\\??\\C:\\dir", L"\\??\\C:\\dir", L"\\??\\C:\\dir"},
      {L"\\??\\\\\\?\\C:\\dir", L"\\\\?\\C:\\dir", L"\\\\?\\C:\\dir",
       L"\\??\\UNC\\?\\C:\\dir"},
      // too short for a drive or UNC form
      {L"\\\\", L"\\\\", L"\\\\", L"\\\\"},
      {L"", L"", L"", L""},
      {L"\\\\?\\", L"", L"", L""},
      {L"\\\\?", L"\\\\?", L"\\\\?", L"\\??\\UNC\\?"},
      {L"\\??\\UNC\\", L"UNC\\", L"\\\\", L"\\\\"},
      // drive-relative, rooted without a drive, native object paths: unchanged
      {L"C:dir", L"C:dir", L"C:dir", L"C:dir"},
      {L"\\dir\\file", L"\\dir\\file", L"\\dir\\file", L"\\dir\\file"},
      {L"\\Device\\HarddiskVolume1\\x", L"\\Device\\HarddiskVolume1\\x", L"\\Device\\HarddiskVolume1\\x",
       L"\\Device\\HarddiskVolume1\\x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::wstring(c.input)));
    EXPECT_EQ(Text(qel::StripLongPathPrefix(c.input)), c.stripped);
    EXPECT_EQ(Text(qel::ToWin32Path(c.input)), c.win32);
    EXPECT_EQ(Text(qel::ToNtPath(c.input)), c.nt);
  }
}

// Tests what the query opens and what it asks the directory for: the parent keeps the backslash
// after a drive's colon (C:\file lists C:\), a path without a backslash has no parent, and the
// last component is what follows the last backslash.
TEST(PathForms, ParentAndLastComponent) {
  struct Case {
    const wchar_t *path, *parent, *last;
  } cases[] = {
      {L"C:\\dir\\file.txt", L"C:\\dir", L"file.txt"},
      {L"C:\\file.txt", L"C:\\", L"file.txt"},
      {L"\\??\\C:\\file.txt", L"\\??\\C:\\", L"file.txt"},
      {L"\\\\?\\C:\\dir\\sub\\f", L"\\\\?\\C:\\dir\\sub", L"f"},
      {L"\\\\server\\share\\f", L"\\\\server\\share", L"f"},
      {L"C:\\dir\\", L"C:\\dir", L""},
      {L"C:\\", L"C:\\", L""},
      {L"\\file", L"", L"file"},
      {L":\\file", L":\\", L"file"},
      {L"file.txt", L"<null>", L"file.txt"},
      {L"C:file.txt", L"<null>", L"C:file.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::wstring(c.path)));
    EXPECT_EQ(Text(qel::GetParentDirectory(c.path)), c.parent);
    EXPECT_STREQ(qel::GetLastPathComponent(c.path), c.last);
  }
}

}  // namespace
