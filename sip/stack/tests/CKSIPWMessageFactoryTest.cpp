/*
 * Checks how the factory pools messages: it makes them a hundred at a time, hands them out last
 * in, first out, and takes them back through Put or when the last reference is released. The tests
 * follow this through the factory's own counts and through the statistics on created and deleted
 * messages. Further tests cover buffers, the release of a message that has no factory, and the
 * prefixes from which identifiers are made.
 */
#include "message/CKSIPWMessageFactory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <vector>

#include "util/ksip_stats.h"

namespace {
// The count covers more than one factory, so the tests compare it with a value read before their
// own factory exists.
uint64_t created() {
  uint64_t o[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(o);
  return o[KSIP_STATS_MESSAGES_CREATED];
}

char kInvite[] =
    "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: c\r\n"
    "CSeq: 1 INVITE\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:bob@example.com>\r\n\r\n";
}  // namespace

TEST(CKSIPWMessageFactory, ChunksOfAHundred) {
  CKSIPBufferManager manager;
  uint64_t before = created();
  CKSIPWMessageFactory factory(&manager);
  EXPECT_EQ(created(), before + 100);
  EXPECT_EQ(factory.ChunkCount(), 1);

  std::vector<CKSIPWMessage*> out;
  std::set<CKSIPWMessage*> distinct;
  for (int i = 0; i < 101; ++i) {
    CKSIPWMessage* m = factory.Take();
    ASSERT_NE(m, nullptr);
    out.push_back(m);
    distinct.insert(m);
  }
  EXPECT_EQ(distinct.size(), 101u);
  EXPECT_EQ(factory.MessagesOut(), 101);
  EXPECT_EQ(created(), before + 200);  // the 101st added a second chunk
  for (CKSIPWMessage* m : out) factory.Put(m);
  EXPECT_EQ(factory.MessagesOut(), 0);
  EXPECT_EQ(created(), before + 200);  // recycling creates nothing
  // Last in, first out.
  CKSIPWMessage* m = factory.Take();
  EXPECT_EQ(m, out.back());
  factory.Put(m);
  EXPECT_EQ(factory.Take(), m);
  factory.Put(m);
  // A null is ignored; if it were counted as a return, MessagesOut would drop below 0.
  factory.Put(nullptr);
  EXPECT_EQ(factory.MessagesOut(), 0);
}

TEST(CKSIPWMessageFactory, PutOnAnEmptyChunkGoesToPosition99) {
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  std::vector<CKSIPWMessage*> out;
  for (int i = 0; i < 100; ++i) out.push_back(factory.Take());
  EXPECT_EQ(factory.ChunkCount(), 0);  // exhausted chunk moved to the spare list
  EXPECT_EQ(factory.SpareCount(), 1);
  // A chunk has positions 0 to 99 and is filled from the top, so the first message to come back
  // lands at 99 and is the next one taken.
  factory.Put(out[0]);
  EXPECT_EQ(factory.Index(), 99);
  EXPECT_EQ(factory.SpareCount(), 0);  // the spare chunk was reused
  EXPECT_EQ(factory.Take(), out[0]);
  for (int i = 0; i < 100; ++i) factory.Put(out[i]);
}

TEST(CKSIPWMessageFactory, GrowWhileMessagesAreOutHandsOutNoneTwice) {
  CKSIPBufferManager manager;
  uint64_t before = created();
  CKSIPWMessageFactory factory(&manager);
  std::vector<CKSIPWMessage*> out;
  for (int i = 0; i < 30; ++i) out.push_back(factory.Take());
  // 30 of the first 100 are out, which leaves 70; two more chunks make 270, just what the loop
  // below takes. Together with the 30 that is 300 distinct messages, so a slot lost or handed out
  // twice while growing would show.
  EXPECT_EQ(factory.Reserve(250), 2);
  EXPECT_EQ(created(), before + 300);
  std::set<CKSIPWMessage*> seen(out.begin(), out.end());
  for (int i = 0; i < 270; ++i) {
    CKSIPWMessage* m = factory.Take();
    EXPECT_TRUE(seen.insert(m).second) << "message handed out twice";
    out.push_back(m);
  }
  EXPECT_EQ(seen.size(), 300u);
  for (CKSIPWMessage* m : out) factory.Put(m);
}

TEST(CKSIPWMessageFactory, NewMessageReturnsOnRelease) {
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  // This raw pointer outlives both smart pointers. Reading it after the block is valid because the
  // last release puts the message back into the factory instead of deleting it.
  CKSIPWMessage* held;
  {
    CKXPtrCOM<CKSIPWMessage> message;
    factory.NewMessage(message);
    ASSERT_FALSE(message.IsEmpty());
    held = message.Get();
    EXPECT_EQ(held->GetRefCount(), 1);
    EXPECT_EQ(factory.MessagesOut(), 1);
    ASSERT_EQ(held->Parse(kInvite, static_cast<int>(strlen(kInvite))), 1);
    CKXPtrCOM<CKSIPWMessage> second(message);
    EXPECT_EQ(held->GetRefCount(), 2);
  }
  EXPECT_EQ(factory.MessagesOut(), 0);
  EXPECT_EQ(held->GetState(), 0);  // recycled: cleared before its next use
  EXPECT_EQ(held->MessageStart(), nullptr);
  EXPECT_EQ(factory.Take(), held);
  factory.Put(held);
}

TEST(CKSIPWMessageFactory, AllocBuffer) {
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  CKXPtr<char> buffer;
  EXPECT_FALSE(factory.AllocBuffer(buffer, 100).IsEmpty());
  CKSIPWMessageFactory orphan(nullptr);
  // Without a manager there is nowhere to get memory from, and the result is empty although
  // `buffer` came in holding an earlier allocation.
  EXPECT_TRUE(orphan.AllocBuffer(buffer, 100).IsEmpty());
}

TEST(CKSIPWMessage, ReleaseWithoutOwnerDeletes) {
  uint64_t o[KSIP_STATS_OBJECT_KINDS];
  ksip_stats_get_objects(o);
  uint64_t deleted = o[KSIP_STATS_MESSAGES_DELETED];
  // A new message starts with a count of 0, so the first AddRef makes it 1. With no factory to
  // return to, the release that reaches 0 deletes it, and only the statistics may be consulted
  // after that.
  CKSIPWMessage* m = new CKSIPWMessage();
  m->AddRef();
  EXPECT_EQ(m->AddRef(), 2);
  EXPECT_EQ(m->Release(), 1);
  EXPECT_EQ(m->Release(), 0);
  ksip_stats_get_objects(o);
  EXPECT_EQ(o[KSIP_STATS_MESSAGES_DELETED], deleted + 1);
}

TEST(CKSIPWMessageFactory, IdentifierPrefixesAreFreshGuids) {
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  const TKSIPIdGenerator* gens[] = {&factory.m_callIdGen, &factory.m_tagGen, &factory.m_branchGen};
  for (const TKSIPIdGenerator* g : gens) {
    // A GUID in text form has 32 hexadecimal digits and 4 hyphens, the first after 8 digits.
    EXPECT_EQ(strlen(g->prefix), 36u);
    EXPECT_EQ(g->prefix[8], '-');
    EXPECT_EQ(g->counter, 1);
    for (const char* p = g->prefix; *p; ++p) EXPECT_TRUE(*p == '-' || isdigit(*p) || (*p >= 'A' && *p <= 'F'));
  }
  EXPECT_STRNE(factory.m_callIdGen.prefix, factory.m_tagGen.prefix);
  EXPECT_STRNE(factory.m_tagGen.prefix, factory.m_branchGen.prefix);
  EXPECT_TRUE(factory.m_hostName.IsEmpty());
}
