/*
 * Checks how a record is turned into a message of numbered attributes and read back. pack() gives
 * the wire bytes, walk() takes them apart without the library's readers, and both readers, the one
 * over an unpacked message and the one over the raw bytes, must agree on good, odd and cut-off
 * input. The last test covers the small functions and who owns a payload or list after it is
 * taken. Records own their text, lists and payload, so the tests fill them with heap memory and
 * free the record once.
 */
#include "TMCRecord.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common2/src/base/msg.h"

namespace {

// The values are skipped, as the tests on wire order need only the id and the kind.
struct WireAttr {
  int32_t id;
  char tag;
};

// Each byte is widened before its shift, so a first byte of 0x80 or more does not run into the
// sign of an int. The bytes 0 0 1 2 give 258.
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The attributes of a packed message in wire order (the test's own reading).
std::vector<WireAttr> walk(const std::string& bytes) {
  std::vector<WireAttr> out;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // The attributes begin after a 5-byte message header. Each then has a 4-byte id and a 1-byte tag
  // before its value.
  size_t pos = 5;
  while (pos + 5 <= bytes.size()) {
    WireAttr a{int32_t(be32(b + pos)), char(b[pos + 4])};
    pos += 5;
    switch (a.tag) {
      case 'i': pos += 4; break;
      case 'l': pos += 8; break;
      // A 2-byte length and then the text: a length of 3 moves on by 5.
      case 's': pos += 2 + ((b[pos] << 8) | b[pos + 1]); break;
      // Nothing is added for the length bytes here, unlike for 's': a short block's length counts
      // its own two bytes, so the 8 bytes of a record id come with a length of 10.
      case 'b': pos += (b[pos] << 8) | b[pos + 1]; break;
      case 'S':
      // The long forms have a 4-byte length that does not count itself.
      case 'B': pos += 4 + be32(b + pos); break;
      // The size of an unknown kind cannot be told, so the walk stops. The ids behind it are then
      // missing and the comparison fails.
      default: return out;
    }
    out.push_back(a);
  }
  return out;
}

std::string pack(const TMCRecord* r) {
  msg_t* m = msg_new(r->type);
  EXPECT_EQ(tmc_record_to_kvlist(r, m), 0);
  // The buffer has exactly the announced size, and the check below requires pack_message to fill
  // all of it. A wrong size estimate therefore shows in every test that packs.
  std::string bytes(size_t(msg_packed_size(m)), '\0');
  EXPECT_EQ(pack_message(m, &bytes[0], int(bytes.size())), int(bytes.size()));
  msg_free(m);
  return bytes;
}

std::vector<int32_t> ids_of(const std::string& bytes) {
  std::vector<int32_t> ids;
  for (const WireAttr& a : walk(bytes)) ids.push_back(a.id);
  return ids;
}

bool has(const std::vector<int32_t>& ids, int32_t id) {
  for (int32_t i : ids)
    if (i == id) return true;
  return false;
}

// One string and one integer, so that a list carries two kinds of value. The record it is put into
// frees it.
TKVList* list_of(const char* key, const char* value) {
  TKVList* l = kvlist_new();
  kvlist_add_string(l, key, value);
  kvlist_add_int(l, "n", 7);
  return l;
}

TEST(TMCRecord, OptionalAttributesFollowFlagsTextAndPayload) {
  struct Case {
    const char* what;
    int32_t flags;
    const char* text;
    int32_t payload_length;
    bool payload;
    std::vector<int32_t> present;
    std::vector<int32_t> absent;
  };
  // Attribute 7 holds the flags and goes out when they are not 0. Bit 0 adds 8, bit 1 adds 9, and
  // bit 2 adds 10 if there is a text, so flags 2 give 7 and 9. The payload pair 15 and 16 needs
  // both a pointer and a length above 0.
  const Case cases[] = {
      {"flags 0 sends no 7 to 10 even with values and text", 0, "t", 0, false, {}, {7, 8, 9, 10}},
      {"text flag without text sends 7 but not 10", 4, nullptr, 0, false, {7}, {8, 9, 10}},
      {"all three flags", 7, "t", 0, false, {7, 8, 9, 10}, {}},
      {"value 2 only", 2, "t", 0, false, {7, 9}, {8, 10}},
      {"payload length 0 with a pointer sends neither 15 nor 16", 0, nullptr, 0, true, {}, {15, 16}},
      {"a payload without a pointer sends neither", 0, nullptr, 5, false, {}, {15, 16}},
      {"a payload sends both", 0, nullptr, 3, true, {15, 16}, {}},
  };
  for (const Case& c : cases) {
    TMCRecord* r = tmc_record_new();
    ASSERT_NE(r, nullptr);
    r->type = 1101;
    r->flags = c.flags;
    r->value1 = 11;
    r->value2 = 22;
    r->text = c.text ? strdup(c.text) : nullptr;
    // Pointer and length are set apart from each other so that the rows can make them disagree.
    r->payload = c.payload ? malloc(3) : nullptr;
    if (r->payload) memcpy(r->payload, "abc", 3);
    r->payload_length = c.payload_length;
    const std::vector<int32_t> ids = ids_of(pack(r));
    // These nine go out whatever the flags say.
    for (int32_t id : {0, 1, 2, 3, 4, 5, 6, 12, 14}) EXPECT_TRUE(has(ids, id)) << c.what << ": " << id;
    EXPECT_FALSE(has(ids, 13)) << c.what << ": received is never sent";
    for (int32_t id : c.present) EXPECT_TRUE(has(ids, id)) << c.what << ": " << id;
    for (int32_t id : c.absent) EXPECT_FALSE(has(ids, id)) << c.what << ": " << id;
    tmc_record_free(r);
  }
}

TEST(TMCRecord, TheWireCarriesTheAttributesInReverseOrderOfAddition) {
  TMCRecord* r = tmc_record_new();
  r->type = 203;
  r->flags = 7;
  r->text = strdup("x");
  r->list1 = list_of("a", "b");
  r->list2 = list_of("c", "d");
  r->payload = strdup("pay");
  r->payload_length = 3;
  // Read from the right, this is the order of addition: the payload length 16 goes in before the
  // payload 15, and 13 is left out because it is never sent.
  EXPECT_EQ(ids_of(pack(r)), (std::vector<int32_t>{17, 15, 16, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  const std::vector<WireAttr> wire = walk(pack(r));
  EXPECT_EQ(wire.back().tag, 'i');
  // Of the 17 attributes, the fourth from the end is id 3.
  EXPECT_EQ(wire[wire.size() - 4].tag, 'b') << "the id's 8 bytes travel as a short block";
  tmc_record_free(r);
}

std::string list_text(const TKVList* l) {
  // The word keeps a missing list apart from one that is there but empty.
  if (!l) return "null";
  char* t = kvlist_to_text(l);
  std::string s = t ? t : "";
  free(t);
  return s;
}

void expect_same(const TMCRecord* a, const TMCRecord* b, const char* reader) {
  EXPECT_EQ(memcmp(&a->id, &b->id, sizeof a->id), 0) << reader;
  EXPECT_EQ(a->type, b->type) << reader;
  EXPECT_EQ(a->subtype, b->subtype) << reader;
  EXPECT_EQ(a->sender, b->sender) << reader;
  EXPECT_EQ(a->flags, b->flags) << reader;
  EXPECT_EQ(a->value1, b->value1) << reader;
  EXPECT_EQ(a->value2, b->value2) << reader;
  EXPECT_STREQ(a->text, b->text) << reader;
  EXPECT_EQ(list_text(a->list1), list_text(b->list1)) << reader;
  EXPECT_EQ(list_text(a->list2), list_text(b->list2)) << reader;
  EXPECT_EQ(a->sent, b->sent) << reader;
  EXPECT_EQ(a->argument, b->argument) << reader;
  // An ASSERT, because the memcmp below reads this many bytes from both records. The received time
  // is not compared, as it does not travel.
  ASSERT_EQ(a->payload_length, b->payload_length) << reader;
  EXPECT_EQ(memcmp(a->payload, b->payload, size_t(a->payload_length)), 0) << reader;
}

TEST(TMCRecord, BothReadersGiveBackTheRecordSent) {
  const int32_t sizes[] = {5, 70000};  // a short block and a long binary payload
  for (int32_t size : sizes) {
    TMCRecord* r = tmc_record_new();
    r->type = 252;
    r->subtype = 1;
    r->sender = -9;
    r->flags = 7;
    r->value1 = 0x7FFFFFFF;
    r->value2 = -2;
    r->text = strdup("text \xC3\xA9");
    r->list1 = list_of("k1", "v1");
    r->list2 = list_of("k2", "v2");
    // 0x90000000 is above the largest signed 32-bit number, so the field turns negative and must
    // come back with the same bits.
    r->sent = int32_t(0x90000000u);  // past 2038 as 32 bits carry it
    r->argument = 42;
    r->payload = malloc(size_t(size));
    for (int32_t i = 0; i < size; ++i) static_cast<unsigned char*>(r->payload)[i] = uint8_t(i * 7);
    r->payload_length = size;
    const std::string bytes = pack(r);

    msg_t* m = unpack_message(bytes.data(), int(bytes.size()));
    ASSERT_NE(m, nullptr);
    TMCRecord* back = tmc_record_new();
    ASSERT_EQ(tmc_record_from_kvlist(m, back), 0);
    // Freed before the comparison, so a record that still pointed into the message would be
    // caught.
    msg_free(m);
    expect_same(r, back, "list reader");
    tmc_record_free(back);

    back = tmc_record_new();
    ASSERT_EQ(tmc_record_from_message(back, bytes.data(), int(bytes.size())), 0);
    expect_same(r, back, "zero-copy reader");
    tmc_record_free(back);
    tmc_record_free(r);
  }
}

// A message built attribute by attribute, as a peer might send it.
struct Crafted {
  const char* what;
  void (*build)(msg_t* m);
  int list_result;     // tmc_record_from_kvlist
  int message_result;  // tmc_record_from_message
  // Looked at only where the reader in question returns 0.
  int32_t payload_length;
};

// The nine attributes that each record carries, with id 3 as an 8-byte block and the others as
// integers. The rows add to this.
void base(msg_t* m) {
  const unsigned char id4[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int32_t id : {0, 1, 2}) msg_add_int(m, id, id + 1);
  msg_add_binary(m, 3, id4, 8);
  for (int32_t id : {4, 5, 6, 12, 14}) msg_add_int(m, id, 3);
}

// Three outcomes are told apart. A known attribute of the wrong kind fails the whole record. A
// payload whose size differs from attribute 16 in either direction, 3 bytes against 9 or against
// 2, is dropped while the record still reads. An unknown id is passed over.
const Crafted kCrafted[] = {
    {"a well-formed record", [](msg_t* m) { base(m); }, 0, 0, 0},
    {"text as an integer", [](msg_t* m) { base(m); msg_add_int(m, 7, 4); msg_add_int(m, 10, 5); }, -1, -1, 0},
    {"list 1 as a string", [](msg_t* m) { base(m); msg_add_string(m, 11, "no list"); }, -1, -1, 0},
    {"list 2 as an integer", [](msg_t* m) { base(m); msg_add_int(m, 17, 1); }, -1, -1, 0},
    {"a payload shorter than its length", [](msg_t* m) {
       base(m);
       msg_add_int(m, 16, 9);
       msg_add_binary(m, 15, "abc", 3);
     }, 0, 0, 0},
    {"a payload longer than its length", [](msg_t* m) {
       base(m);
       msg_add_int(m, 16, 2);
       msg_add_binary(m, 15, "abc", 3);
     }, 0, 0, 0},
    {"a payload length without payload", [](msg_t* m) { base(m); msg_add_int(m, 16, 3); }, 0, 0, 0},
    {"a matching payload", [](msg_t* m) {
       base(m);
       msg_add_int(m, 16, 3);
       msg_add_binary(m, 15, "abc", 3);
     }, 0, 0, 3},
    {"an unknown id", [](msg_t* m) { base(m); msg_add_string(m, 99, "later"); }, 0, 0, 0},
};

TEST(TMCRecord, ReceivedAttributesOfTheWrongKindFailOrDropThePayload) {
  for (const Crafted& c : kCrafted) {
    msg_t* m = msg_new(1101);
    c.build(m);
    std::string bytes(size_t(msg_packed_size(m)), '\0');
    pack_message(m, &bytes[0], int(bytes.size()));
    msg_free(m);
    msg_t* in = unpack_message(bytes.data(), int(bytes.size()));
    ASSERT_NE(in, nullptr) << c.what;
    TMCRecord* r = tmc_record_new();
    EXPECT_EQ(tmc_record_from_kvlist(in, r), c.list_result) << c.what;
    if (c.list_result == 0) {
      EXPECT_EQ(r->payload_length, c.payload_length) << c.what;
    }
    msg_free(in);
    tmc_record_free(r);
    // A new record for the second reader, so that nothing the first one left behind can make the
    // check pass.
    r = tmc_record_new();
    EXPECT_EQ(tmc_record_from_message(r, bytes.data(), int(bytes.size())), c.message_result) << c.what;
    if (c.message_result == 0) {
      EXPECT_EQ(r->payload_length, c.payload_length) << c.what;
    }
    tmc_record_free(r);
  }
}

TEST(TMCRecord, AnAttributeRunningPastTheMessagesEndFailsBothReaders) {
  TMCRecord* r = tmc_record_new();
  r->flags = 4;
  r->text = strdup("a longer text to cut");
  const std::string bytes = pack(r);
  tmc_record_free(r);
  // The text is the newest attribute: cutting its end leaves its length pointing past it.
  for (size_t cut : {size_t(1), size_t(5), size_t(12)}) {
    // By the wire order above, the message ends with the integer attribute 0, which takes 9 bytes:
    // 4 for the id, 1 for the tag, 4 for the value. A cut of 1 shortens the value, 5 takes the tag
    // as well, and 12 reaches into attribute 1.
    const std::string shorter = bytes.substr(0, bytes.size() - cut);
    EXPECT_EQ(unpack_message(shorter.data(), int(shorter.size())), nullptr) << cut;
    TMCRecord* back = tmc_record_new();
    EXPECT_EQ(tmc_record_from_message(back, shorter.data(), int(shorter.size())), -1) << cut;
    tmc_record_free(back);
  }
  EXPECT_EQ(tmc_record_from_message(nullptr, bytes.data(), int(bytes.size())), -1);
  EXPECT_EQ(tmc_record_from_kvlist(nullptr, nullptr), -1);
  EXPECT_EQ(tmc_record_to_kvlist(nullptr, nullptr), -1);
}

TEST(TMCRecord, SetupValueAndSmallFunctions) {
  TMCRecord* r = tmc_record_new();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->subtype, 2);
  EXPECT_EQ(r->type, 0);
  EXPECT_EQ(r->received, 0);
  EXPECT_NE(r->sent, 0);
  r->type = 102;
  r->value1 = 70000;
  // Value 1 counts only when flag bit 0 says it is present, and the type must be 102 as well.
  EXPECT_EQ(tmc_record_setup_value(r), 0) << "without flag bit 0";
  r->flags = 1;
  EXPECT_EQ(tmc_record_setup_value(r), 70000);
  r->type = 101;
  EXPECT_EQ(tmc_record_setup_value(r), 0) << "not a setup answer";
  TMCRecord* other = tmc_record_new();
  EXPECT_NE(memcmp(&r->id, &other->id, sizeof r->id), 0) << "fresh ids";
  tmc_record_free(other);

  r->payload = strdup("xyz");
  r->payload_length = 3;
  // Starts at -1 so that the 0 expected from the second take must have been written by the call.
  int32_t length = -1;
  // Taking moves ownership to the caller and empties the record's fields, so the later
  // tmc_record_free(r) does not release the same memory again.
  void* p = tmc_record_take_payload(r, &length);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(r->payload, nullptr);
  EXPECT_EQ(r->payload_length, 0);
  tmc_free(p);
  EXPECT_EQ(tmc_record_take_payload(r, &length), nullptr);
  EXPECT_EQ(length, 0);
  r->list2 = list_of("a", "b");
  // The list taken is list2; the caller frees it with tmc_free_list.
  TKVList* l = tmc_record_take_list(r);
  EXPECT_NE(l, nullptr);
  EXPECT_EQ(r->list2, nullptr);
  tmc_free_list(l);
  tmc_free_list(nullptr);
  tmc_free(nullptr);
  tmc_record_free(nullptr);
  tmc_record_free(r);

  EXPECT_STREQ(tmc_library_version(), "8.5.100.16");
  EXPECT_EQ(tmc_not_supported(), -1);
  EXPECT_EQ(tmc_is_invalid_handle(-1), 1);
  // 0 is a valid handle, so callers must test for -1 and not for 0.
  EXPECT_EQ(tmc_is_invalid_handle(0), 0);
}

}  // namespace
