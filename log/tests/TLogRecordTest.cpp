/*
 * Checks how a log record is packed into a message and read back, and how a record is initialised
 * and gets its text. Most tests fill a record with Sample(), turn it into bytes with PackRecord()
 * and unpack them into a second record; others build the bytes with Message() to reach lengths and
 * gaps that the packer would not produce. Receiving records are mostly left uninitialised, so a
 * field that log_record_unpack forgets to set can show up. Unpacked data belongs to the receiving
 * record and is given back with log_record_release.
 */
#include "TLogRecord.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/KCMessage.h"
#include "log_codes.h"

namespace {

// Records are large; tests keep them on the heap.
std::unique_ptr<TLogRecord> NewRecord() {
  // new leaves the fields of the record undefined, so log_record_init has to run before a test
  // fills in a few of them.
  std::unique_ptr<TLogRecord> r(new TLogRecord);
  log_record_init(r.get(), nullptr);
  return r;
}

// The bytes are copied out because the message dies on return. The record is not const: packing
// can shorten its data_length, as LargeDataIsCutTo65535 shows.
std::vector<unsigned char> PackRecord(TLogRecord* r) {
  KCMessage m(0, nullptr, 5120);
  const int length = log_record_pack(r, &m);
  EXPECT_EQ(length, int(m.used()));
  return std::vector<unsigned char>(m.buffer(), m.buffer() + m.used());
}

std::unique_ptr<TLogRecord> Sample() {
  std::unique_ptr<TLogRecord> r = NewRecord();
  r->time = 1555077787;
  r->reserved = 0;
  r->level = 4;
  r->kind = 12;
  r->message_id = 14100;
  r->category = 2;
  r->app_type = 12;
  r->app_dbid = 777;
  // The names go into the record's own buffers; log_record_init without an application or host
  // leaves host_name and app_name pointing there.
  strcpy(r->host_buffer, "host-a");
  strcpy(r->app_buffer, "app-b");
  strcpy(r->header, "14:03:07.042 Std 14100 ");
  strcpy(r->text, "Logging service started");
  r->microseconds = 42000;
  return r;
}

TEST(TLogRecord, RoundTripsEverySentField) {
  std::unique_ptr<TLogRecord> sent = Sample();
  // The zero in the middle shows that data travels by length and not as a string. The array is
  // local, so the sending record is never released.
  unsigned char data[] = {1, 2, 3, 0, 5};
  sent->data = data;
  sent->data_length = 5;
  sent->data_kind = 7;
  const std::vector<unsigned char> bytes = PackRecord(sent.get());
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  EXPECT_EQ(got->record_size, LOG_RECORD_SIZE);
  EXPECT_EQ(got->time, sent->time);
  EXPECT_EQ(got->reserved, 0u);
  EXPECT_EQ(got->level, 4u);
  EXPECT_EQ(got->kind, 12u);
  EXPECT_EQ(got->message_id, 14100);
  EXPECT_EQ(got->category, 2u);
  EXPECT_EQ(got->app_type, 12u);
  EXPECT_EQ(got->app_dbid, 777u);
  EXPECT_STREQ(got->host_name, "host-a");
  EXPECT_STREQ(got->app_name, "app-b");
  // The names must point into the receiving record itself; a pointer into the message bytes would
  // dangle once those are gone.
  EXPECT_EQ(got->host_name, got->host_buffer);
  EXPECT_EQ(got->app_name, got->app_buffer);
  EXPECT_STREQ(got->header, sent->header);
  EXPECT_STREQ(got->text, sent->text);
  EXPECT_EQ(got->microseconds, 42000u);
  EXPECT_EQ(got->data_kind, 7u);
  ASSERT_EQ(got->data_length, 5);
  ASSERT_NE(got->data, nullptr);
  EXPECT_EQ(memcmp(got->data, data, 5), 0);
  EXPECT_EQ(got->level_mask, 0);
  EXPECT_EQ(got->format, nullptr);
  EXPECT_EQ(log_record_release(got.get()), LOG_OK);
  EXPECT_EQ(got->data, nullptr);
  EXPECT_EQ(log_record_release(nullptr), LOG_ERR_BAD_ARGUMENT);
}

// Attribute ids in the order they went out.
std::vector<int> AttributeOrder(const std::vector<unsigned char>& bytes) {
  std::vector<int> ids;
  // Skips the 5-byte message head, then walks the attributes: a big-endian 4-byte id, a one-byte
  // tag and the value. An 'i' value takes 4 bytes, 's' a 2-byte length plus that many bytes, 'B' a
  // 4-byte length plus that many. For 'b' the step is the length alone, so its two length bytes
  // are taken as part of it. An unknown tag ends the walk, since its size cannot be told.
  size_t pos = 5;
  while (pos + 5 <= bytes.size()) {
    const int id = (bytes[pos] << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3];
    const unsigned char tag = bytes[pos + 4];
    pos += 5;
    ids.push_back(id);
    if (tag == 'i') pos += 4;
    else if (tag == 's') pos += 2 + ((bytes[pos] << 8) | bytes[pos + 1]);
    else if (tag == 'b') pos += (bytes[pos] << 8) | bytes[pos + 1];
    else if (tag == 'B') pos += 4 + size_t((bytes[pos] << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3]);
    else break;
  }
  return ids;
}

TEST(TLogRecord, WireOrderWithAndWithoutData) {
  std::unique_ptr<TLogRecord> r = Sample();
  EXPECT_EQ(AttributeOrder(PackRecord(r.get())),
            (std::vector<int>{0, 2, 4, 6, 7, 8, 13, 1, 3, 5, 14, 15, 16, 9}));
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  const std::vector<unsigned char> bytes = PackRecord(r.get());
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  EXPECT_EQ(got->data_length, 0);
  EXPECT_EQ(got->data, nullptr);
  EXPECT_EQ(got->data_kind, 0u);
  char byte = 'x';
  // One byte of data is enough to append attributes 17, 10 and 12 behind the text; without data
  // they are absent and the reader falls back to length 0, kind 0 and a null pointer.
  r->data = &byte;
  r->data_length = 1;
  EXPECT_EQ(AttributeOrder(PackRecord(r.get())),
            (std::vector<int>{0, 2, 4, 6, 7, 8, 13, 1, 3, 5, 14, 15, 16, 9, 17, 10, 12}));
}

TEST(TLogRecord, LargeDataIsCutTo65535) {
  std::unique_ptr<TLogRecord> r = Sample();
  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)i;
  r->data = data.data();
  r->data_length = 70000;
  r->data_kind = 0;
  const std::vector<unsigned char> bytes = PackRecord(r.get());
  // The cut is made in the sender's record too, not just in the message: 70000 - 65535 = 4465
  // bytes at the end are dropped and packing still succeeds.
  EXPECT_EQ(r->data_length, 65535);
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  ASSERT_EQ(got->data_length, 65535);
  EXPECT_EQ(memcmp(got->data, data.data(), 65535), 0);
  log_record_release(got.get());
}

// Builds a message by hand, so that the reader meets texts of any length.
std::vector<unsigned char> Message(const std::function<void(KCMessage&)>& change,
                                   const char* text = "text") {
  // The change function adds the names and header (7, 8 and 13), or leaves some out, between the
  // fixed integers. A null text omits attribute 9. No data attributes are written, so a record
  // read from these bytes has no data.
  KCMessage m(0, nullptr, 0);
  m.add_int(0, LOG_RECORD_SIZE);
  m.add_int(2, 0);
  m.add_int(4, 0);
  m.add_int(6, 0);
  change(m);
  m.add_int(1, 5);
  m.add_int(3, 4);
  m.add_int(5, 4100);
  m.add_int(14, 1);
  m.add_int(15, 2);
  if (text) m.add_string(9, text);
  return std::vector<unsigned char>(m.buffer(), m.buffer() + m.used());
}

TEST(TLogRecord, ReaderLimits) {
  const std::string h256(256, 'h'), h257(257, 'h'), a255(255, 'a'), a256(256, 'a');
  const std::string t10000(10000, 't'), t10001(10001, 't'), head673(673, 'x'), head674(674, 'x');
  auto names = [](const std::string& host, const std::string& app, const std::string& header) {
    // Captured by value, so the returned function stays usable after the arguments are gone.
    return [=](KCMessage& m) {
      m.add_string(7, host.c_str());
      m.add_string(8, app.c_str());
      m.add_string(13, header.c_str());
    };
  };
  // The cases come in pairs around each limit: 256 characters for the host, 255 for the
  // application, 673 for the header and 10000 for the text. One character more refuses the whole
  // record instead of cutting the field, and so does a field that is missing or has the wrong
  // type.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int answer;
  } cases[] = {
      {"host of 256 characters", Message(names(h256, "a", "")), 0},
      {"host of 257 characters", Message(names(h257, "a", "")), -1},
      {"application of 255 characters", Message(names("h", a255, "")), 0},
      {"application of 256 characters", Message(names("h", a256, "")), -1},
      {"header of 673 characters", Message(names("h", "a", head673)), 0},
      {"header of 674 characters", Message(names("h", "a", head674)), -1},
      {"missing host", Message([](KCMessage& m) { m.add_string(8, "a"); m.add_string(13, ""); }), -1},
      {"missing header", Message([](KCMessage& m) { m.add_string(7, "h"); m.add_string(8, "a"); }), -1},
      {"host as an integer", Message([](KCMessage& m) { m.add_int(7, 1); m.add_string(8, "a"); m.add_string(13, ""); }), -1},
      {"missing text", Message(names("h", "a", ""), nullptr), -1},
      {"text of 10000 characters", Message(names("h", "a", ""), t10000.c_str()), 0},
      {"text of 10001 characters", Message(names("h", "a", ""), t10001.c_str()), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TLogRecord> got(new TLogRecord);
    // Keeps anything printed about the refused messages out of the test output. Each capture has
    // to be ended before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_record_unpack(got.get(), c.bytes.data(), int(c.bytes.size())), c.answer);
    testing::internal::GetCapturedStderr();
    // Holds for refused messages as well, although the record started out undefined.
    EXPECT_EQ(got->data, nullptr);
  }
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  // With the four texts at their limits together, a terminator written past one buffer would
  // damage a neighbouring field.
  const std::vector<unsigned char> bytes = Message(names(h256, a255, head673), t10000.c_str());
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  EXPECT_EQ(std::string(got->host_name), h256);
  EXPECT_EQ(std::string(got->app_name), a255);
  EXPECT_EQ(std::string(got->header), head673);
  EXPECT_EQ(std::string(got->text), t10000);
}

// An empty header has to be sent as an attribute of its own, because the reader refuses a message
// without attribute 13. It also has to overwrite what the receiving record held before.
TEST(TLogRecord, EmptyHeaderTravels) {
  std::unique_ptr<TLogRecord> r = Sample();
  r->header[0] = 0;
  const std::vector<unsigned char> bytes = PackRecord(r.get());
  KCIMessage reader(bytes.data(), int(bytes.size()));
  const KCIMessageAttr* header = reader.find_attr(13);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->value, 0);
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  strcpy(got->header, "stale");
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  EXPECT_STREQ(got->header, "");
}

// The time goes out as a 32-bit integer, so 0x100000005 loses its top bit and reads as 5.
// 0x80000000 must come back as 2147483648 and not be sign-extended into a huge 64-bit value.
TEST(TLogRecord, TimeKeepsItsLow32BitsUnsigned) {
  struct Case {
    uint64_t sent;
    uint64_t read;
  } cases[] = {
      {0x100000005ULL, 5},
      {0x80000000ULL, 2147483648ULL},
      {0xFFFFFFFFULL, 4294967295ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::unique_ptr<TLogRecord> r = Sample();
    r->time = c.sent;
    const std::vector<unsigned char> bytes = PackRecord(r.get());
    KCIMessage reader(bytes.data(), int(bytes.size()));
    uint32_t wire = 0;
    ASSERT_EQ(reader.get_int(1, &wire), 0);
    EXPECT_EQ(wire, uint32_t(c.sent));
    std::unique_ptr<TLogRecord> got(new TLogRecord);
    ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
    EXPECT_EQ(got->time, c.read);
  }
}

TEST(TLogRecord, DataLengthNeverPassesTheBlock) {
  // A stated length above the block that came with it.
  const std::vector<unsigned char> base = Message([](KCMessage& k) {
    k.add_string(7, "h");
    k.add_string(8, "a");
    k.add_string(13, "");
  });
  std::vector<unsigned char> bytes = base;
  KCMessage tail(0, nullptr, 0);
  tail.add_int(10, 1000);
  tail.add_binary(12, "abc", 3);
  // Two attributes are spliced onto a finished message: the tail's own 5-byte head is skipped, and
  // byte 0 is raised by 2 to count them. The stated length of 1000 must then give way to the 3
  // bytes that really came.
  bytes.insert(bytes.end(), tail.buffer() + 5, tail.buffer() + tail.used());
  bytes[0] += 2;
  std::unique_ptr<TLogRecord> got(new TLogRecord);
  ASSERT_EQ(log_record_unpack(got.get(), bytes.data(), int(bytes.size())), 0);
  EXPECT_EQ(got->data_length, 3);
  EXPECT_EQ(memcmp(got->data, "abc", 3), 0);
  log_record_release(got.get());
}

TEST(TLogRecord, InitAndMessageTexts) {
  std::unique_ptr<TLogRecord> r(new TLogRecord);
  const TLogAppDescriptor app43 = {9, "svc", 43};
  log_record_init(r.get(), &app43, "hostx");
  // The kind is derived from the application type and is not the type itself: 43 gives 4 here, and
  // 7 gives 2 below.
  EXPECT_EQ(r->kind, 4u);
  EXPECT_EQ(r->app_dbid, 9u);
  EXPECT_STREQ(r->app_name, "svc");
  EXPECT_STREQ(r->host_name, "hostx");
  const TLogAppDescriptor app7 = {1, "x", 7};
  log_record_init(r.get(), &app7);
  EXPECT_EQ(r->kind, 2u);
  EXPECT_EQ(r->host_name, r->host_buffer);

  // Without a format the text is a fixed notice, and the id is added just at level 1. The
  // arguments passed along are then ignored.
  struct Case {
    const char* what;
    const char* format;
    uint32_t level;
    int32_t id;
    const char* text;
  } cases[] = {
      {"no format at Debug", nullptr, 1, -1, "NO MESSAGE\n ID = -1"},
      {"no format otherwise", nullptr, 0, 12345, "NO MESSAGE\n"},
      {"a format", "Option '%s' has been set to the value '%s'", 4, 4110,
       "Option 'a' has been set to the value 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_record_init(r.get(), nullptr);
    r->format = c.format;
    r->level = c.level;
    r->message_id = c.id;
    // log_record_format_text takes a va_list, so this variadic lambda builds one; dummy is there
    // because va_start needs a named parameter.
    auto format = [&r](int dummy, ...) {
      va_list args;
      va_start(args, dummy);
      log_record_format_text(r.get(), args);
      va_end(args);
    };
    format(0, "a", "b");
    EXPECT_STREQ(r->text, c.text);
  }
  // A text that does not fit is cut within the record.
  log_record_init(r.get(), nullptr);
  r->format = "%s";
  const std::string big(20000, 'z');
  auto format = [&r](int dummy, ...) {
    va_list args;
    va_start(args, dummy);
    log_record_format_text(r.get(), args);
    va_end(args);
  };
  format(0, big.c_str());
  // Strictly less, because the terminator has to fit within LOG_RECORD_TEXT_MAX as well.
  EXPECT_LT(strlen(r->text), size_t(LOG_RECORD_TEXT_MAX));
}

}  // namespace
