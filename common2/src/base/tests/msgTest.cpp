/*
 * Checks messages against their exact wire bytes: a count byte, a four-byte type, then for each
 * attribute a four-byte id, a tag and the value, numbers big-endian. Messages are built with the
 * msg_add calls, packed, read back and queried. unpack_message goes by the count byte while
 * msg_unpack0 reads to the end of the buffer, and several tests turn on that difference. New
 * attributes go to the head of the chain and packing starts there, so one trip over the wire
 * reverses their order and a second restores it.
 */
#include "msg.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmn_log.h"
#include "cmn_pool.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds the log lines of the running test. SetUp empties it, so a test can compare it with the
// complete text it expects.
std::string g_log;

int capture_log(void*, int, const char* format, va_list args) {
  char line[512];
  // Cuts a line after 511 characters, which is more than the messages compared here need.
  vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return 0;
}

int stderr_log(void*, int, const char* format, va_list args) { return vfprintf(stderr, format, args); }

class Msg : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    cmn_set_log_callback(nullptr, capture_log);
  }
  // Sends later log lines to stderr, so that nothing is added to g_log once the test is over.
  void TearDown() override { cmn_set_log_callback(nullptr, stderr_log); }
};

Bytes pack(const msg_t* m) {
  // The buffer has 16 bytes more than msg_packed_size asks for, so a packer that writes more than
  // was computed shows up as a longer result instead of a refusal. A refusal returns 0 and gives
  // an empty vector.
  Bytes out(size_t(msg_packed_size(m)) + 16, 0xEE);
  const int n = pack_message(m, out.data(), int(out.size()));
  out.resize(size_t(n));
  return out;
}

int count_attrs(msg_t* m) {
  msg_iter_t it;
  msg_iter_init(m, &it);
  int n = 0;
  while (msg_iter_next(&it)) ++n;
  return n;
}

// Wire bytes of one attribute, written by hand.
Bytes wire_attr(uint32_t id, char tag, const Bytes& value) {
  Bytes b(5 + value.size());
  const unsigned char head[5] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), uint8_t(tag)};
  std::copy(head, head + 5, b.begin());
  std::copy(value.begin(), value.end(), b.begin() + 5);
  return b;
}

// The count is the caller's and is not checked against attrs, which lets a test write a wrong one.
Bytes wire_message(uint8_t count, uint32_t type, const std::vector<Bytes>& attrs) {
  Bytes b = {count, uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
  for (const Bytes& a : attrs) b.insert(b.end(), a.begin(), a.end());
  return b;
}

TEST_F(Msg, PacksExactBytes) {
  const std::string big(65536, 'q');
  const Bytes bin(65534, 0x5A);
  struct Case {
    const char* what;
    std::function<void(msg_t*)> build;
    Bytes prefix;   // first bytes of the packed form
    size_t length;  // whole packed length
  };
  // The length of a b value counts its own two bytes: 65533 bytes of data give 65535, the most
  // that 16 bits hold, and 65534 need the four-byte B. A string length counts only the text, so s
  // reaches 65535. In the last case the block says 4, its own two bytes plus x and y, so z stays
  // behind.
  const Case cases[] = {
      {"no attributes", [](msg_t*) {}, {0, 0, 0, 0, 7}, 5},
      {"string added after integer comes first",
       [](msg_t* m) { msg_add_int(m, 1, 5); msg_add_string(m, 2, "ab"); },
       {0x02, 0, 0, 0, 7, 0, 0, 0, 2, 0x73, 0, 2, 0x61, 0x62, 0, 0, 0, 1, 0x69, 0, 0, 0, 5}, 23},
      {"negative integer and id", [](msg_t* m) { msg_add_int(m, -2, -1); },
       {1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFE, 'i', 0xFF, 0xFF, 0xFF, 0xFF}, 14},
      {"64-bit value big-endian", [](msg_t* m) { msg_add_long(m, 3, int32_t(0x05060708), 0x01020304); },
       {1, 0, 0, 0, 7, 0, 0, 0, 3, 'l', 1, 2, 3, 4, 5, 6, 7, 8}, 18},
      {"65533 bytes stay a bstring", [&](msg_t* m) { msg_add_binary(m, 4, bin.data(), 65533); },
       {1, 0, 0, 0, 7, 0, 0, 0, 4, 'b', 0xFF, 0xFF, 0x5A}, 5 + 5 + 65535},
      {"65534 bytes become a binary", [&](msg_t* m) { msg_add_binary(m, 4, bin.data(), 65534); },
       {1, 0, 0, 0, 7, 0, 0, 0, 4, 'B', 0, 0, 0xFF, 0xFE, 0x5A}, 5 + 9 + 65534},
      {"empty binary is a two-byte block", [](msg_t* m) { msg_add_binary(m, 4, nullptr, 0); },
       {1, 0, 0, 0, 7, 0, 0, 0, 4, 'b', 0, 2}, 12},
      {"65535-byte string keeps a short length",
       [&](msg_t* m) { msg_add_string_len(m, 5, big.data(), 65535); },
       {1, 0, 0, 0, 7, 0, 0, 0, 5, 's', 0xFF, 0xFF, 'q'}, 5 + 7 + 65535},
      {"65536-byte string takes a long length", [&](msg_t* m) { msg_add_string(m, 5, big.c_str()); },
       {1, 0, 0, 0, 7, 0, 0, 0, 5, 'S', 0, 1, 0, 0, 'q'}, 5 + 9 + 65536},
      {"bstring block copied as its length says",
       [](msg_t* m) { const unsigned char blk[] = {0, 4, 'x', 'y', 'z'}; msg_add_bstring(m, 6, blk); },
       {1, 0, 0, 0, 7, 0, 0, 0, 6, 'b', 0, 4, 'x', 'y'}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msg_t* m = msg_new(7);
    c.build(m);
    const Bytes out = pack(m);
    ASSERT_EQ(out.size(), c.length);
    EXPECT_EQ(size_t(msg_packed_size(m)), c.length);
    // For the long values only the start is compared; the length check above covers their size.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.prefix.size())), c.prefix);
    msg_free(m);
  }
  // None of these sizes, the long ones included, makes the packer log anything.
  EXPECT_EQ(g_log, "");
}

TEST_F(Msg, PackRefusesEveryTooSmallBuffer) {
  msg_t* m = msg_new(7);
  msg_add_int(m, 1, 5);
  msg_add_string(m, 2, "ab");
  msg_add_long(m, 3, 1, 2);
  // The header takes 5 bytes, the integer 9, the string 9 and the long 13, which makes 36. Each
  // smaller size has to give 0, wherever in the message the room runs out.
  const int need = msg_packed_size(m);
  Bytes buf(static_cast<size_t>(need));
  for (int size = 0; size < need; ++size) EXPECT_EQ(pack_message(m, buf.data(), size), 0) << size;
  EXPECT_EQ(pack_message(m, buf.data(), need), need);
  EXPECT_EQ(pack_message(nullptr, buf.data(), need), 0);
  EXPECT_EQ(pack_message(m, nullptr, need), 0);
  msg_t* empty = msg_new(7);
  // Even without attributes the five header bytes have to fit.
  EXPECT_EQ(pack_message(empty, buf.data(), 4), 0);
  EXPECT_EQ(pack_message(empty, buf.data(), 5), 5);
  msg_free(empty);
  msg_free(m);
  EXPECT_EQ(msg_packed_size(nullptr), 0);
}

// Both readers, with pooling off and on (recycled records must come back clean).
TEST_F(Msg, UnpackThenPackGivesTheOriginalBytes) {
  const Bytes blob = {0, 1, 2, 0xFF};
  const std::string big(70000, 'z');
  for (int pooling : {0, 1}) {
    cmn_pools_enable(pooling);
    msg_t* m = msg_new(-3);
    msg_add_int(m, 1, 5);
    msg_add_string(m, 2, "ab");
    msg_add_string(m, 2, "");
    // Low half all ones and high half 0x7FFFFFFF join to the largest signed 64-bit value, so a
    // sign extension of the low half would show.
    msg_add_long(m, 300, -1, 0x7FFFFFFF);
    msg_add_binary(m, 4, blob.data(), int(blob.size()));
    msg_add_string(m, 5, big.c_str());
    const Bytes wire = pack(m);
    // Both readers have the same signature and, on a well-formed message whose count is right,
    // must give the same result.
    for (auto reader : {unpack_message, msg_unpack0}) {
      msg_t* u = reader(wire.data(), int(wire.size()));
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->type, -3);
      EXPECT_EQ(msg_get_int(u, 1), 5);
      EXPECT_STREQ(msg_get_string(u, 2), "ab");  // reversed chain: the older one is newest
      EXPECT_EQ(msg_get_long(u, 300), int64_t(0x7FFFFFFFFFFFFFFF));
      EXPECT_EQ(strlen(msg_get_string(u, 5)), big.size());
      int len = 0;
      const unsigned char* data = msg_get_binary(u, 4, &len);
      ASSERT_EQ(len, 4);
      EXPECT_EQ(Bytes(data, data + len), blob);
      // The second reading turns the reversed chain back, so its packed bytes equal the first
      // ones. The packed vector is a temporary that is gone after this line, so the message has to
      // own its data.
      msg_t* twice = reader(pack(u).data(), int(wire.size()));
      EXPECT_EQ(pack(twice), wire);
      msg_free(twice);
      msg_free(u);
    }
    msg_free(m);
  }
  // Pooling is a process-wide switch, so it is turned off again for the next tests.
  cmn_pools_enable(0);
}

TEST_F(Msg, ManyAttributesNeedTheLengthBoundReader) {
  msg_t* m = msg_new(1);
  for (int i = 0; i < 256; ++i) msg_add_int(m, i, i);
  const Bytes wire = pack(m);
  // Each integer attribute takes nine bytes: id 4, tag 1, value 4.
  ASSERT_EQ(wire.size(), size_t(5 + 256 * 9));
  // The count has one byte, so 256 wraps to 0.
  EXPECT_EQ(wire[0], 0);
  const std::string lines =
      "The number of attributes in the message more then 255, this could cause the problems\n"
      "To avoid that use msg_unpack0 at receive side and set msg_pack_mode to MSG_PACK_MODE_ENHANCED\n";
  EXPECT_EQ(g_log, lines);
  // The warning comes with each pack, not just the first.
  pack(m);
  EXPECT_EQ(g_log, lines + lines);

  // With a count of 0 this reader succeeds and returns an empty message; the 2304 bytes after the
  // header are ignored without an error. A caller cannot tell this from a message that was really
  // empty.
  msg_t* by_count = unpack_message(wire.data(), int(wire.size()));
  ASSERT_NE(by_count, nullptr);
  EXPECT_EQ(count_attrs(by_count), 0);
  msg_t* whole = msg_unpack0(wire.data(), int(wire.size()));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(count_attrs(whole), 256);
  EXPECT_EQ(msg_get_int(whole, 255), 255);
  msg_free(by_count);
  msg_free(whole);
  msg_free(m);
}

TEST_F(Msg, MalformedInputIsRefused) {
  const Bytes good_int = wire_attr(1, 'i', {0, 0, 0, 5});
  struct Case {
    const char* what;
    Bytes wire;
    bool by_count_ok;  // unpack_message
    bool to_end_ok;    // msg_unpack0
    const char* log;   // expected from each reader that reaches the fault
  };
  // The 19 in the first log text is the offset just past the bad tag: header 5, first attribute 9,
  // id and tag 5. The bytes 80 00 00 01 read as a signed number give -2147483647. A b length of 5
  // needs three content bytes where two are present, and 1 is less than the length field itself.
  const Case cases[] = {
      {"unknown tag", wire_message(2, 9, {good_int, wire_attr(2, 'x', {0, 0})}), false, false,
       "unpack_message: bad attr_type 0x78 @19\n"},
      {"string length with its top bit", wire_message(1, 9, {wire_attr(1, 'S', {0x80, 0, 0, 1, 'a'})}),
       false, false, "unpack_message: bad string_attrib length -2147483647\n"},
      {"binary length with its top bit", wire_message(1, 9, {wire_attr(1, 'B', {0xFF, 0xFF, 0xFF, 0xFF})}),
       false, false, "unpack_message: bad binary_attrib length -1\n"},
      {"string one byte past the end", wire_message(1, 9, {wire_attr(1, 's', {0, 3, 'a', 'b'})}), false,
       false, ""},
      {"bstring block past the end", wire_message(1, 9, {wire_attr(1, 'b', {0, 5, 'a', 'b'})}), false,
       false, ""},
      {"bstring block shorter than its length field", wire_message(1, 9, {wire_attr(1, 'b', {0, 1, 0})}),
       false, false, ""},
      {"count above the attributes present", wire_message(2, 9, {good_int}), false, true, ""},
      {"bytes after the counted attributes", wire_message(1, 9, {good_int, {0xAB, 0xCD}}), true, false,
       ""},
      {"header only", wire_message(0, 9, {}), true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    msg_t* a = unpack_message(c.wire.data(), int(c.wire.size()));
    EXPECT_EQ(a != nullptr, c.by_count_ok);
    // The log is compared only on a refusal, and it has been cleared before each reader so that
    // their lines do not mix.
    if (!c.by_count_ok) {
      EXPECT_EQ(g_log, c.log);
    }
    g_log.clear();
    // This reader does not hold the count against what it finds, so a count of 2 over one
    // attribute passes. The stray bytes AB CD are too few for another attribute and are refused.
    // unpack_message answers the other way round in both cases.
    msg_t* b = msg_unpack0(c.wire.data(), int(c.wire.size()));
    EXPECT_EQ(b != nullptr, c.to_end_ok);
    if (!c.to_end_ok) {
      EXPECT_EQ(g_log, c.log);
    }
    // Either pointer may be null here, after a refusal.
    msg_free(a);
    msg_free(b);
  }
  const Bytes header = wire_message(0, 9, {});
  // Four bytes are one short of the header.
  EXPECT_EQ(unpack_message(header.data(), 4), nullptr);
  EXPECT_EQ(msg_unpack0(header.data(), 4), nullptr);
  EXPECT_EQ(unpack_message(nullptr, 5), nullptr);
}

TEST_F(Msg, SmallBinaryFromTheWireBecomesABstring) {
  // The tag on the wire does not decide the stored type, the size does: three bytes fit a bstring.
  // Packed again, the length goes from 3 to 5, as it now counts its own two bytes.
  const Bytes wire = wire_message(1, 2, {wire_attr(8, 'B', {0, 0, 0, 3, 'x', 'y', 'z'})});
  msg_t* m = unpack_message(wire.data(), int(wire.size()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(msg_find_attr(m, 8)->type, MSG_ATTR_BSTRING);
  EXPECT_EQ(pack(m), wire_message(1, 2, {wire_attr(8, 'b', {0, 5, 'x', 'y', 'z'})}));
  msg_free(m);
}

TEST_F(Msg, LookupsFindTheNewestOfTheRightType) {
  msg_t* m = msg_new(0);
  msg_add_int(m, 3, 30);
  msg_add_string(m, 1, "text");
  msg_add_int(m, 3, 31);
  msg_add_int_as_string(m, 6, -42);
  msg_add_string_len(m, 7, "a\0b", 3);
  msg_add_binary(m, 8, "big", 3);
  // A null string adds no attribute, and adding to a null message does nothing.
  msg_add_string(m, 9, nullptr);
  msg_add_int(nullptr, 1, 1);

  EXPECT_EQ(msg_get_int(m, 3), 31);
  // Removal takes only the newest attribute of an id, so the older value 30 comes back into view.
  msg_remove_attr(m, 3);
  EXPECT_EQ(msg_get_int(m, 3), 30);
  msg_remove_attr(m, 3);
  EXPECT_EQ(msg_find_attr(m, 3), nullptr);
  // Removing an id that is no longer there has no effect.
  msg_remove_attr(m, 3);

  // A wrong type gives -1, just like a missing id, so the result alone cannot be told from a
  // stored -1.
  EXPECT_EQ(msg_get_int(m, 1), -1);
  EXPECT_EQ(msg_get_long(m, 1), -1);
  EXPECT_EQ(msg_get_string(m, 8), nullptr);
  EXPECT_EQ(msg_get_bstring(m, 1), nullptr);
  EXPECT_EQ(msg_find_attr(m, 9), nullptr);
  EXPECT_STREQ(msg_get_string(m, 6), "-42");
  // Comparing four bytes covers the zero inside the text and the terminator added after the three
  // given bytes.
  EXPECT_EQ(memcmp(msg_get_string(m, 7), "a\0b", 4), 0);
  const unsigned char* bs = msg_get_bstring(m, 8);
  ASSERT_NE(bs, nullptr);
  // The block returned starts with its length: 5 is two length bytes plus three of data.
  EXPECT_EQ(Bytes(bs, bs + 5), Bytes({0, 5, 'b', 'i', 'g'}));

  // len starts at 7 to show that a failed lookup overwrites it with -1. A missing id logs nothing,
  // while an attribute of another type logs two lines.
  int len = 7;
  EXPECT_EQ(msg_get_binary(m, 99, &len), nullptr);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(g_log, "");
  EXPECT_EQ(msg_get_binary(m, 1, &len), nullptr);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(g_log, "message(2) attr '1', invalid type '1'\nmessage(1) attr '1', invalid type '1'\n");
  // Ids 1, 6, 7 and 8 remain: both attributes of id 3 were removed and 9 was never added.
  EXPECT_EQ(count_attrs(m), 4);
  msg_free(m);
}

// Ids that share a lookup bucket (1, 17, 33 ...) and a message far larger than the room
// a message starts with: every lookup, removal, copy and round trip still answers as
// a walk of the chain would.
TEST_F(Msg, SharedBucketsAndLargeMessagesLookUpAsTheChain) {
  for (int pooled : {0, 1}) {
    cmn_pools_enable(pooled);
    msg_t* m = msg_new(5);
    std::string big(70000, 'x');
    // Ids 1, 17, 33, 49, 65 and 81 each get three values, id * 10 plus the round, so the newest of
    // 17 is 172 and the one below it 171.
    for (int round = 0; round < 3; ++round)
      for (int id = 1; id <= 81; id += 16) msg_add_int(m, id, id * 10 + round);
    msg_add_string(m, 2, big.c_str());
    msg_add_binary(m, 18, big.data(), 300);
    for (int i = 0; i < 40; ++i) msg_add_string(m, 1000 + i, "some text that fills the room");
    for (int id = 1; id <= 81; id += 16) EXPECT_EQ(msg_get_int(m, id), id * 10 + 2) << id;
    msg_remove_attr(m, 17);
    EXPECT_EQ(msg_get_int(m, 17), 171) << "only the newest 17 goes";
    msg_remove_attr(m, 81);
    EXPECT_EQ(msg_get_int(m, 81), 811);
    EXPECT_EQ(msg_get_int(m, 1), 12);
    // 97 falls in the same bucket as these ids but was never added, so sharing a bucket must not
    // be enough for a match.
    EXPECT_EQ(msg_get_int(m, 97), -1);
    EXPECT_EQ(strlen(msg_get_string(m, 2)), big.size());
    // The copy is made after the removals and must not bring the removed values back. It keeps the
    // chain's order, hence the equal packed bytes below.
    msg_t* c = msg_copy(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(msg_get_int(c, 17), 171);
    EXPECT_EQ(msg_get_int(c, 81), 811);
    std::vector<unsigned char> wire(size_t(msg_packed_size(m)));
    const int n = pack_message(m, wire.data(), int(wire.size()));
    ASSERT_EQ(n, int(wire.size()));
    std::vector<unsigned char> again(wire.size());
    EXPECT_EQ(pack_message(c, again.data(), int(again.size())), n);
    EXPECT_EQ(wire, again);
    msg_t* r = msg_unpack0(wire.data(), n);
    ASSERT_NE(r, nullptr);
    // Read back, the chain runs the other way: the oldest of each id is now the newest.
    EXPECT_EQ(msg_get_int(r, 17), 170);
    EXPECT_EQ(msg_get_int(r, 1), 10);
    EXPECT_EQ(msg_get_int(r, 81), 810);
    EXPECT_EQ(strlen(msg_get_string(r, 2)), big.size());
    int len = 0;
    EXPECT_NE(msg_get_binary(r, 18, &len), nullptr);
    EXPECT_EQ(len, 300);
    EXPECT_EQ(count_attrs(r), count_attrs(m));
    msg_free(r);
    msg_free(c);
    msg_free(m);
  }
  cmn_pools_enable(0);
}

TEST_F(Msg, CopiesKeepOrRebuildAttributes) {
  const Bytes big(70000, 7);
  msg_t* m = msg_new(5);
  msg_add_int(m, 1, 1);
  msg_add_string(m, 2, "two");
  msg_add_binary(m, 3, big.data(), int(big.size()));
  msg_add_binary(m, 4, big.data(), 10);
  msg_add_long(m, 5, 6, 7);

  msg_t* copy = msg_copy(m);
  EXPECT_EQ(pack(copy), pack(m));
  // Removing from the copy must leave the original alone, so the two cannot share a chain.
  msg_remove_attr(copy, 2);
  EXPECT_STREQ(msg_get_string(m, 2), "two");
  msg_free(copy);

  // Newest first into the target's head: the target holds them reversed.
  msg_t* target = msg_new(5);
  EXPECT_EQ(msg_copy_attrs(m, target), 5);
  msg_iter_t it;
  msg_iter_init(target, &it);
  std::vector<int> ids;
  // The chain of m runs 5, 4, 3, 2, 1. Each copied attribute goes to the head of the target, so 1
  // ends up first.
  for (msg_attr_t* a; (a = msg_iter_next(&it));) ids.push_back(a->id);
  EXPECT_EQ(ids, std::vector<int>({1, 2, 3, 4, 5}));
  EXPECT_EQ(msg_find_attr(target, 3)->type, MSG_ATTR_BINARY);
  EXPECT_EQ(msg_get_long(target, 5), (int64_t(7) << 32) | 6);
  msg_free(target);

  msg_t* one = msg_new(0);
  // The result is 0 for a missing id as well as for a copied one; only a lookup in the target
  // tells them apart.
  EXPECT_EQ(msg_copy_attr(m, one, 99), 0);
  EXPECT_EQ(msg_copy_attr(m, one, 4), 0);
  EXPECT_EQ(msg_find_attr(one, 4)->type, MSG_ATTR_BSTRING);
  EXPECT_EQ(msg_copy_attrs(nullptr, one), 0);
  msg_free(one);
  EXPECT_EQ(msg_copy(nullptr), nullptr);

  // The head of the chain is id 5, so next is id 4.
  m->attributes->next->type = 5;  // the attribute of id 4, made unknown
  EXPECT_EQ(msg_copy(m), nullptr);
  EXPECT_EQ(g_log, "msg_copy: bad attribute type\n");
  // Large enough for the whole message, so the 0 below comes from the bad type and not from the
  // size.
  Bytes buf(200000);
  EXPECT_EQ(pack_message(m, buf.data(), int(buf.size())), 0);
  EXPECT_EQ(g_log, "msg_copy: bad attribute type\npack_message: bad attribute type\n");
  msg_t* partial = msg_new(0);
  // Id 5 is copied before the bad attribute is met, and it stays in the target: a result of -1
  // does not mean that the target is unchanged.
  EXPECT_EQ(msg_copy_attrs(m, partial), -1);
  EXPECT_EQ(count_attrs(partial), 1);
  EXPECT_EQ(msg_copy_attr(m, partial, 4), -1);
  msg_free(partial);
  // The true type is put back before msg_free, so the attribute is released as what it was built
  // as.
  m->attributes->next->type = MSG_ATTR_BSTRING;
  msg_free(m);
}

Bytes form_of(TKVList* list) {
  int n = 0;
  unsigned char* form = static_cast<unsigned char*>(kvlist_pack(list, &n));
  // The packed block is copied out and freed here, so callers hold no raw memory.
  Bytes out(form, form + n);
  free(form);
  return out;
}

// Value sizes giving forms of 14, 65535 and 65536 bytes and one well above.
TEST_F(Msg, KvlistTravelsBelowAndAbove65536Bytes) {
  struct Case {
    int value_size;  // -1: one integer pair
    size_t form_size;
    char tag;
  };
  // A form adds 10 bytes to the value: header 4, type 1, key length 2, key 1, value length 2. So
  // 65525 gives 65535 and 65526 gives 65536. At 70000 the value length takes four bytes, which
  // makes 70012.
  const Case cases[] = {{-1, 14, 'b'}, {65525, 65535, 'b'}, {65526, 65536, 'B'}, {70000, 70012, 'B'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form_size);
    TKVList* list = kvlist_new();
    if (c.value_size < 0) {
      kvlist_add_int(list, "a", 1);
    } else {
      const Bytes value(size_t(c.value_size), 0x42);
      kvlist_add_binary(list, "a", value.data(), c.value_size);
    }
    const Bytes form = form_of(list);
    ASSERT_EQ(form.size(), c.form_size);
    msg_t* m = msg_new(1);
    // Added first, so that the list is at the head and its tag is at offset 9, after the header's
    // five bytes and four of id.
    msg_add_int(m, 8, 0);
    msg_add_kvlist(m, 9, list);
    msg_add_kvlist(m, 10, nullptr);
    EXPECT_EQ(msg_find_attr(m, 10), nullptr);
    const Bytes wire = pack(m);
    ASSERT_EQ(wire[9], c.tag);
    // Under the tag b the form follows at once, without a length in front: its own first two bytes
    // serve as the length, which is possible up to 65535.
    const size_t at = c.tag == 'b' ? 10 : 14;  // a binary has its 4-byte length first
    EXPECT_EQ(Bytes(wire.begin() + long(at), wire.begin() + long(at + form.size())), form);

    msg_t* read = unpack_message(wire.data(), int(wire.size()));
    ASSERT_NE(read, nullptr);
    TKVList* back = msg_get_kvlist(read, 9);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(form_of(back), form);
    // An attribute of another type and a missing id both give null.
    EXPECT_EQ(msg_get_kvlist(read, 8), nullptr);
    EXPECT_EQ(msg_get_kvlist(read, 7), nullptr);
    // The list read back is separate from the message, and the caller frees it.
    kvlist_free(back);
    msg_free(read);
    msg_free(m);
    kvlist_free(list);
  }
}

TEST_F(Msg, Swap64ReadsBigEndian) {
  const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t v = 0;
  msg_swap64(in, &v);
  EXPECT_EQ(v, 0x0102030405060708ull);
  unsigned char back[8];
  // The same call turns the number back into big-endian bytes, so it serves both directions.
  msg_swap64(&v, back);
  EXPECT_EQ(memcmp(back, in, 8), 0);
}

}  // namespace
