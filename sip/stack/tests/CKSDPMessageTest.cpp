/*
 * Parses session description bodies and checks the descriptors made from them: each line becomes
 * an entry whose id is its type letter and whose value is placed relative to the start of the
 * line. The tests also tell apart the states for a body that is wrong, cut short, empty or
 * complete. One object parses several bodies in turn, so they show as well what a new parse does
 * to the results of the one before.
 */
#include "message/CKSDPMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CKHdrIterator.h"
#include "util/ksip_error.h"

namespace {

struct Line {
  int id;
  int offset;
  int length;
  int name_length;
  int value_offset;
  int value_length;
};

// Copies the cursor's fields for each entry, because Next() overwrites the cursor.
std::vector<Line> lines(const CKSDPMessage& sdp) {
  std::vector<Line> out;
  TKHdrCursor c;
  for (int r = sdp.Headers().First(c); r == 0; r = sdp.Headers().Next(c))
    out.push_back({c.id, c.header_offset, c.line_length, c.name_length, c.value_offset, c.value_length});
  return out;
}

}  // namespace

TEST(CKSDPMessage, LinesBecomeDescriptors) {
  std::string body = "v=0\r\no=- 20518 0 IN IP4 203.0.113.1\r\ns=-\r\nt=0 0\r\n";
  CKSDPMessage sdp;
  ASSERT_EQ(sdp.Parse(&body[0], static_cast<int>(body.size())), KSIP_STATE_PARSED);
  std::vector<Line> got = lines(sdp);
  const char ids[] = {'v', 'o', 's', 't'};
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].id, ids[i]);
    EXPECT_EQ(got[i].name_length, 1);
    EXPECT_EQ(got[i].value_offset, 2);
  }
  // "v=0" with its CR LF takes 5 characters, so the o line starts at 5 and its value at 5 + 2 = 7.
  EXPECT_EQ(got[1].offset, 5);
  EXPECT_EQ(body.substr(got[1].offset + got[1].value_offset, got[1].value_length), "- 20518 0 IN IP4 203.0.113.1");
  // The subclass reads them through the stack's iterators, by type letter.
  CKHdrIterator media(sdp.GetText(), &sdp.Headers(), 's');
  ASSERT_TRUE(media.Found());
  EXPECT_EQ(std::string(media.GetValue(), media.GetValueLength()), "-");
}

TEST(CKSDPMessage, VerdictsAndReuse) {
  std::string two_letters = "v=0\r\nab=1\r\n";
  std::string no_separator = "v=0\r\nxyz";
  std::string first = "v=0\r\na=1\r\na=2\r\n", second = "v=0\r\n";
  CKSDPMessage sdp;
  // A key of two letters is an error, while a last line without "=" leaves the message incomplete.
  EXPECT_EQ(sdp.Parse(&two_letters[0], static_cast<int>(two_letters.size())), KSIP_STATE_ERROR);
  EXPECT_EQ(sdp.GetError(), KSIP_ERR_MSG_HEADER_SCAN_FAILED);
  EXPECT_EQ(sdp.Parse(&no_separator[0], static_cast<int>(no_separator.size())), KSIP_STATE_INCOMPLETE);
  ASSERT_EQ(sdp.Parse(&first[0], static_cast<int>(first.size())), KSIP_STATE_PARSED);
  // A successful parse reports no error, although an earlier parse on this object failed.
  EXPECT_EQ(sdp.GetError(), 0);
  EXPECT_EQ(lines(sdp).size(), 3u);
  ASSERT_EQ(sdp.Parse(&second[0], static_cast<int>(second.size())), KSIP_STATE_PARSED);
  EXPECT_EQ(lines(sdp).size(), 1u) << "a second body first clears the first one's descriptors";
  // A length of 0 is a state of its own, and it drops the text pointer and the descriptors of the
  // previous body.
  EXPECT_EQ(sdp.Parse(&second[0], 0), KSIP_STATE_EMPTY);
  EXPECT_EQ(sdp.GetText(), nullptr);
  EXPECT_EQ(lines(sdp).size(), 0u);
  // A line beyond what a descriptor can place is refused, not indexed at a wrapped offset.
  std::string big = "v=0\r\na=" + std::string(65600, 'x') + "\r\ns=-\r\n";
  // The long line takes 2 + 65600 + 2 = 65604 characters, so the s line after it would start at
  // 65609, above 65535.
  EXPECT_EQ(sdp.Parse(&big[0], static_cast<int>(big.size())), KSIP_STATE_ERROR);
}

TEST(CKSDPMessage, EmptyValuesKeepTheRestOfTheBody) {
  std::string body = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=\r\ni=\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                     "m=audio 4000 RTP/AVP 0\r\na=\r\na=sendrecv\r\n";
  CKSDPMessage sdp;
  ASSERT_EQ(sdp.Parse(&body[0], static_cast<int>(body.size())), KSIP_STATE_PARSED);
  std::vector<Line> got = lines(sdp);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[2].id, 's');
  EXPECT_EQ(got[2].value_length, 0);
  // An empty value still has a position, directly after the "=".
  EXPECT_EQ(got[2].value_offset, 2);
  EXPECT_EQ(got[6].id, 'm');
  // Entry 7 is the empty a line, and entry 8 shows that the line after it was still indexed.
  EXPECT_EQ(got[7].value_length, 0);
  EXPECT_EQ(body.substr(got[8].offset + got[8].value_offset, got[8].value_length), "sendrecv");
  // A CR inside a line is refused, not kept in the value.
  std::string cr = "v=0\r\ns=a\rb\r\nt=0 0\r\n";
  EXPECT_EQ(sdp.Parse(&cr[0], static_cast<int>(cr.size())), KSIP_STATE_ERROR);
  EXPECT_EQ(sdp.GetError(), KSIP_ERR_MSG_HEADER_SCAN_FAILED);
}
