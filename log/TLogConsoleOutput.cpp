/*
 * Formats log text into one heap window and passes it on to stdout or stderr. Text is appended at
 * m_write_pos, either directly or through the window base and the format engine. Drain hands the
 * bytes between m_window_start and m_write_pos to the stream and rewinds, and NextWindow is the
 * same step taken when space runs out. ApplyEntry sets the stream's own buffering, which decides
 * whether drained text shows at once or waits for Flush.
 */
#include "TLogConsoleOutput.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "TLogRecord.h"
#include "TLogServer.h"
#include "log_format_engine.h"
#include "log_codes.h"

namespace {

const int kStreamBufferSize = 4096;
// Each marker is 15 characters and its terminating null, so it fills the 16 bytes exactly.
const int kMarkerSize = 16;
const char kStartMarker[kMarkerSize] = "$$$LOG_START$$$";
const char kEndMarker[kMarkerSize] = "$$$$LOG_END$$$$";

// The streams outlive every output, so their buffers are static; outputs of several
// servers on one stream share it.
char g_stdout_buffer[kStreamBufferSize];
char g_stderr_buffer[kStreamBufferSize];

}  // namespace

// The block is 16 + 8192 + 16 bytes: the window starts at offset 16 and the end marker at 8208. If
// the allocation fails, m_block stays null, the writing methods refuse, and the factory discards
// the output.
TLogConsoleOutput::TLogConsoleOutput(TLogServer* server, const TLogOutputEntry* entry)
    : TLogOutput(server, entry),
      m_stream(strcasecmp(m_name, "stdout") == 0 ? stdout : stderr),
      m_block(static_cast<char*>(calloc(1, LOG_CONSOLE_BLOCK_SIZE + 2 * kMarkerSize))) {
  m_time_source = server;
  if (!m_block) return;
  // The markers let a reader find the text in a memory dump of the process.
  memcpy(m_block, kStartMarker, kMarkerSize);
  memcpy(m_block + kMarkerSize + LOG_CONSOLE_BLOCK_SIZE, kEndMarker, kMarkerSize);
  m_window_start = m_write_pos = m_block + kMarkerSize;
  m_window_end = m_window_start + LOG_CONSOLE_BLOCK_SIZE;
}

TLogConsoleOutput::~TLogConsoleOutput() {
  fflush(m_stream);
  // The stream outlives this output, so stderr goes back to its usual unbuffered state.
  if (m_stream == stderr) setvbuf(stderr, nullptr, _IONBF, 0);
  free(m_block);
}

int TLogConsoleOutput::Drain() {
  if (!m_block) return 1;
  const size_t n = size_t(m_write_pos - m_window_start);
  if (n) fwrite(m_window_start, 1, n, m_stream);
  m_window_start = m_write_pos = m_block + kMarkerSize;
  m_window_end = m_window_start + LOG_CONSOLE_BLOCK_SIZE;
  return 0;
}

// There is only one window, so moving on means emptying it and using it again.
int TLogConsoleOutput::NextWindow() { return Drain(); }

void TLogConsoleOutput::Flush() { fflush(m_stream); }

int TLogConsoleOutput::ApplyEntry(const TLogOutputEntry* entry) {
  if (!entry) return LOG_ERR_FAILED;
  // Text buffered under the old setting must leave before setvbuf changes the buffer.
  fflush(m_stream);
  if (m_server && m_server->m_buffering)
    setvbuf(m_stream, m_stream == stdout ? g_stdout_buffer : g_stderr_buffer, _IOFBF,
            kStreamBufferSize);
  else
    setvbuf(m_stream, nullptr, _IONBF, 0);
  return TLogOutput::ApplyEntry(entry);
}

int TLogConsoleOutput::WriteRaw(const void* bytes, int length) {
  if (!m_block) return 1;
  return TLogWindow::WriteRaw(bytes, length);
}

int TLogConsoleOutput::Write(const void* bytes, int length) {
  const int r = WriteRaw(bytes, length);
  Drain();
  return r;
}

// Answers the text's length, 0 for null and -1 on failure: "abc" gives 3.
int TLogConsoleOutput::WriteText(const char* text) {
  if (!text) return 0;
  const int length = int(strlen(text));
  const int r = WriteRaw(text, length) == 0 ? length : -1;
  Drain();
  return r;
}

int TLogConsoleOutput::VPrintf(const char* format, va_list args) {
  if (!m_block) return -1;
  const int n = log_format_engine(this, format, args);
  Drain();
  return n;
}

int TLogConsoleOutput::Close() {
  Drain();
  return 0;
}

int TLogConsoleOutput::WriteRecord(const TLogRecord& record) {
  if (!m_block) return 1;
  // The lengths are bounded by the arrays, so a field filled to its end without a null is not read
  // past.
  const int h = int(strnlen(record.header, sizeof record.header));
  const int t = int(strnlen(record.text, sizeof record.text));
  // The comparison is strict, so one byte always stays free. In an empty window of 8192 bytes a
  // header, text and newline of 8191 bytes are copied in one go, while 8192 bytes take the
  // piecewise path below.
  if (h + t + 1 >= int(m_window_end - m_write_pos)) NextWindow();
  if (h + t + 1 < int(m_window_end - m_write_pos)) {
    memcpy(m_write_pos, record.header, size_t(h));
    memcpy(m_write_pos + h, record.text, size_t(t));
    m_write_pos[h + t] = '\n';
    m_write_pos += h + t + 1;
  } else {
    // Longer than the whole block: the stream takes it in pieces rather than losing it.
    TLogWindow::WriteRaw(record.header, h);
    TLogWindow::WriteRaw(record.text, t);
    TLogWindow::WriteRaw("\n", 1);
  }
  WriteData(record);
  EndEntry();
  Drain();
  return 0;
}

void TLogConsoleOutput::WriteData(const TLogRecord& record) {
  const unsigned char* data = static_cast<const unsigned char*>(record.data);
  const int length = record.data_length;
  if (!data || length <= 0) return;
  switch (record.data_kind) {
    case LOG_DATA_BYTES:
      log_format_byte_lines(this, data, length);
      break;
    case LOG_DATA_ATTRIBUTES:
      // Attribute data is printed only with a server whose m_print_attributes is set; otherwise
      // the record ends after its text.
      if (m_server && m_server->m_print_attributes) log_format_attribute_lines(this, data, length);
      break;
    case LOG_DATA_TELEPHONY_EVENT:
    case LOG_DATA_ATTRIBUTE_MESSAGE:
      break;
    default: {
      // Other kinds are taken as text that ends at the first null or at data_length, whichever
      // comes first: the four bytes 'a', 'b', 0, 'c' write "ab" and a newline.
      const void* nul = memchr(data, 0, size_t(length));
      const int n = nul ? int(static_cast<const unsigned char*>(nul) - data) : length;
      TLogWindow::WriteRaw(data, n);
      TLogWindow::WriteRaw("\n", 1);
      break;
    }
  }
}

int TLogConsoleOutputFactory::create(TLogServer* server, const TLogOutputEntry* entry,
                                     TLogOutput** output) {
  if (!output) return LOG_ERR_BAD_ARGUMENT;
  TLogConsoleOutput* console = new (std::nothrow) TLogConsoleOutput(server, entry);
  // A constructor has no return value, so a failed block allocation is found here and reported as
  // no memory, with a null output.
  if (console && !console->HasStorage()) {
    delete console;
    console = nullptr;
  }
  *output = console;
  return console ? 0 : LOG_ERR_NO_MEMORY;
}
