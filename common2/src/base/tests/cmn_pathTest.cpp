/*
 * Checks how a path is cut into folder, name and extension, and how results are bounded by the
 * given size. The folder keeps its trailing separator, the extension loses its dot, and the last
 * dot after the folder decides. One table drives the split and the two single-part functions, so
 * they must agree with each other.
 */
#include "cmn_path.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char* path;
  const char* folder;
  const char* name;
  const char* ext;
  const char* file;  // cmn_path_name
};

TEST(CmnPath, SplitNameAndExtension) {
  static const SplitCase kCases[] = {
      {"C:\\dir\\file.txt", "C:\\dir\\", "file", "txt", "file.txt"},
      {"/var/log/file.", "/var/log/", "file", "", "file."},
      {".profile", "", "", "profile", ".profile"},
      {"a.b/c", "a.b/", "c", "", "c"},  // a dot in the folder is not an extension
      {"x.tar.gz", "", "x.tar", "gz", "x.tar.gz"},
      {"C:name", "C:", "name", "", "name"},
      {"dir/", "dir/", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const SplitCase& c : kCases) {
    // The filler shows that a part that is absent gets emptied and not left alone.
    char folder[64] = "junk", name[64] = "junk", ext[64] = "junk", file[64] = "junk";
    EXPECT_EQ(cmn_path_split(c.path, folder, name, ext, 63), 0);
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
    EXPECT_EQ(cmn_path_name(c.path, file, 63), static_cast<int>(strlen(c.file))) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
    EXPECT_EQ(cmn_path_ext(c.path, ext, 63), static_cast<int>(strlen(c.ext))) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
}

TEST(CmnPath, OutputsBoundedAndEmptied) {
  char folder[4], name[4], ext[4];
  // The limit excludes the terminator: 3 characters fill a 4-byte buffer, and 63 go with the
  // 64-byte ones above.
  cmn_path_split("/long/folder/longname.extension", folder, name, ext, 3);
  EXPECT_STREQ(folder, "/lo");
  EXPECT_STREQ(name, "lon");
  EXPECT_STREQ(ext, "ext");
  char out[4] = "old";
  // A result larger than the limit tells the caller that the text was cut, here 6 against 3.
  EXPECT_EQ(cmn_path_name("dir/abcdef", out, 3), 6);  // the whole part's length
  EXPECT_STREQ(out, "abc");

  strcpy(out, "old");
  EXPECT_EQ(cmn_path_name(nullptr, out, 3), 0);
  EXPECT_STREQ(out, "");
  strcpy(name, "old");
  // Failure still empties the outputs that were given.
  EXPECT_EQ(cmn_path_split(nullptr, nullptr, name, nullptr, 3), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(cmn_path_split("a/b.c", nullptr, nullptr, nullptr, 3), 0);  // null outputs skipped
}

}  // namespace
