/*
 * Checks the memory output in three forms: a ring in a mapped file, windows in heap storage, and a
 * formatter over a caller's buffer. The first fixture sets up the server by hand and freezes the
 * clock, so that Banner() can later reproduce the banner the output wrote itself. Tests choose
 * heap storage by setting m_no_memory_mapping before the output is built. The second fixture puts
 * a 4096-byte heap output on the same server and reads back what WriteRecord left in the current
 * window.
 */
#include "TLogMemoryOutput.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TLogRecord.h"
#include "TLogServer.h"
#include "log_attr_packer.h"
#include "platform/os/plat_clock.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An unstarted server: its settings are set by hand, nothing is written through it.
class MemoryOutputTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs out of each other's folders, and a leftover
  // folder is emptied first so that Files() sees just what this test made.
  void SetUp() override {
    m_folder = std::string(::testing::TempDir()) + "memout_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    m_server.reset(new TLogServer());
    strcpy(m_server->m_app_name, "phone");
    strcpy(m_server->m_host_name, "host");
    // Frozen time: every banner comes out the same.
    plat::fake_clock_set(1700000000000LL, 0);
  }
  void TearDown() override {
    plat::fake_clock_clear();
    m_server.reset();
    fs::remove_all(m_folder);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_folder)) out.push_back(e.path().string());
    return out;
  }
  // Storage size and directory go into the server before the factory runs, and m_no_memory_mapping
  // has to be set before the call. EXPECT_EQ does not stop the test when create fails, so callers
  // check the result for null; they also end the output with Dispose(1).
  TLogMemoryOutput* MakeMemory(int size) {
    m_server->m_memory_storage_size = size;
    snprintf(m_server->m_memory_dir, sizeof m_server->m_memory_dir, "%s/mem", m_folder.c_str());
    TLogOutputEntry entry{"memory", 31, 0};
    TLogOutput* o = nullptr;
    TLogMemoryOutputFactory factory;
    EXPECT_EQ(0, factory.create(m_server.get(), &entry, &o));
    return static_cast<TLogMemoryOutput*>(o);
  }
  // The length comes from Written(), so the buffer needs no terminator. The text equals another
  // output's banner only while the clock and the server's names stay the same.
  std::string Banner() {
    std::vector<char> buffer(8192);
    TLogMemoryOutput f(m_server.get(), buffer.data(), int(buffer.size()));
    m_server->WriteBanner(&f, 0, "memory");
    return std::string(buffer.data(), size_t(f.Written()));
  }
  std::string m_folder;
  std::unique_ptr<TLogServer> m_server;
};

// A little over 3 MiB of text goes through 2 MiB of storage, so it wraps once. With a banner of B
// bytes, the first pass holds the banner and 2 MiB - B bytes of text; the remaining 1 MiB + B or
// so lands behind a second banner, and nearly 1 MiB of the first pass survives at the end.
TEST_F(MemoryOutputTest, MappedRingStartsOverAfterAFreshBanner) {
  const int size = 2 * 1048576;
  TLogMemoryOutput* o = MakeMemory(size);
  ASSERT_TRUE(o);
  ASSERT_EQ(1, o->m_storage.mapped);
  const std::string file = o->m_storage.file_name;
  EXPECT_NE(std::string::npos, file.find(".memory.log"));
  std::string text;
  char line[80];
  for (int i = 0; int(text.size()) < 3 * 1048576; ++i) {
    snprintf(line, sizeof line, "line %08d of the memory ring test .......................\n", i);
    text += line;
    ASSERT_EQ(int(strlen(line)), o->WriteText(line));
  }
  o->Close();
  o->Dispose(1);
  // The memory file stays after a normal end, exactly as large as the storage.
  const std::string stored = read_all(file);
  ASSERT_EQ(size_t(size), stored.size());
  const std::string banner = Banner();
  const std::string first_pass = banner + text;
  const std::string rest = first_pass.substr(size_t(size));
  std::string expected = banner + rest;
  // The second pass has not reached these offsets, so they still hold the first pass. Old and new
  // text meet at a byte position, which can be in the middle of a line.
  expected += first_pass.substr(expected.size(), size_t(size) - expected.size());
  EXPECT_TRUE(stored == expected);
  EXPECT_EQ(0u, stored.find("Application name: phone\n"));
}

TEST_F(MemoryOutputTest, WindowedStorageUsesThreeWindowsWithLapMarkers) {
  m_server->m_no_memory_mapping = 1;
  TLogOutputEntry entry{"w", 31, 0};
  TLogMemoryOutput o(m_server.get(), &entry, 131072, "", LOG_STORAGE_SNAPSHOT);
  ASSERT_EQ(LOG_STORAGE_HEAP, o.m_storage_mode);
  // Size and end are changed together, before the first write, to make each window a quarter of
  // the storage.
  o.m_window_size = 32768;
  o.m_window_end = o.m_window_start + 32768;
  const std::string chunk(1000, 'x');
  // 120000 bytes plus three 6-byte markers make 120018. Three windows take 98304, so 21714 bytes
  // go back into the first window and there is no fourth switch. Markers count the switches from
  // 0, which puts LS:2 at the start of the storage.
  for (int i = 0; i < 120; ++i) o.WriteText(chunk.c_str());
  const char* base = o.m_storage_base;
  EXPECT_EQ(0, memcmp(base + 32768, "\nLS:0\n", 6));
  EXPECT_EQ(0, memcmp(base + 65536, "\nLS:1\n", 6));
  EXPECT_EQ(0, memcmp(base, "\nLS:2\n", 6));
  // The fourth quarter is never used: a window there would end at the storage end.
  EXPECT_EQ(std::string(32768, '\0'), std::string(base + 98304, 32768));
  // The third window is filled to its last byte: a text that does not fit is split between
  // windows, not moved whole.
  EXPECT_EQ(0, memcmp(base + 98304 - 6, "xxxxxx", 6));
}

TEST_F(MemoryOutputTest, HeapStorageIsFramedByMarkersAndWritesNoFile) {
  m_server->m_no_memory_mapping = 1;
  TLogMemoryOutput* o = MakeMemory(65536);
  ASSERT_TRUE(o);
  EXPECT_EQ(LOG_STORAGE_HEAP, o->m_storage_mode);
  o->WriteText("heap text\n");
  // The start marker takes 15 characters and a terminator, so the storage begins 16 bytes into the
  // block and the end marker follows it directly.
  const char* block = o->m_storage.block;
  EXPECT_STREQ("$$$LOG_START$$$", block);
  EXPECT_STREQ("$$$$LOG_END$$$$", block + 16 + 65536);
  EXPECT_EQ(block + 16, o->m_storage_base);
  EXPECT_EQ(0u, std::string(o->m_storage_base).find("Application name: phone\n"));
  EXPECT_NE(std::string::npos, std::string(o->m_storage_base).find("\n\nheap text\n"));
  EXPECT_TRUE(Files().empty());
  o->Dispose(1);
}

// Records through a 4 KiB heap ring.
class RecordPrintTest : public MemoryOutputTest {
 protected:
  void SetUp() override {
    MemoryOutputTest::SetUp();
    m_server->m_no_memory_mapping = 1;
    TLogOutputEntry entry{"r", 31, 0};
    m_out.reset(new TLogMemoryOutput(m_server.get(), &entry, 4096, "", LOG_STORAGE_MEMORY));
    memset(&m_record, 0, sizeof m_record);
    strcpy(m_record.header, "12:00:00.000 Dbg 09900 ");
    strcpy(m_record.text, "text");
  }
  // The output was built on the server, so it is destroyed before the base class resets the
  // server.
  void TearDown() override {
    m_out.reset();
    MemoryOutputTest::TearDown();
  }
  std::string Printed() { return std::string(m_out->m_window_start, size_t(m_out->Written())); }
  std::unique_ptr<TLogMemoryOutput> m_out;
  TLogRecord m_record;
};

// The 20 bytes give one full line and one of 4 bytes, whose offset is hexadecimal 0010. Its 12
// missing bytes become 12 * 3 = 36 blanks, which keeps the character column aligned, and the
// unprintable 0x01 shows as a dot.
TEST_F(RecordPrintTest, BytesAreDumpedSixteenToALine) {
  const char data[] = "ABCDEFGHIJKLMNOP\x01RST";
  m_record.data = const_cast<char*>(data);
  m_record.data_length = 20;
  m_record.data_kind = LOG_DATA_BYTES;
  m_out->WriteRecord(m_record);
  const std::string expected =
      "12:00:00.000 Dbg 09900 text\n"
      "0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
      "0010: 01 52 53 54  " + std::string(36, ' ') + ".RST\n";
  EXPECT_EQ(expected, Printed());
}

TEST_F(RecordPrintTest, AttributesOnlyWithPrintAttributesAndOtherKindsAsText) {
  TLogAttrPacker* packer = nullptr;
  ASSERT_EQ(0, log_attr_packer_create(&packer));
  log_attr_packer_add(packer, "call", "17");
  log_attr_packer_add(packer, "dn", "5001");
  const void* block = nullptr;
  int length = 0;
  ASSERT_EQ(0, log_attr_packer_finish(packer, &block, &length));
  m_record.data = const_cast<void*>(block);
  m_record.data_length = length;
  m_record.data_kind = LOG_DATA_ATTRIBUTES;
  m_out->WriteRecord(m_record);
  EXPECT_EQ("12:00:00.000 Dbg 09900 text\n", Printed());
  m_server->m_print_attributes = 1;
  m_out->WriteRecord(m_record);
  EXPECT_EQ("12:00:00.000 Dbg 09900 text\n12:00:00.000 Dbg 09900 text\n call:17\n dn:5001\n", Printed());
  // The block belongs to the packer, so the packer has to outlive both writes above.
  log_attr_packer_destroy(packer);

  m_out->Drain();
  const char text[] = {'a', 'b', 'c', 0, 'd'};
  m_record.data = const_cast<char*>(text);
  m_record.data_length = 5;
  // A kind that is neither bytes nor attributes prints as text, up to the first zero or
  // data_length, whichever comes first: five bytes with a zero at index 3 give "abc", and two
  // bytes without a terminator give "xy".
  m_record.data_kind = 7;
  m_out->WriteRecord(m_record);
  const char unterminated[] = {'x', 'y'};
  m_record.data = const_cast<char*>(unterminated);
  m_record.data_length = 2;
  m_out->WriteRecord(m_record);
  EXPECT_EQ("12:00:00.000 Dbg 09900 text\nabc\n12:00:00.000 Dbg 09900 text\nxy\n", Printed());
}

// Over 5000 bytes of header and text cannot fit a 4096-byte window, so the line is dropped whole
// instead of being cut. The attributes are written separately and still fit.
TEST_F(RecordPrintTest, ARecordLargerThanTheWindowIsLeftOutButItsAttributesAreNot) {
  memset(m_record.text, 'x', 5000);
  m_record.text[5000] = 0;
  m_server->m_print_attributes = 1;
  TLogAttrPacker* packer = nullptr;
  ASSERT_EQ(0, log_attr_packer_create(&packer));
  log_attr_packer_add(packer, "k", "v");
  const void* block = nullptr;
  int length = 0;
  ASSERT_EQ(0, log_attr_packer_finish(packer, &block, &length));
  m_record.data = const_cast<void*>(block);
  m_record.data_length = length;
  m_record.data_kind = LOG_DATA_ATTRIBUTES;
  m_out->WriteRecord(m_record);
  EXPECT_EQ(" k:v\n", Printed());
  log_attr_packer_destroy(packer);
}

TEST_F(MemoryOutputTest, FormatterFormStopsAtTheBufferEnd) {
  std::vector<char> buffer(9998);
  TLogMemoryOutput f(m_server.get(), buffer.data(), int(buffer.size()));
  const std::string text(20000, 'y');
  f.Printf("%s", text.c_str());
  EXPECT_EQ(9998, f.Written());
  // A full caller's buffer cannot be moved on or emptied. These calls answer 1, while WriteText,
  // whose success is a byte count, answers -1.
  EXPECT_EQ(1, f.NextWindow());
  EXPECT_EQ(1, f.Drain());
  EXPECT_EQ(1, f.WriteRaw("z", 1));
  EXPECT_EQ(-1, f.WriteText("z"));
  EXPECT_STREQ("memory", f.FileName());
  EXPECT_EQ(0, f.FileNumber());
}

}  // namespace
