/*
 * Checks the tables that lead from a transport's "host:port" key to its id, kept apart by
 * transport type. Stub transports carry just an id, a type and a key; they are stored, looked up
 * by host and port or by ready key, and removed again. A lookup that finds nothing yields 0.
 */
#include "transport/CKSIPTransportStorage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/CKSIPTransport.h"

namespace {

// Sets the fields directly, so a test can pair any key with any type without opening a connection.
struct Plain : CKSIPTransport {
  Plain(uint32_t id, int type, const char* key) {
    m_id = id;
    m_type = type;
    m_key = key;
  }
  int Connect() override { return 0; }
  int Close() override { return 0; }
  int Send(const char*, int size) override { return size; }
};

TEST(CKSIPTransportStorage, MakeKey) {
  CKSString key;
  CKSIPTransportStorage::MakeKey("10.0.0.1", 5060, key);
  EXPECT_STREQ(key, "10.0.0.1:5060");
  // A null host turns into the word "null", so it still gives a usable key.
  CKSIPTransportStorage::MakeKey(nullptr, 5060, key);
  EXPECT_STREQ(key, "null:5060");
  CKSIPTransportStorage::MakeKey("[::1]", 0, key);
  EXPECT_STREQ(key, "[::1]:0");
}

TEST(CKSIPTransportStorage, PerTypeTablesFirstKeeps) {
  CKSIPTransportStorage s;
  Plain first(4, 2, "10.0.0.1:5060"), second(5, 2, "10.0.0.1:5060"), udp(6, 1, "10.0.0.1:5060");
  ASSERT_EQ(s.Store(&first), 0);
  EXPECT_EQ(s.FindId(2, "10.0.0.1", 5060), 4u);
  EXPECT_EQ(s.FindId(1, "10.0.0.1", 5060), 0u) << "UDP has its own table";
  EXPECT_EQ(s.FindId(3, "10.0.0.1", 5060), 0u);
  EXPECT_EQ(s.Store(&second), -1) << "the first transport keeps the key";
  // Removal compares the transport as well as the key: second was never stored, so the call
  // succeeds and leaves first in place.
  EXPECT_EQ(s.Unstore(&second), 0);
  EXPECT_EQ(s.FindId(2, "10.0.0.1", 5060), 4u) << "another transport's entry stays";
  ASSERT_EQ(s.Store(&udp), 0);
  EXPECT_EQ(s.FindId(1, "10.0.0.1", 5060), 6u);
  EXPECT_EQ(s.Unstore(&first), 0);
  EXPECT_EQ(s.FindId(2, "10.0.0.1", 5060), 0u);
  EXPECT_EQ(s.Store(&second), 0) << "free again";
  EXPECT_EQ(s.Lookup(2, CKSString("10.0.0.1:5060")), 5u);
}

TEST(CKSIPTransportStorage, RefusedTransports) {
  CKSIPTransportStorage s;
  Plain empty(1, 2, ""), other(2, 4, "h:1"), none(3, 2, "null:5060");
  EXPECT_EQ(s.Store(&empty), -1);
  EXPECT_EQ(s.Store(&other), -1) << "type 4 has no table";
  EXPECT_EQ(s.FindId(4, "h", 1), 0u);
  EXPECT_EQ(s.Unstore(&other), 0);
  EXPECT_EQ(s.Store(nullptr), -1);
  ASSERT_EQ(s.Store(&none), 0);
  // The null host becomes "null:5060", the very key of the transport with id 3.
  EXPECT_EQ(s.FindId(2, nullptr, 5060), 3u);
  // Many keys grow the tables past their first nodes.
  std::vector<std::unique_ptr<Plain>> many;
  // Keys run from h0:5061 to h29:5061 with ids 100 to 129. Holding them by unique_ptr keeps their
  // addresses fixed while the vector grows.
  for (int i = 0; i < 30; ++i) {
    many.emplace_back(new Plain(100 + i, 3, CKSString::Sprintf("h%d:5061", i)));
    ASSERT_EQ(s.Store(many.back().get()), 0);
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.FindId(3, CKSString::Sprintf("h%d", i), 5061), 100u + i);
}

}  // namespace
