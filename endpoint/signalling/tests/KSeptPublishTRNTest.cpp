// The voice-quality PUBLISH's request list turned into headers, Content-Type and body.
#include "signalling/KSeptPublishTRN.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common2/src/base/xkvlist.h"
#include "sip/stack/message/CKHdrSet.h"
#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/ksip_header.h"

namespace {

// Flattens a header set into "id|name|value" strings, so that the test can check content and order
// in one comparison after BuildRequest has split a request list into headers, type and body. Names
// and values are copied by their stored lengths, and a header without a name gives an empty middle
// part.
std::vector<std::string> Headers(const CKHdrSet& set) {
  std::vector<std::string> out;
  for (CKXPtr<CKHdrInfo> h = set.First(); h.Get(); h = h->m_next) {
    std::string name = h->m_nameLength > 0 ? std::string(h->m_name.Get(), h->m_nameLength) : "";
    out.push_back(std::to_string(h->m_id) + "|" + name + "|" + std::string(h->m_value.Get(), h->m_valueLength));
  }
  return out;
}

TEST(PublishRequest, HeadersByIdOrNameAndTheBodyInItsOrder) {
  CKSIPBufferManager buffers;
  CKHdrSet headers(&buffers);
  XKVList* request = xkvlist_new();
  xkvlist_add_string(request, "Event", "vq-rtcpxr");
  // The ">" entries are body text: they are joined in list order, even with headers between them.
  xkvlist_add_string(request, ">", "VQSessionReport: CallTerm\r\n");
  xkvlist_append_pair(request, xkvpair_new_string_ikey(KSIP_HDR_MAX_FORWARDS, "70"));
  xkvlist_add_string(request, ">", "CallID: c1\r\n");
  xkvlist_add_int(request, "X-Count", 3);
  xkvlist_add_empty(request, "X-Nothing");
  // Both start out filled, to show that BuildRequest replaces old contents.
  CKSString type = "text/plain";
  CKSString body = "left over";
  EXPECT_EQ(0, KSeptPublishTRN::BuildRequest(request, &headers, type, body));
  EXPECT_STREQ("application/vq-rtcpxr", type.GetString());
  EXPECT_STREQ("VQSessionReport: CallTerm\r\nCallID: c1\r\n", body.GetString());
  // The header added by id has no name, the integer becomes text, and X-Nothing, having no value,
  // is left out.
  EXPECT_EQ(std::vector<std::string>({"0|Event|vq-rtcpxr", "24||70", "0|X-Count|3"}), Headers(headers));
  xkvlist_free(request);
}

}  // namespace
