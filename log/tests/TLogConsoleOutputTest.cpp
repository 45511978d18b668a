/*
 * Runs the console output with a temporary file in place of stdout or stderr and compares the
 * exact bytes that arrive. A StreamCapture is declared before the Console that uses it, so the
 * Console is destroyed first and its output closes while the capture still holds the descriptor.
 * Two kinds of waiting text are told apart: printed text held by the C stream when buffering is
 * on, and raw bytes held by the output until another call drains them.
 */
#include "TLogConsoleOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "TLogRecord.h"
#include "TLogServer.h"
#include "log_attr_packer.h"
#include "log_output_factory.h"

namespace {

// Points one standard stream's descriptor at a temporary file for the test's span.
class StreamCapture {
 public:
  explicit StreamCapture(int fd) : m_fd(fd) {
    // Text already buffered in the stream must leave before dup2, or it would end up in the
    // captured file.
    fflush(fd == 1 ? stdout : stderr);
    char path[] = "/tmp/console_out_XXXXXX";
    m_file = mkstemp(path);
    // The name goes at once, but the file lives on until its last descriptor is closed, so a
    // failing test leaves nothing in /tmp.
    unlink(path);
    m_saved = dup(fd);
    dup2(m_file, fd);
  }
  ~StreamCapture() {
    // Flushed while the descriptor still points at the temporary file; after the dup2 below,
    // leftover text would reach the real stream.
    fflush(m_fd == 1 ? stdout : stderr);
    dup2(m_saved, m_fd);
    close(m_saved);
    close(m_file);
  }
  // What reached the descriptor so far (not what the stream still buffers).
  std::string Text() const {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      // m_file and the redirected descriptor share one file offset after dup2. pread takes its own
      // offset, so reading here does not move the place where the next write lands.
      const ssize_t n = pread(m_file, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
      at += n;
    }
    return out;
  }

 private:
  int m_fd;
  int m_file;
  int m_saved;
};

struct Console {
  Console(const char* name, bool buffering) {
    server.m_buffering = buffering ? 1 : 0;
    snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.mask = 31;
    TLogOutputFactory* f = log_output_factory_for(name);
    TLogOutput* o = nullptr;
    EXPECT_EQ(0, f->create(&server, &entry, &o));
    output = dynamic_cast<TLogConsoleOutput*>(o);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failure
    // leaves output null and the tests or the destructor check for it.
    EXPECT_NE(nullptr, output);
    if (output) {
      EXPECT_EQ(0, output->ApplyEntry(&entry));
    }
  }
  ~Console() {
    if (!output) return;
    output->Close();
    output->Dispose(1);
    // Back to the usual modes so that the test program's own output is unchanged.
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  TLogServer server;
  TLogOutputEntry entry{};
  TLogConsoleOutput* output = nullptr;
};

TLogRecord* NewRecord(const char* header, const char* text) {
  // calloc leaves data, data_length and data_kind zero, which makes a record without a data block.
  // The caller releases it with free.
  TLogRecord* r = static_cast<TLogRecord*>(calloc(1, sizeof(TLogRecord)));
  snprintf(r->header, sizeof r->header, "%s", header);
  snprintf(r->text, sizeof r->text, "%s", text);
  return r;
}

TEST(TLogConsoleOutputTest, NameChoosesTheStream) {
  struct Case {
    const char* name;
    int fd;
  } const cases[] = {{"stdout", 1}, {"STDOUT", 1}, {"StdOut", 1}, {"stderr", 2}, {"STDERR", 2}};
  for (const Case& c : cases) {
    // Both streams are captured so that the test also sees that the other one received nothing.
    StreamCapture out(1), err(2);
    {
      Console console(c.name, false);
      ASSERT_NE(nullptr, console.output) << c.name;
      console.output->Printf("to %s\n", c.name);
    }
    const std::string expected = std::string("to ") + c.name + "\n";
    EXPECT_EQ(c.fd == 1 ? expected : "", out.Text()) << c.name;
    EXPECT_EQ(c.fd == 2 ? expected : "", err.Text()) << c.name;
  }
}

TEST(TLogConsoleOutputTest, BufferingKeepsTextInTheStreamUntilFlush) {
  StreamCapture out(1);
  {
    Console unbuffered("stdout", false);
    unbuffered.output->Printf("at once\n");
    EXPECT_EQ("at once\n", out.Text());
  }
  Console buffered("stdout", true);
  buffered.output->Printf("later\n");
  EXPECT_EQ("at once\n", out.Text());
  buffered.output->Flush();
  EXPECT_EQ("at once\nlater\n", out.Text());
  // Past the stream's 4096 bytes the stream writes by itself.
  const std::string line(100, 'x');
  // 14 bytes are in the file already ("at once\n" is 8, "later\n" is 6) and 50 lines of 101 bytes
  // add 5050. The stream passes on part of that by itself and keeps the tail, so the size lies
  // from 4096 up to, but not including, 5064 until Flush.
  for (int i = 0; i < 50; ++i) buffered.output->WriteText((line + "\n").c_str());
  const size_t before_flush = out.Text().size();
  EXPECT_GE(before_flush, 4096u);
  EXPECT_LT(before_flush, 14u + 50u * 101u);
  buffered.output->Flush();
  EXPECT_EQ(14u + 50u * 101u, out.Text().size());
}

TEST(TLogConsoleOutputTest, RawBytesWaitForTheNextDrainingOperation) {
  struct Case {
    const char* what;
    void (*next)(TLogConsoleOutput*);
    const char* expected;
  } const cases[] = {
      {"text", [](TLogConsoleOutput* o) { o->WriteText("T"); }, "rawT"},
      {"print", [](TLogConsoleOutput* o) { o->Printf("%d", 7); }, "raw7"},
      {"close", [](TLogConsoleOutput* o) { o->Close(); }, "raw"},
      {"record",
       [](TLogConsoleOutput* o) {
         TLogRecord* r = NewRecord("H ", "R");
         o->WriteRecord(*r);
         free(r);
       },
       "rawH R\n"},
  };
  for (const Case& c : cases) {
    StreamCapture out(2);
    Console console("stderr", false);
    // WriteRaw adds no line end and reports success although nothing has reached the descriptor
    // yet, even with buffering off.
    EXPECT_EQ(0, console.output->WriteRaw("raw", 3));
    EXPECT_EQ("", out.Text()) << c.what;
    c.next(console.output);
    EXPECT_EQ(c.expected, out.Text()) << c.what;
  }
}

TEST(TLogConsoleOutputTest, AFullBlockDrainsByItself) {
  StreamCapture out(2);
  Console console("stderr", false);
  // 100 bytes more than a block: the full block goes out during WriteRaw and the remaining 100
  // wait for Close.
  const std::string chunk(LOG_CONSOLE_BLOCK_SIZE + 100, 'r');
  EXPECT_EQ(0, console.output->WriteRaw(chunk.data(), int(chunk.size())));
  EXPECT_EQ(size_t(LOG_CONSOLE_BLOCK_SIZE), out.Text().size());
  console.output->Close();
  EXPECT_EQ(chunk, out.Text());
}

TEST(TLogConsoleOutputTest, RecordsWithDataBlocks) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x30 + i);
  bytes[19] = 0x7F;  // not printable: a full stop
  TLogAttrPacker* packer = nullptr;
  ASSERT_EQ(0, log_attr_packer_create(&packer));
  log_attr_packer_add(packer, "call", "42");
  log_attr_packer_add(packer, "who", "bob");
  const void* block = nullptr;
  int block_length = 0;
  ASSERT_EQ(0, log_attr_packer_finish(packer, &block, &block_length));
  const char text_data[] = "note\0hidden";

  const std::string line1 =
      "0000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n";
  // Four bytes stand on the second line. The twelve missing ones take three columns each, hence 36
  // spaces before the text column.
  const std::string line2 = "0010: 40 41 42 7F  " + std::string(36, ' ') + "@AB.\n";
  struct Case {
    const char* what;
    const void* data;
    int length;
    uint32_t kind;
    int print_attributes;
    std::string expected;
  } const cases[] = {
      {"dump of 20 bytes", bytes, 20, LOG_DATA_BYTES, 0, "H T\n" + line1 + line2},
      {"attributes printed", block, block_length, LOG_DATA_ATTRIBUTES, 1, "H T\n call:42\n who:bob\n"},
      {"attributes not printed", block, block_length, LOG_DATA_ATTRIBUTES, 0, "H T\n"},
      {"telephony event", bytes, 20, LOG_DATA_TELEPHONY_EVENT, 1, "H T\n"},
      {"other kind as text to its NUL", text_data, int(sizeof text_data), 9, 0, "H T\nnote\n"},
      {"other kind without NUL", "abc", 3, 9, 0, "H T\nabc\n"},
  };
  for (const Case& c : cases) {
    StreamCapture out(2);
    Console console("stderr", false);
    // Set after the output was created, so the output has to consult the server's value when it
    // writes the record.
    console.server.m_print_attributes = c.print_attributes;
    TLogRecord* r = NewRecord("H ", "T");
    r->data = const_cast<void*>(c.data);
    r->data_length = c.length;
    r->data_kind = c.kind;
    EXPECT_EQ(0, console.output->WriteRecord(*r));
    free(r);
    EXPECT_EQ(c.expected, out.Text()) << c.what;
  }
  log_attr_packer_destroy(packer);
}

TEST(TLogConsoleOutputTest, ARecordLongerThanTheBlockIsWrittenWhole) {
  StreamCapture out(2);
  Console console("stderr", false);
  const std::string text(LOG_RECORD_TEXT_MAX, 't');
  TLogRecord* r = NewRecord("HEADER ", text.c_str());
  // The three raw bytes must come out ahead of the record, even though the record does not fit in
  // the block.
  console.output->WriteRaw("raw", 3);
  EXPECT_EQ(0, console.output->WriteRecord(*r));
  free(r);
  EXPECT_EQ("rawHEADER " + text + "\n", out.Text());
}

TEST(TLogConsoleOutputTest, NullEntryChangesNothing) {
  Console console("stderr", false);
  EXPECT_EQ(28, console.output->ApplyEntry(nullptr));
  // The mask is still the 31 that the Console constructor applied.
  EXPECT_EQ(31u, console.output->m_mask);
}

}  // namespace
