/*
 * Checks that looking up an id in a header set yields the first matching entry through a counted
 * reference, which keeps that entry readable after the set is cleared.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "message/CKHdrSet.h"
#include "common2/src/base/CKSString.h"
#include "message/ksip_header.h"

TEST(CKHdrSetFind, FirstEntryOfAnId) {
  CKSIPBufferManager manager;
  CKHdrSet set(&manager);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_ROUTE, "<sip:a>", true), 0);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_CONTACT, "<sip:c>", true), 0);
  ASSERT_EQ(set.AddHeader(KSIP_HDR_ROUTE, "<sip:b>", true), 0);
  CKXPtr<CKHdrInfo> found;
  ASSERT_EQ(set.Find(found, KSIP_HDR_ROUTE), 0);
  EXPECT_EQ(std::string(found->m_value.Get(), found->m_valueLength), "<sip:a>");
  EXPECT_EQ(found.RefCount(), 3);  // the set's first handle, the next entry's back link, out
  // A second handle remembers the entry, so the failed lookup can be shown to leave found pointing
  // at it.
  CKXPtr<CKHdrInfo> kept(found);
  EXPECT_EQ(set.Find(found, KSIP_HDR_EXPIRES), -1);
  EXPECT_EQ(found.Get(), kept.Get()) << "out stays as it was";
  set.Clear();
  EXPECT_EQ(std::string(found->m_value.Get(), found->m_valueLength), "<sip:a>") << "the reference keeps it";
}
