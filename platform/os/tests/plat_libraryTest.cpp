/*
 * Loads the system's libc to exercise the wrappers, and checks the error texts along with the
 * results, since callers depend on both.
 */
#include "plat_library.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(PlatLibrary, RefusesNamesTheSearchPathWouldResolve) {
  // libc is on every search path, so only the path check can refuse these.
  const char* names[] = {"libc.so.6", "./libc.so.6", "", nullptr};
  for (const char* name : names) {
    EXPECT_EQ(plat::library_open(name), nullptr) << (name ? name : "(null)");
    // The fallback text here would mean that the refusal stored no reason.
    EXPECT_STRNE(plat::library_error(), "Unknown error");
  }
}

TEST(PlatLibrary, OpensByAbsolutePathAndFindsSymbols) {
  // This path exists on Debian-style x86-64 systems; elsewhere the assertion ends the test before
  // lib is used.
  void* lib = plat::library_open("/lib/x86_64-linux-gnu/libc.so.6");
  ASSERT_NE(lib, nullptr) << plat::library_error();
  EXPECT_NE(plat::library_symbol(lib, "strlen"), nullptr);
  EXPECT_EQ(plat::library_symbol(lib, "no_such_symbol_here"), nullptr);
  // Finding the name proves that the text comes from this lookup.
  EXPECT_NE(strstr(plat::library_error(), "no_such_symbol_here"), nullptr);
  EXPECT_EQ(plat::library_close(lib), 0);
}

TEST(PlatLibrary, MissingFileGivesTheSystemText) {
  EXPECT_EQ(plat::library_open("/nonexistent/ksecurity_x.so"), nullptr);
  EXPECT_NE(strstr(plat::library_error(), "No such file"), nullptr) << plat::library_error();
}

TEST(PlatLibrary, ProgramFolderHoldsThisProgram) {
  char folder[4096];
  ASSERT_TRUE(plat::program_folder(folder, sizeof(folder)));
  std::string f(folder);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), '/');
  EXPECT_EQ(f.back(), '/');
  // Position 0 means the folder begins with TEST_BINARY_DIR; a subfolder of it passes too.
  EXPECT_EQ(f.find(TEST_BINARY_DIR), 0u) << f;
  // Two bytes hold only "/" and its terminator.
  char tiny[2];
  EXPECT_FALSE(plat::program_folder(tiny, sizeof(tiny)));
}

}  // namespace
