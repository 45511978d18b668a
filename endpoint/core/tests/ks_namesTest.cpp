/*
 * Guards two things that code outside the core can depend on: the texts given for numeric codes,
 * and the memory layout of the event records. The first test runs a table of name functions with
 * their values and then turns the session names back into numbers. The second describes each
 * record as a list of offsets and sizes and passes it to one shared check. A renumbered code, a
 * changed text or a moved field fails here.
 */
#include "core/ks_names.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <string>

#include "core/ks_events.h"

namespace {

// Values past the end of a table are part of the contract: no name function may return null or
// read outside its table. Most answer "?", while the video and boolean names answer "unknown".
TEST(KsNames, Tables) {
  struct Case {
    const char* (*name)(int);
    const char* table;
    int value;
    const char* text;
  };
  // Each group ends with the first value after its last code, and several add -1. A new code
  // therefore needs its own row, and the row that expects the fallback has to move up by one.
  const Case kCases[] = {
      {ks_result_name, "result", 0, "success"},
      {ks_result_name, "result", 1, "already-initialized"},
      {ks_result_name, "result", 2, "invalid-arg"},
      {ks_result_name, "result", 3, "call-not-connected"},
      {ks_result_name, "result", 4, "failure"},
      {ks_result_name, "result", 5, "device-busy"},
      {ks_result_name, "result", 6, "disabled"},
      {ks_result_name, "result", 7, "?"},
      {ks_result_name, "result", -1, "?"},
      {ks_session_state_name, "session", 0, "unknown"},
      {ks_session_state_name, "session", 1, "alerting"},
      {ks_session_state_name, "session", 2, "connected"},
      {ks_session_state_name, "session", 3, "disconnected"},
      {ks_session_state_name, "session", 4, "in-progress"},
      {ks_session_state_name, "session", 5, "held"},
      {ks_session_state_name, "session", 6, "media-offer"},
      {ks_session_state_name, "session", 7, "offer-waiting"},
      {ks_session_state_name, "session", 8, "media-accepted"},
      {ks_session_state_name, "session", 9, "media-rejected"},
      {ks_session_state_name, "session", 10, "ringing"},
      {ks_session_state_name, "session", 11, "VQ-alarm-raised"},
      {ks_session_state_name, "session", 12, "VQ-alarm-cleared"},
      {ks_session_state_name, "session", 13, "?"},
      {ks_session_state_name, "session", -1, "?"},
      {ks_connection_state_name, "connection", 0, "none"},
      {ks_connection_state_name, "connection", 1, "standalone"},
      {ks_connection_state_name, "connection", 2, "disabled"},
      {ks_connection_state_name, "connection", 3, "trying"},
      {ks_connection_state_name, "connection", 4, "failed"},
      {ks_connection_state_name, "connection", 5, "ready"},
      {ks_connection_state_name, "connection", 6, "shutdown"},
      {ks_connection_state_name, "connection", 7, "?"},
      {ks_account_op_name, "operation", 0, "register"},
      {ks_account_op_name, "operation", 1, "unregister"},
      {ks_account_op_name, "operation", 2, "subscribe"},
      {ks_account_op_name, "operation", 3, "unsubscribe"},
      {ks_account_op_name, "operation", 4, "MWI-update"},
      {ks_account_op_name, "operation", 5, "?"},
      {ks_dtmf_method_name, "dtmf", 0, "audio-tone"},
      {ks_dtmf_method_name, "dtmf", 1, "rfc2833"},
      {ks_dtmf_method_name, "dtmf", 2, "INFO"},
      {ks_dtmf_method_name, "dtmf", 3, "?"},
      {ks_video_state_name, "video", 0, "inactive"},
      {ks_video_state_name, "video", 1, "active"},
      {ks_video_state_name, "video", 2, "paused"},
      {ks_video_state_name, "video", 3, "unknown"},
      {ks_video_state_name, "video", -1, "unknown"},
      {ks_bool_name, "bool", 0, "false"},
      {ks_bool_name, "bool", 1, "true"},
      {ks_bool_name, "bool", 2, "unknown"},
      {ks_bool_name, "bool", -1, "unknown"},
  };
  for (const Case& c : kCases) {
    // All rows share the expectation below, so the trace is what tells which table and value
    // failed.
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.value));
    EXPECT_STREQ(c.text, c.name(c.value));
  }
  // Each of the 13 session states must survive the trip to text and back, which also proves that
  // no two of them share a name.
  for (int s = 0; s <= 12; ++s) EXPECT_EQ(s, ks_session_state_from_name(ks_session_state_name(s))) << s;
  EXPECT_EQ(5, ks_session_state_from_name("held"));
  // Names are matched with their case. Anything not found, null included, gives 0, the same number
  // as the real state "unknown", so a caller cannot tell the two apart.
  EXPECT_EQ(0, ks_session_state_from_name("Held"));
  EXPECT_EQ(0, ks_session_state_from_name("?"));
  EXPECT_EQ(0, ks_session_state_from_name(nullptr));
}

// Field order and widths of the three records (natural LP64 layout).
TEST(KsEvents, RecordLayouts) {
  // One row per field, in declaration order. The size comes from the compiler and the width is
  // what the test demands, so a field that changes its type shows up as a mismatch between them.
  struct Field {
    const char* name;
    size_t offset;
    size_t size;
    size_t width;  // 4 for the 32-bit fields, pointer size for texts and the flags
  };
  // Taken from the platform, so the pointer rows do not fix a size of 8 themselves.
  const size_t p = sizeof(void*);
  const Field kSession[] = {
      {"account_id", offsetof(ks_session_event, account_id), sizeof(ks_session_event::account_id), 4},
      {"connection_id", offsetof(ks_session_event, connection_id), sizeof(ks_session_event::connection_id), 4},
      {"call_id", offsetof(ks_session_event, call_id), sizeof(ks_session_event::call_id), 4},
      {"sip_call_id", offsetof(ks_session_event, sip_call_id), sizeof(ks_session_event::sip_call_id), p},
      {"remote_party", offsetof(ks_session_event, remote_party), sizeof(ks_session_event::remote_party), p},
      {"state", offsetof(ks_session_event, state), sizeof(ks_session_event::state), 4},
      {"flags", offsetof(ks_session_event, flags), sizeof(ks_session_event::flags), p},
  };
  const Field kFlags[] = {
      {"has_video", offsetof(ks_call_flags, has_video), sizeof(ks_call_flags::has_video), 4},
      {"local_hold", offsetof(ks_call_flags, local_hold), sizeof(ks_call_flags::local_hold), 4},
      {"play_ring", offsetof(ks_call_flags, play_ring), sizeof(ks_call_flags::play_ring), 4},
  };
  const Field kConnection[] = {
      {"operation", offsetof(ks_connection_event, operation), sizeof(ks_connection_event::operation), 4},
      {"code", offsetof(ks_connection_event, code), sizeof(ks_connection_event::code), 4},
      {"account_id", offsetof(ks_connection_event, account_id), sizeof(ks_connection_event::account_id), 4},
      {"connection_id", offsetof(ks_connection_event, connection_id), sizeof(ks_connection_event::connection_id), 4},
      {"text", offsetof(ks_connection_event, text), sizeof(ks_connection_event::text), p},
      {"mailbox_id", offsetof(ks_connection_event, mailbox_id), sizeof(ks_connection_event::mailbox_id), 4},
      {"messages_waiting", offsetof(ks_connection_event, messages_waiting),
       sizeof(ks_connection_event::messages_waiting), p},
      {"message_account", offsetof(ks_connection_event, message_account), sizeof(ks_connection_event::message_account),
       p},
      {"voice_message", offsetof(ks_connection_event, voice_message), sizeof(ks_connection_event::voice_message), p},
      {"state", offsetof(ks_connection_event, state), sizeof(ks_connection_event::state), 4},
  };
  const Field kDevice[] = {
      {"action", offsetof(ks_device_event, action), sizeof(ks_device_event::action), 4},
      {"dev_type_bitmask", offsetof(ks_device_event, dev_type_bitmask), sizeof(ks_device_event::dev_type_bitmask), 4},
  };
  // Walks the fields with "end" as the first byte after the previous one. In the session record
  // with 8-byte pointers, three 4-byte ids end at 12 and sip_call_id starts at 16: 16 is a
  // multiple of 8, and the gap of 4 is less than 8, so it passes.
  auto check = [](const char* record, const Field* fields, size_t n, size_t total) {
    SCOPED_TRACE(record);
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(fields[i].name);
      EXPECT_EQ(fields[i].width, fields[i].size);
      EXPECT_GE(fields[i].offset, end) << "in order";
      // Natural alignment and no gap larger than the padding it needs.
      EXPECT_EQ(0u, fields[i].offset % fields[i].width);
      // A gap as wide as the field itself cannot be padding. An unlisted 4-byte field between two
      // others of that width leaves a gap of 4 and fails here. If a field started before "end",
      // the unsigned difference would wrap to a huge value and fail as well.
      EXPECT_LT(fields[i].offset - end, fields[i].width);
      end = fields[i].offset + fields[i].size;
    }
    // Not an equality, because a record may end in padding: with 8-byte pointers the connection
    // record's last field ends at 60, while its size is rounded up to 64.
    EXPECT_GE(total, end);
  };
  // The counts are written by hand and must grow with the arrays above, or the added fields go
  // unchecked.
  check("session", kSession, 7, sizeof(ks_session_event));
  check("flags", kFlags, 3, sizeof(ks_call_flags));
  check("connection", kConnection, 10, sizeof(ks_connection_event));
  check("device", kDevice, 2, sizeof(ks_device_event));
  // These two records hold nothing but 4-byte fields, so their sizes are exact on any platform: 2
  // times 4 and 3 times 4, with no padding at the end.
  EXPECT_EQ(8u, sizeof(ks_device_event));
  EXPECT_EQ(12u, sizeof(ks_call_flags));
}

}  // namespace
