/*
 * Checks the hex dump and its log form, the ks_strndup copy, and who owns the bytes of an
 * SBpacket: the caller, the packet itself after MakeOwnCopy, or a connection queue node taken over
 * by WrapNode. Ownership is observed through g_freed, which the wrapped free function raises; a
 * test sets it to zero before opening a scope and reads it again once the packet in that scope is
 * destroyed. Assign builds a node from plain bytes, which a packet then wraps like a received one.
 */
#include "core/SBpacket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"

// The test program links with --wrap=conn_queue_free_node: every node handed back to the
// connection library is counted here before it is freed.
extern "C" void __real_conn_queue_free_node(conn_queue_node* node);
// Shared by the tests of this program, so each measurement starts by resetting it; otherwise
// earlier frees would be counted too.
static int g_freed = 0;
// The linker directs calls to conn_queue_free_node here and binds the __real_ name to the
// library's own function. C linkage keeps both names in the form the option expects. Without the
// forwarding call the nodes would leak.
extern "C" void __wrap_conn_queue_free_node(conn_queue_node* node) {
  ++g_freed;
  __real_conn_queue_free_node(node);
}

namespace {

// A full line takes 67 characters: 3 for the line break and indent, 48 for sixteen groups and 16
// for the text, more than memory holds. The result is copied out before tbuf_free gives the buffer
// up.
std::string Dump(const std::vector<uint8_t>& bytes, int lines) {
  char memory[64];  // small, so that the dump moves to the heap
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  ks_hex_dump(&out, bytes.data(), static_cast<int>(bytes.size()), lines);
  std::string text(out.data, static_cast<size_t>(out.pos - out.data));
  tbuf_free(&out);
  return text;
}

// A missing byte leaves three blanks, two digits and a space. Three bytes leave 13 groups, or 39
// blanks, which keeps the text column aligned.
std::string Spaces(int groups) { return std::string(static_cast<size_t>(groups) * 3, ' '); }

TEST(KsHexDump, Lines) {
  std::vector<uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(0x30 + i);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int lines;
    std::string dump;
  };
  // The closing dots appear only when bytes are left over: twenty bytes on one line leave four,
  // sixteen leave none, and a limit of zero leaves all of them. Printable means 0x20 to 0x7E, so
  // the neighbours 0x1F and 0x7F turn into dots.
  const Case kCases[] = {
      {"three bytes", {0x41, 0x42, 0x01}, 4, "\n  41 42 01 " + Spaces(13) + "AB."},
      {"one line of twenty", twenty, 1,
       "\n  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n..."},
      {"two lines of twenty", twenty, 2,
       "\n  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n  40 41 42 43 " + Spaces(12) + "@ABC"},
      {"sixteen exactly", std::vector<uint8_t>(twenty.begin(), twenty.begin() + 16), 1,
       "\n  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?"},
      {"outside printable", {0x1F, 0x20, 0x7E, 0x7F, 0xFF}, 1, "\n  1F 20 7E 7F FF " + Spaces(11) + ". ~.."},
      {"no lines", twenty, 0, "\n..."},
      {"no bytes", {}, 3, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.dump, Dump(c.bytes, c.lines));
  }
}

TEST(KsHexDump, LogForm) {
  // Static because the callback below captures nothing, as a lambda must to convert to a plain
  // function pointer, and could not reach a local variable.
  static std::vector<std::string> lines;
  lines.clear();
  cmn_set_log_callback(nullptr, [](void*, int id, const char* format, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    lines.push_back(std::to_string(id) + ":" + text);
    return 0;
  });
  const uint8_t bytes[] = {0x41, 0x42, 0x01};
  ks_log_hex(bytes, 3, 1);
  cmn_test::log_reset();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("0:\n  41 42 01 " + Spaces(13) + "AB.\n", lines[0]);
}

TEST(KsStrndup, Copies) {
  char* ab = ks_strndup("abc", 2);
  ASSERT_NE(nullptr, ab);
  EXPECT_STREQ("ab", ab);
  free(ab);
  // The length decides, not the NUL: unlike the standard strndup, this copies all three characters
  // and adds a terminator, four bytes in all.
  char* embedded = ks_strndup("a\0c", 3);
  EXPECT_EQ(0, memcmp(embedded, "a\0c\0", 4));
  free(embedded);
  EXPECT_EQ(nullptr, ks_strndup("abc", 0));
  EXPECT_EQ(nullptr, ks_strndup("abc", -1));
  EXPECT_EQ(nullptr, ks_strndup(nullptr, 3));
}

conn_queue_node* NewNode(const char* text, const char* peer_ip, int peer_port) {
  // Zeroed memory leaves peer_length at 0 when no address is given. length leaves out the
  // terminator that data includes, so INVITE counts 6 but occupies 7 bytes.
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  node->length = static_cast<int32_t>(strlen(text));
  node->data = static_cast<char*>(tmemdup(text, strlen(text) + 1));
  if (peer_ip) {
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(static_cast<uint16_t>(peer_port));
    inet_pton(AF_INET6, peer_ip, &peer.sin6_addr);
    memcpy(node->peer, &peer, sizeof peer);
    node->peer_length = sizeof peer;
  }
  return node;
}

TEST(SBpacket, OwnershipStates) {
  uint8_t caller[] = {'h', 'e', 'l', 'l', 'o'};
  {
    SBpacket borrowed(caller, 5);
    EXPECT_EQ(caller, borrowed.Data());
    EXPECT_STREQ("127.0.0.1", borrowed.Source().ToString(false));
    borrowed.MakeOwnCopy();
    EXPECT_TRUE(borrowed.OwnsCopy());
    EXPECT_NE(caller, borrowed.Data());
    caller[0] = 'j';
    EXPECT_EQ('h', borrowed.Data()[0]) << "later changes to the caller's bytes do not show";
    const uint8_t* copy = borrowed.Data();
    borrowed.MakeOwnCopy();
    EXPECT_EQ(copy, borrowed.Data()) << "a second copy is not made";
  }

  g_freed = 0;
  {
    SBpacket wrapped(nullptr, 0);
    conn_queue_node* node = NewNode("INVITE", "2001:db8::7", 5062);
    // The packet owns node from here on; the test may read through its own pointer only until the
    // scope ends.
    wrapped.WrapNode(node);
    EXPECT_TRUE(wrapped.WrapsNode());
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(node->data), wrapped.Data());
    EXPECT_EQ(6, wrapped.Length());
    EXPECT_STREQ("[2001:db8::7]:5062", wrapped.Source().ToString(false));
    wrapped.MakeOwnCopy();
    EXPECT_FALSE(wrapped.OwnsCopy()) << "a wrapping packet changes nothing";
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(node->data), wrapped.Data());
    EXPECT_EQ(0, g_freed);
  }
  EXPECT_EQ(1, g_freed) << "the node goes back exactly once";

  // A packet that wraps a second node gives the first back at once.
  g_freed = 0;
  {
    SBpacket twice(nullptr, 0);
    twice.WrapNode(NewNode("first", nullptr, 0));
    twice.WrapNode(NewNode("second", nullptr, 0));
    EXPECT_EQ(1, g_freed);
    EXPECT_STREQ("127.0.0.1", twice.Source().ToString(false)) << "a node without a sender";
  }
  EXPECT_EQ(2, g_freed);

  // A copied packet that then wraps a node frees its copy (the sanitizer sees leaks).
  g_freed = 0;
  {
    SBpacket p(caller, 5);
    p.MakeOwnCopy();
    p.WrapNode(NewNode("x", nullptr, 0));
    EXPECT_FALSE(p.OwnsCopy());
  }
  EXPECT_EQ(1, g_freed);
}

TEST(SBpacket, AssignFillsANodeAsIfReceived) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  // The fill makes a field that Assign leaves unset show up as 0xAB bytes, where zeroed memory
  // would let it pass.
  memset(node, 0xAB, sizeof *node);
  const uint8_t bytes[] = {1, 2, 3, 4};
  SBpacket::Assign(node, bytes, 4);
  EXPECT_EQ(4, node->length);
  EXPECT_EQ(0, memcmp(node->data, bytes, 4));
  EXPECT_NE(reinterpret_cast<const char*>(bytes), node->data);
  EXPECT_EQ(nullptr, node->next);
  EXPECT_EQ(nullptr, node->prev);
  EXPECT_EQ(0, node->socket);
  EXPECT_EQ(0, node->time);
  sockaddr_in source;
  // Copying into a real sockaddr_in avoids reading the peer storage through a pointer of another
  // type.
  memcpy(&source, node->peer, sizeof source);
  EXPECT_EQ(AF_INET, source.sin_family);
  EXPECT_EQ(0, source.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), source.sin_addr.s_addr);
  g_freed = 0;
  {
    SBpacket p(nullptr, 0);
    p.WrapNode(node);
    EXPECT_EQ(4, p.Length());
    EXPECT_STREQ("127.0.0.1", p.Source().ToString(false));
  }
  EXPECT_EQ(1, g_freed);
}

}  // namespace
