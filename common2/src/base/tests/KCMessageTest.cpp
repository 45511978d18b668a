/*
 * Checks, byte by byte, the messages that KCMessage builds: a count byte, a four-byte big-endian
 * type, then attributes made of a four-byte id, a tag and a value. The add methods return the
 * bytes used so far, or 0 when nothing was added, and the tests hold both the return value and the
 * buffer to that. Messages start in caller memory or on the heap and move to a larger heap block
 * when an attribute does not fit. Results are also compared with the C msg_t packer and read back
 * through msg_unpack0 and KCIMessage, so the format must stay common to those.
 */
#include "KCMessage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "KCIMessage.h"
#include "msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes used() bytes, not capacity(), so the unwritten tail of the buffer never enters a
// comparison.
Bytes bytes_of(const KCRawMessage& m) { return Bytes(m.buffer(), m.buffer() + m.used()); }

// Refuses every request and leaves the old block alone, as a failed realloc does.
void* failing_realloc(void*, size_t) { return nullptr; }

// The header takes 5 bytes. An integer adds 4 + 1 + 4 = 9 (14), "ab" adds 4 + 1 + 2 + 2 = 9 (23),
// and a long adds 4 + 1 + 8 = 13 (36). The null string returns 0 and the count byte stays 3.
TEST(KCMessage, WritesHeaderAndAttributesInOrder) {
  KCMessage m(9, nullptr, 0);
  EXPECT_EQ(m.capacity(), 1024);
  EXPECT_EQ(bytes_of(m), Bytes({0, 0, 0, 0, 9}));
  EXPECT_EQ(m.add_int(1, 5), 14u);
  EXPECT_EQ(bytes_of(m), Bytes({1, 0, 0, 0, 9, 0, 0, 0, 1, 0x69, 0, 0, 0, 5}));
  EXPECT_EQ(m.add_string(2, "ab"), 23u);
  EXPECT_EQ(m.add_long(3, 0x0102030405060708ll), 36u);
  EXPECT_EQ(m.add_string(4, nullptr), 0u);
  EXPECT_EQ(bytes_of(m), Bytes({3, 0, 0, 0, 9, 0, 0, 0, 1, 'i', 0, 0, 0, 5, 0, 0, 0, 2, 's', 0, 2, 'a', 'b',
                                0, 0, 0, 3, 'l', 1, 2, 3, 4, 5, 6, 7, 8}));
}

// The two-byte length of a "b" block counts itself, so 65533 bytes give 65535 (FF FF) and an empty
// block gives 2. One byte more needs "B", whose four-byte length counts the data alone. String
// lengths never count themselves, so "s" reaches 65535 before "S" takes over.
TEST(KCMessage, SizeRulesPickTheTag) {
  const Bytes data(65536, 0x11);
  struct Case {
    const char* what;
    bool binary;
    int length;
    Bytes head;  // tag and length field
  };
  const Case cases[] = {
      {"65533 bytes as bstring", true, 65533, {'b', 0xFF, 0xFF}},
      {"65534 bytes as binary", true, 65534, {'B', 0, 0, 0xFF, 0xFE}},
      {"empty binary", true, 0, {'b', 0, 2}},
      {"65535-byte string", false, 65535, {'s', 0xFF, 0xFF}},
      {"65536-byte string", false, 65536, {'S', 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KCMessage m(1, nullptr, 0);
    const uint32_t used = c.binary ? m.add_binary(7, data.data(), c.length)
                                   : m.add_string_len(7, data.data(), c.length);
    ASSERT_EQ(used, 5 + 4 + c.head.size() + size_t(c.length));
    // Offset 9 skips the 5-byte header and the 4-byte id.
    EXPECT_EQ(Bytes(m.buffer() + 9, m.buffer() + 9 + c.head.size()), c.head);
    EXPECT_EQ(m.buffer()[0], 1);
  }
}

// A 100-character string takes 4 + 1 + 2 + 100 = 107 bytes. Nine of them reach 5 + 963 = 968, so
// the tenth does not fit in 1024 and moves the message to the heap with 1024 + 512 = 1536 bytes.
TEST(KCMessage, OutgrowsCallerMemoryWithoutTouchingIt) {
  std::vector<unsigned char> memory(1024, 0xAA);
  KCMessage m(2, memory.data(), 1024);
  const std::string text(100, 't');
  Bytes snapshot;
  while (m.buffer() == memory.data()) {
    snapshot = memory;
    const Bytes before = bytes_of(m);
    ASSERT_NE(m.add_string(3, text.c_str()), 0u);
    if (m.buffer() != memory.data()) {
      EXPECT_EQ(memory, snapshot);  // the growing add wrote only to the heap
      // Byte 0 is left out because the attribute count changes with the add; the rest must move
      // over unchanged.
      EXPECT_EQ(Bytes(m.buffer() + 1, m.buffer() + before.size()), Bytes(before.begin() + 1, before.end()));
    }
  }
  EXPECT_EQ(m.capacity(), 1536);
  // The message read back whole, in the order written.
  msg_t* read = msg_unpack0(m.buffer(), int(m.used()));
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(msg_get_string(read, 3), text.c_str());
  msg_free(read);

  KCMessage big(2, memory.data(), 1024);
  const Bytes blob(600, 1);
  ASSERT_NE(big.add_binary(1, blob.data(), 600), 0u);
  ASSERT_NE(big.add_binary(1, blob.data(), 600), 0u);
  // The first blob ends at 5 + 607 = 612, so the second does not fit. It asks for 609 bytes, room
  // for a four-byte length, and since that exceeds half the capacity the request is added on top
  // of the half.
  EXPECT_EQ(big.capacity(), 1024 + 512 + 609);
}

// The count is a single byte, so 256 attributes show as 0 and a reader cannot rely on it alone.
// The C chain is filled from 255 down to 0 so that its newest-first packing gives ids 0 to 255, as
// in m.
TEST(KCMessage, CountByteWrapsAndMatchesTheCWriter) {
  KCMessage m(4, nullptr, 0);
  msg_t* c = msg_new(4);
  for (int i = 0; i < 256; ++i) {
    m.add_int(i, -i);
    msg_add_int(c, 255 - i, -(255 - i));  // the C chain packs newest first
  }
  EXPECT_EQ(m.buffer()[0], 0);
  Bytes packed(size_t(msg_packed_size(c)));
  ASSERT_EQ(pack_message(c, packed.data(), int(packed.size())), int(m.used()));
  EXPECT_EQ(bytes_of(m), packed);
  msg_free(c);
}

TEST(KCMessage, NoRoomLeavesTheMessageAsItWas) {
  unsigned char memory[16];
  KCMessage m(3, memory, 16);
  // 14 of the 16 bytes are now used, so another 9-byte integer must grow the buffer.
  ASSERT_EQ(m.add_int(1, 1), 14u);
  const Bytes before = bytes_of(m);
  cmn_test::set_message_realloc(failing_realloc);
  EXPECT_EQ(m.add_int(2, 2), 0u);
  EXPECT_EQ(m.add_string_len(2, "x", 0x7FFFFFF0), 0u);  // never read: no room first
  // With allocation working again, the refusals below come from the null data and the negative
  // length.
  cmn_test::set_message_realloc(nullptr);
  EXPECT_EQ(bytes_of(m), before);
  EXPECT_EQ(m.add_binary(2, nullptr, 3), 0u);
  EXPECT_EQ(m.add_binary(2, "x", -1), 0u);
  EXPECT_EQ(bytes_of(m), before);
}

TEST(KCMessage, HeaderNeedsRoom) {
  unsigned char tiny[3] = {0x55, 0x55, 0x55};
  // Three bytes cannot hold the 5-byte header, so the constructor moves to the heap and leaves the
  // caller's bytes alone.
  KCMessage small(6, tiny, 3);
  EXPECT_EQ(bytes_of(small), Bytes({0, 0, 0, 0, 6}));
  EXPECT_EQ(tiny[0], 0x55);

  cmn_test::set_message_realloc(failing_realloc);
  KCMessage none(6, nullptr, 0);
  // Restored before add_int, so its 0 comes from the missing header and not from a failed
  // allocation.
  cmn_test::set_message_realloc(nullptr);
  EXPECT_EQ(none.capacity(), 0);
  EXPECT_EQ(none.used(), 0u);
  EXPECT_EQ(none.add_int(1, 1), 0u);  // without a header nothing is written
  EXPECT_EQ(none.used(), 0u);
}

// Forms of 14, 65535 and 65536 bytes: the two smaller as a "b" block that is the
// form itself, the larger as "B"; read back through the in-place reader.
TEST(KCMessage, KvlistRoundTripsThroughTheReader) {
  const struct {
    int value_size;  // -1: one integer pair
    int form_size;
    unsigned char tag;
  } cases[] = {{-1, 14, 'b'}, {65525, 65535, 'b'}, {65526, 65536, 'B'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form_size);
    TKVList* list = kvlist_new();
    if (c.value_size < 0) {
      kvlist_add_int(list, "a", 1);
    } else {
      const Bytes value(size_t(c.value_size), 0x42);
      kvlist_add_binary(list, "a", value.data(), c.value_size);
    }
    int n = 0;
    // The packed form is a separate block that the caller releases with free; the list stays with
    // the caller too.
    unsigned char* form = static_cast<unsigned char*>(kvlist_pack(list, &n));
    ASSERT_EQ(n, c.form_size);
    KCMessage m(1, nullptr, 0);
    m.add_int(2, 7);
    ASSERT_NE(m.add_kvlist(3, list), 0u);
    EXPECT_EQ(m.add_kvlist(4, nullptr), 0u);
    // The integer attribute ends at 14 and the id takes 4 more bytes, which puts the tag at 18.
    // After "b" the form starts at once, its first two bytes doubling as the length; after "B"
    // four length bytes come first.
    ASSERT_EQ(m.buffer()[14 + 4], c.tag);
    const int at = 14 + 5 + (c.tag == 'B' ? 4 : 0);
    EXPECT_EQ(memcmp(m.buffer() + at, form, size_t(n)), 0);

    KCIMessage r(m.buffer(), int(m.used()));
    TKVList* back = r.get_kvlist(3);
    ASSERT_NE(back, nullptr);
    int back_n = 0;
    unsigned char* back_form = static_cast<unsigned char*>(kvlist_pack(back, &back_n));
    EXPECT_EQ(back_n, n);
    EXPECT_EQ(memcmp(back_form, form, size_t(n)), 0);
    // Id 2 holds an integer and id 4 was never written; both give null without raising the error
    // flag.
    EXPECT_EQ(r.get_kvlist(2), nullptr);
    EXPECT_EQ(r.get_kvlist(4), nullptr);
    EXPECT_EQ(r.error_flag(), 0);
    free(back_form);
    kvlist_free(back);
    free(form);
    kvlist_free(list);
  }
}

}  // namespace
