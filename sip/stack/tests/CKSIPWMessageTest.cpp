/*
 * Checks how a message is parsed in place, copied to another buffer, recycled and stripped of its
 * top Via. Parsed fields are pointers into the caller's writable text, so the tests compare
 * addresses and offsets as well as characters. Text passed as a plain pointer has to outlive the
 * message, while a shared buffer is held by a reference count. Parse returns 1 on success, whereas
 * the copying calls return 0 on success and -1 on refusal.
 */
#include "message/CKSIPWMessage.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "message/CKHdrIterator.h"
#include "message/CKSIPWMessageFactory.h"
#include "ksip_alloc_counter.h"
#include "message/ksip_header.h"
#include "ksip_test_messages.h"

using ksip_test::Build;
using ksip_test::Invite;
using ksip_test::Mandatory;

namespace {
std::string span(const TKSpan& s) { return s.ptr ? std::string(s.ptr, static_cast<size_t>(s.len)) : "<none>"; }

std::string many_headers(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  return h;
}
}  // namespace

TEST(CKSIPWMessage, ZeroCopyParseInARecycledMessage) {
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  std::string text = Build("OPTIONS sip:b@example.com SIP/2.0", Mandatory() + many_headers(26));  // 31 headers
  // Taken before the first Parse, which may write to its text, and before counting starts, so this
  // copy is not counted.
  std::string again = text;
  CKSIPWMessage* first;
  {
    CKXPtrCOM<CKSIPWMessage> m;
    factory.NewMessage(m);
    // Kept just to compare addresses later. The handle dies at the closing brace, and the factory
    // then hands out the same object again.
    first = m.Get();
    ASSERT_EQ(m->Parse(&text[0], static_cast<int>(text.size())), 1);
    EXPECT_EQ(m->Headers().Count(), 31);
    EXPECT_EQ(m->Headers().ExtraChunks(), 1);  // the 31st spilled into a second chunk
  }
  CKXPtrCOM<CKSIPWMessage> m;
  factory.NewMessage(m);
  ASSERT_EQ(m.Get(), first);
  ksip_test::AllocCountStart();
  int state = m->Parse(&again[0], static_cast<int>(again.size()));
  // Counting stops before a gtest macro runs, so allocations by the test framework cannot spoil
  // the zero.
  long allocations = ksip_test::AllocCountStop();
  ASSERT_EQ(state, 1);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(m->Headers().ExtraChunks(), 1);  // reused, not added
  CKHdrIterator it(m->MessageStart(), &m->Headers());
  int n = 0;
  for (; it.Found(); it.Next()) ++n;
  EXPECT_EQ(n, 31);
  // The counter sees what it should: a fresh message allocates.
  ksip_test::AllocCountStart();
  CKSIPWMessage* fresh = new CKSIPWMessage();
  EXPECT_GT(ksip_test::AllocCountStop(), 0);
  delete fresh;
}

TEST(CKSIPWMessage, CopyRebasesEverySpan) {
  std::string text = "\r\n\r\n" + Invite("Via: SIP/2.0/TCP second.example.com\r\nRecord-Route: <sip:rr@x;lr>\r\n");
  CKSIPWMessage source;
  ASSERT_EQ(source.Parse(&text[0], static_cast<int>(text.size())), 1);
  source.SetSource("192.0.2.7", 5060);
  std::string buffer(text.size(), '\0');
  CKSIPWMessage copy;
  ASSERT_EQ(copy.CopyInto(&buffer[0], &source), 0);
  EXPECT_EQ(copy.GetState(), 1);
  char* base = &buffer[0];
  // The four bytes of leading line breaks are not part of the message, so MessageStart lies at
  // offset 4 of the text. Offsets are measured from there.
  const char* from = source.MessageStart();
  EXPECT_EQ(copy.MessageStart(), base);
  EXPECT_EQ(copy.MessageLength(), source.MessageLength());
  EXPECT_EQ(copy.m_requestUri.ptr - base, source.m_requestUri.ptr - from);
  EXPECT_EQ(copy.m_callId.value - base, source.m_callId.value - from);
  EXPECT_EQ(copy.m_body - base, source.m_body - from);
  EXPECT_EQ(copy.m_uri.m_host.ptr - base, source.m_uri.m_host.ptr - from);
  EXPECT_EQ(copy.m_topVia.m_paramList.m_branch.ptr - base, source.m_topVia.m_paramList.m_branch.ptr - from);
  EXPECT_EQ(copy.m_fromValue.m_paramList.m_tag.ptr - base, source.m_fromValue.m_paramList.m_tag.ptr - from);
  EXPECT_EQ(span(copy.m_toValue.m_uri.m_user), "bob");
  // The address came from SetSource, not from the parsed text, so the copy has to carry it
  // separately.
  EXPECT_STREQ(copy.m_sourceAddress, "192.0.2.7");
  EXPECT_EQ(copy.m_viaTotal, source.m_viaTotal);
  EXPECT_EQ(copy.m_recordRouteTotal, source.m_recordRouteTotal);
  CKHdrIterator vias(copy.MessageStart(), &copy.Headers(), KSIP_HDR_VIA);
  ASSERT_TRUE(vias.Next());
  EXPECT_EQ(span(vias.GetValueSpan()), "SIP/2.0/TCP second.example.com");

  CKSIPWMessage clone;
  ASSERT_EQ(clone.Clone(&source), 0);
  EXPECT_EQ(std::string(clone.MessageStart(), static_cast<size_t>(clone.MessageLength())), text.substr(4));
  CKSIPWMessage unparsed;
  EXPECT_EQ(clone.Clone(&unparsed), -1);
  EXPECT_EQ(clone.CopyInto(nullptr, &source), -1);
  EXPECT_EQ(clone.CopyInto(&buffer[0], nullptr), -1);
  CKXPtr<char> none;
  EXPECT_EQ(clone.CopyFromShared(none, &source), -1);
}

TEST(CKSIPWMessage, SourceAddressKeepsAtMost49Characters) {
  CKSIPWMessage m;
  m.SetSource(std::string(49, 'a').c_str(), 1);
  EXPECT_EQ(strlen(m.m_sourceAddress), 49u);
  m.SetSource(std::string(50, 'b').c_str(), 2);
  EXPECT_EQ(m.m_sourceAddress[0], 'a');  // a longer address leaves it unchanged
  EXPECT_EQ(m.m_localPort, 2);
  m.Clear();
  EXPECT_EQ(m.m_sourceAddress[0], '\0');
}

// A lone value takes its whole header line with it: 5 for the name, colon and blank, 41 for the
// value and 2 for the line end make 48. With two values just the first and its comma go, 22 + 1 =
// 23, and the header name stays for the rest.
TEST(CKSIPWMessage, DroppingTheTopVia) {
  struct {
    const char* name;
    std::string via_line;
    int removed;
    int value_length;
    std::string rest;  // the Via header line that forwarding keeps
  } cases[] = {
      {"one value", "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n", 48, 41, ""},
      {"two values", "Via: SIP/2.0/UDP a;branch=1, SIP/2.0/TCP b\r\n", 23, 22, "Via:  SIP/2.0/TCP b\r\n"},
  };
  for (const auto& c : cases) {
    std::string text = Build("OPTIONS sip:b@example.com SIP/2.0",
                             c.via_line + "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nFrom: <sip:a@b>\r\nTo: <sip:b@c>\r\n");
    CKSIPWMessage m;
    ASSERT_EQ(m.Parse(&text[0], static_cast<int>(text.size())), 1) << c.name;
    EXPECT_EQ(m.TopViaRemovedLength(), c.removed) << c.name;
    EXPECT_EQ(m.TopViaValueLength(), c.value_length) << c.name;
    char out[128];
    char* o = out;
    const char* in = m.m_via.start;
    // Both pointers are advanced by the call: o by the bytes written, in past the complete Via
    // line. With one value nothing is written, yet in still moves 48 bytes.
    m.CopyViaWithoutTop(o, in);
    EXPECT_EQ(std::string(out, static_cast<size_t>(o - out)), c.rest) << c.name;
    EXPECT_EQ(in, m.m_via.start + c.via_line.size()) << c.name;
  }
}

TEST(CKSIPWMessage, ParseSharedKeepsTheBufferAlive) {
  CKSIPBufferManager manager;
  std::string text = Build("OPTIONS sip:b@example.com SIP/2.0", Mandatory());
  CKXPtr<char> buffer;
  ASSERT_FALSE(manager.AllocBuffer(buffer, static_cast<int>(text.size())).IsEmpty());
  memcpy(buffer.Get(), text.data(), text.size());
  CKSIPWMessage m;
  ASSERT_EQ(m.ParseShared(buffer, static_cast<int>(text.size())), 1);
  // One reference is the test's handle, the other the message's.
  EXPECT_EQ(buffer.RefCount(), 2);
  EXPECT_EQ(m.GetText(), buffer.Get());
  buffer.Release();
  EXPECT_EQ(span(m.m_callId.Value()), "c1@h");  // still readable: the message holds the text
  // Parsing again through a handle to the same buffer keeps it alive throughout.
  CKXPtr<char> again;
  ASSERT_FALSE(manager.AllocBuffer(again, static_cast<int>(text.size())).IsEmpty());
  memcpy(again.Get(), text.data(), text.size());
  ASSERT_EQ(m.ParseShared(again, static_cast<int>(text.size())), 1);
  ASSERT_EQ(m.ParseShared(again, static_cast<int>(text.size())), 1);
  // Still 2 and not 3: the second parse gives up the reference the first one took.
  EXPECT_EQ(again.RefCount(), 2);
  m.Reset();
  EXPECT_EQ(m.GetState(), 0);
  EXPECT_EQ(m.GetText(), nullptr);
}
