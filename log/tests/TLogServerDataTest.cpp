/*
 * Checks how the server data turns a message id into a prepared record and how it writes time
 * stamps and headers. Server() and Record() supply fixed names and a fixed time in UTC, so the
 * expected texts can be written out in full. The stamp tests depend on the order of calls, because
 * the formatted second is cached between them. The PrepareRecord tests cover the lookup in the
 * catalogue, the choice of application and host, and whether data is borrowed or copied for the
 * writer.
 */
#include "TLogServerData.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "log_builtin_messages.h"
#include "log_format_engine.h"
#include "common2/src/base/msg.h"

namespace {

// 2019-04-12 14:03:07 UTC.
const int64_t kSeconds = 1555077787;

// Local time three hours east of UTC while it lives.
class EastZone {
 public:
  EastZone() {
    const char* tz = getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag remembers which to restore.
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    // POSIX counts the offset westwards, so -3 means three hours ahead of UTC. The C library takes
    // the change over with tzset.
    setenv("TZ", "XYZ-3", 1);
    tzset();
  }
  ~EastZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

std::unique_ptr<TLogServerData> Server() {
  std::unique_ptr<TLogServerData> s(new TLogServerData);
  // True selects UTC, which keeps the expected times independent of the machine's zone.
  s->SetTimeConvert(true);
  strcpy(s->m_host_name, "hostA");
  strcpy(s->m_app_name, "appB");
  s->m_app_type = 12;
  s->m_app_dbid = 5;
  return s;
}

std::unique_ptr<TLogRecord> Record(uint32_t level, int32_t id, uint32_t kind = 0) {
  std::unique_ptr<TLogRecord> r(new TLogRecord);
  log_record_init(r.get(), nullptr);
  r->time = uint64_t(kSeconds);
  r->microseconds = 250000;
  r->level = level;
  r->message_id = id;
  r->kind = kind;
  // These names point at string literals and not at the record's buffers, which is enough for
  // formatting.
  r->host_name = "hostA";
  r->app_name = "appB";
  return r;
}

// The id is shown as its last five digits, padded with zeros: 123456 becomes 23456 and 7 becomes
// 00007. A level without a name of its own, such as 7, prints as Unk.
TEST(TLogServerData, ShortHeaders) {
  std::unique_ptr<TLogServerData> s = Server();
  struct Case {
    uint32_t level;
    int32_t id;
    const char* header;
  } cases[] = {
      {4, 4100, "14:03:07.250 Std 04100 "},
      {4, 123456, "14:03:07.250 Std 23456 "},
      {0, 7, "14:03:07.250 Non 00007 "},
      {2, 4100, "14:03:07.250 Trc 04100 "},
      {3, 4543, "14:03:07.250 Int 04543 "},
      {5, 4200, "14:03:07.250 Alr 04200 "},
      {7, 1, "14:03:07.250 Unk 00001 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::unique_ptr<TLogRecord> r = Record(c.level, c.id);
    s->FormatHeader(r.get());
    EXPECT_STREQ(r->header, c.header);
  }
}

TEST(TLogServerData, FullHeaders) {
  std::unique_ptr<TLogServerData> s = Server();
  s->m_message_format = LOG_MESSAGE_FORMAT_FULL;
  // A new format waits for the next second once a stamp is cached; here none has been made yet, so
  // it applies from the first header.
  s->SetTimeFormat(LOG_TIME_FORMAT_ISO8601);
  // The number after KCTI is the record's kind in two digits, followed by the id. The headers are
  // compared to the byte, including the blanks: four follow Unknown, three follow Standard and
  // Alarm.
  struct Case {
    uint32_t level;
    int32_t id;
    uint32_t kind;
    const char* header;
  } cases[] = {
      {4, 4100, 0, "2019-04-12T14:03:07.250   Standard   hostA   appB   KCTI-00-04100   "},
      {7, 4100, 0, "2019-04-12T14:03:07.250   Unknown    hostA   appB   KCTI-00-04100   "},
      {5, 14200, 12, "2019-04-12T14:03:07.250   Alarm   hostA   appB   KCTI-12-14200   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::unique_ptr<TLogRecord> r = Record(c.level, c.id, c.kind);
    s->FormatHeader(r.get());
    EXPECT_STREQ(r->header, c.header);
  }
}

TEST(TLogServerData, DebugHeaderOnlyWhenAsked) {
  std::unique_ptr<TLogServerData> s = Server();
  struct Case {
    const char* what;
    int32_t flag;
    int32_t id;
    bool header;
  } cases[] = {
      {"flag off", 0, 9900, false},
      {"flag on", 1, 9900, true},
      {"free text never", 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s->m_debug_header = c.flag;
    std::unique_ptr<TLogRecord> r = Record(1, c.id);
    // Old text in the buffer shows that FormatHeader empties the header when it writes none,
    // instead of leaving it alone.
    strcpy(r->header, "stale");
    s->FormatHeader(r.get());
    EXPECT_EQ(r->header[0] != 0, c.header) << r->header;
  }
}

TEST(TLogServerData, StampCacheWithinOneMillisecond) {
  std::unique_ptr<TLogServerData> s = Server();
  char first[64], second[64];
  ASSERT_EQ(s->FormatTimeStamp(kSeconds, 250000, first, sizeof first), 12);
  // Mark the cached text: an unchanged second and millisecond must reuse it.
  s->m_stamp_text[0] = 'X';
  ASSERT_EQ(s->FormatTimeStamp(kSeconds, 250999, second, sizeof second), 12);
  EXPECT_STREQ(second, "X4:03:07.250");
  // The mark is taken back before the millisecond changes from 250 to 251, so the next result does
  // not depend on how much of the cached text is kept.
  s->m_stamp_text[0] = '1';
  EXPECT_EQ(s->FormatTimeStamp(kSeconds, 251000, second, sizeof second), 12);
  EXPECT_STREQ(second, "14:03:07.251");
  // Negative microseconds count as zero, hence .000.
  EXPECT_EQ(s->FormatTimeStamp(kSeconds + 1, -7, second, sizeof second), 12);
  EXPECT_STREQ(second, "14:03:08.000");
  EXPECT_STREQ(first, "14:03:07.250");
}

TEST(TLogServerData, UtcTakesEffectAtOnceAndFormatAtTheNextSecond) {
  // Declared before the server, so the old zone comes back only after the server is gone. The same
  // second is then formatted three times: the switch to UTC shows at once, 17:03 to 14:03, while
  // the ISO format has to wait for kSeconds + 1.
  EastZone zone;
  std::unique_ptr<TLogServerData> s = Server();
  s->SetTimeConvert(false);
  char text[64];
  s->FormatTimeStamp(kSeconds, 0, text, sizeof text);
  EXPECT_STREQ(text, "17:03:07.000");
  s->SetTimeConvert(true);
  s->FormatTimeStamp(kSeconds, 0, text, sizeof text);
  EXPECT_STREQ(text, "14:03:07.000");
  s->SetTimeFormat(LOG_TIME_FORMAT_ISO8601);
  s->FormatTimeStamp(kSeconds, 0, text, sizeof text);
  EXPECT_STREQ(text, "14:03:07.000");
  s->FormatTimeStamp(kSeconds + 1, 0, text, sizeof text);
  EXPECT_STREQ(text, "2019-04-12T14:03:08.000");
}

TEST(TLogServerData, LocaleStampAndSmallBuffers) {
  std::unique_ptr<TLogServerData> s = Server();
  s->SetTimeFormat(LOG_TIME_FORMAT_LOCALE);
  char text[64];
  const int n = s->FormatTimeStamp(kSeconds, 42000, text, sizeof text);
  EXPECT_STREQ(text, "Fri Apr 12 14:03:07 2019.042");
  EXPECT_EQ(n, int(strlen(text)));
  s->SetTimeFormat(LOG_TIME_FORMAT_TIME);
  // One second later than the stamp before, because the change of format is not seen within a
  // cached second.
  s->FormatTimeStamp(kSeconds + 1, 42000, text, sizeof text);
  char small[5] = {'#', '#', '#', '#', '#'};
  // A buffer of 5 holds 4 characters and the terminator, and the answer is the number of
  // characters stored, not the full length of the stamp.
  EXPECT_EQ(s->FormatTimeStamp(kSeconds + 1, 42000, small, 5), 4);
  EXPECT_STREQ(small, "14:0");
  EXPECT_EQ(s->FormatTimeStamp(kSeconds, 0, nullptr, 10), 0);
  // The time text alone, though the cache holds the milliseconds behind it.
  char plain[64];
  EXPECT_EQ(log_format_time(s.get(), kSeconds + 1, plain, sizeof plain), 8);
  EXPECT_STREQ(plain, "14:03:08");
  EXPECT_EQ(log_format_time(s.get(), kSeconds + 1, plain, 3), 2);
  EXPECT_STREQ(plain, "14");
  EXPECT_EQ(log_format_time(s.get(), kSeconds, nullptr, 3), 0);
}

TEST(TLogServerData, PrepareRecordFromTheCatalogue) {
  std::unique_ptr<TLogServerData> s = Server();
  ASSERT_EQ(lms_register_builtin_set(&s->m_catalogue), 0);
  // Level 3, id 20000, category 2, the format, and 20001 as the id that the record carries in the
  // end. The set is registered with kind 12.
  static const TLogMessageRow rows[] = {
      {3, 20000, 2, "mapped %d", 20001},
  };
  ASSERT_EQ(lms_register_internal_set(&s->m_catalogue, rows, 1, 12), 0);
  // The mask has the bit of the level: level 2 gives 2, level 3 gives 4 and level 5 gives 16,
  // while levels 0 and 1 share 1. An id that is not in the catalogue gets level 0 and the
  // application type as its kind; a negative id gets level 1 and kind 0.
  struct Case {
    const char* what;
    int32_t id;
    uint32_t level;
    int32_t level_mask;
    int32_t message_id;
    uint32_t kind;
    uint32_t category;
    const char* text;  // of log_record_format_text with the argument 5
  } cases[] = {
      {"built-in message", 4100, 2, 2, 4100, 0, 0, "Logging service started"},
      {"alarm category", 4200, 5, 16, 4200, 0, 1, "Active Alarm \"%s\" Created (ID=%s)"},
      {"real id and kind", 20000, 3, 4, 20001, 12, 2, "mapped 5"},
      {"missing id", 12345, 0, 1, 12345, 12, 0, "NO MESSAGE\n"},
      {"negative id", -1, 1, 1, -1, 0, 0, "NO MESSAGE\n ID = -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TLogRecord> r(new TLogRecord);
    // A pattern in place of zeros exposes any checked field that PrepareRecord does not set.
    memset(r.get(), 0x55, sizeof *r);
    ASSERT_EQ(s->PrepareRecord(r.get(), c.id, nullptr), r.get());
    EXPECT_EQ(r->level, c.level);
    EXPECT_EQ(r->level_mask, c.level_mask);
    EXPECT_EQ(r->message_id, c.message_id);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->category, c.category);
    EXPECT_EQ(r->record_size, LOG_RECORD_SIZE);
    EXPECT_EQ(r->app_type, 12u);
    EXPECT_EQ(r->app_dbid, 5u);
    EXPECT_EQ(r->host_name, s->m_host_name);
    EXPECT_EQ(r->app_name, s->m_app_name);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->attributes, nullptr);
    EXPECT_EQ(r->time, 0u);
    EXPECT_EQ(r->header[0], 0);
    // This format wants two strings, and passing it the integer 5 would be undefined behaviour, so
    // just the format itself is compared.
    if (c.id == 4200) {
      EXPECT_STREQ(r->format, c.text);
      continue;
    }
    auto format = [&r](int dummy, ...) {
      va_list args;
      va_start(args, dummy);
      log_record_format_text(r.get(), args);
      va_end(args);
    };
    format(0, 5);
    EXPECT_STREQ(r->text, c.text);
  }
}

TEST(TLogServerData, PrepareRecordWithAnApplicationAndAHost) {
  std::unique_ptr<TLogServerData> s = Server();
  // A given application name is copied into the record and cut to 255 characters, so the record
  // does not depend on the descriptor afterwards. Id 10001 is not registered here, and its kind
  // follows the given application type, 43.
  const std::string long_name(300, 'n');
  const TLogAppDescriptor app = {77, long_name.c_str(), 43};
  const TLogAttrDescriptor attributes = {0, nullptr, 0, &app, "otherhost"};
  std::unique_ptr<TLogRecord> r(new TLogRecord);
  s->PrepareRecord(r.get(), 10001, &attributes);
  EXPECT_EQ(r->app_given, 1u);
  EXPECT_EQ(r->app_type, 43u);
  EXPECT_EQ(r->app_dbid, 77u);
  EXPECT_EQ(r->kind, 43u);
  EXPECT_EQ(r->app_name, r->app_buffer);
  EXPECT_EQ(std::string(r->app_name), std::string(255, 'n'));
  EXPECT_EQ(r->host_name, r->host_buffer);
  EXPECT_STREQ(r->host_name, "otherhost");
}

TEST(TLogServerData, PrepareRecordData) {
  std::unique_ptr<TLogServerData> s = Server();
  ASSERT_EQ(lms_register_builtin_set(&s->m_catalogue), 0);
  ASSERT_EQ(log_attr_packer_create(&s->m_packer), 0);
  TLogAttrPacker* pairs = nullptr;
  ASSERT_EQ(log_attr_packer_create(&pairs), 0);
  log_attr_packer_add(pairs, "a", "b");
  msg_t* message = msg_new(77);
  msg_add_string(message, 18, "5551234");
  TLogTelephonyEvent event = {message};
  const char bytes[] = "raw";

  // A message or telephony event is turned into name/value pairs, kind 2, and just when the mask
  // has the level's bit: 4100 has bit 2, so mask 2 gives data and mask 1 gives none. Ready pairs
  // and raw bytes pass even with mask 0. The expected block addresses are read while the table is
  // built, so they match only if packing leaves the block where it is.
  struct Case {
    const char* what;
    int32_t id;  // 4100 is at Trace (bit 2)
    TLogAttrDescriptor attributes;
    uint32_t attribute_mask;
    bool writer;
    int data_length;  // 0: no data
    uint32_t data_kind;
    const void* borrowed;  // the block the record points at without the writer
  } cases[] = {
      {"name/value pairs", 4100, {1, pairs, 2, nullptr, nullptr}, 0, false, 13, 2, pairs->block},
      {"name/value pairs, writer copy", 4100, {1, pairs, 2, nullptr, nullptr}, 0, true, 13, 2, nullptr},
      {"attribute message in the mask", 4100, {1, message, 4, nullptr, nullptr}, 2, false, 47, 2, s->m_packer->block},
      {"telephony event in the mask", 4100, {1, &event, 3, nullptr, nullptr}, 2, true, 47, 2, nullptr},
      {"attribute message outside the mask", 4100, {1, message, 4, nullptr, nullptr}, 1, false, 0, 0, nullptr},
      {"raw bytes", 4100, {3, bytes, 9, nullptr, nullptr}, 0, false, 3, 9, bytes},
      {"raw bytes, writer copy", 4100, {3, bytes, 9, nullptr, nullptr}, 0, true, 3, 9, nullptr},
      {"no bytes", 4100, {0, bytes, 9, nullptr, nullptr}, 0, false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s->m_attribute_mask = c.attribute_mask;
    s->m_writer_running = c.writer;
    std::unique_ptr<TLogRecord> r(new TLogRecord);
    s->PrepareRecord(r.get(), c.id, &c.attributes);
    EXPECT_EQ(r->data_length, c.data_length);
    EXPECT_EQ(r->data_kind, c.data_kind);
    // With the writer running the record gets a copy of its own, as it may be used after the
    // caller's data is gone. Otherwise it borrows the pointer, and the source has to stay valid
    // until the record is done with.
    EXPECT_EQ(r->data_owned, c.writer && c.data_length ? 1u : 0u);
    if (c.borrowed) {
      EXPECT_EQ(r->data, c.borrowed);
    } else if (c.data_length) {
      EXPECT_NE(r->data, nullptr);
    } else {
      EXPECT_EQ(r->data, nullptr);
    }
    // Called for owned and borrowed data alike, so it must leave borrowed blocks alone: one of
    // them is a local array, and the packer blocks are used again by later cases.
    log_record_release(r.get());
  }
  msg_free(message);
  log_attr_packer_destroy(pairs);
}

}  // namespace
