// Mutated packed messages through every length-bounded reader: none may read past
// the received bytes (each mutant sits in a heap block of exactly its size, so the
// address sanitizer sees any over-read), and the C and class readers must agree on
// what is malformed.
#include <gtest/gtest.h>
#include <stdarg.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/KCMessage.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/msg.h"

namespace {

using Bytes = std::vector<unsigned char>;

int quiet_log(void*, int, const char*, va_list) { return 0; }
int stderr_log(void*, int, const char* format, va_list args) { return vfprintf(stderr, format, args); }

const unsigned char kEmptyMessage[5] = {0, 0, 0, 0, 1};

// Reports of unpack() go nowhere (construction on a valid header reports nothing).
class QuietReader : public KCIMessage {
 public:
  QuietReader() : KCIMessage(kEmptyMessage, 5) {}

 protected:
  void print_error(va_list, const char*) override {}
};

class Silenced {
 public:
  Silenced() { cmn_set_log_callback(nullptr, quiet_log); }
  ~Silenced() { cmn_set_log_callback(nullptr, stderr_log); }
};

Bytes attr(uint32_t id, char tag, const Bytes& value) {
  Bytes b(5 + value.size());
  const unsigned char head[5] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), uint8_t(tag)};
  std::copy(head, head + 5, b.begin());
  std::copy(value.begin(), value.end(), b.begin() + 5);
  return b;
}

std::vector<Bytes> valid_messages() {
  std::vector<Bytes> out;
  {
    KCMessage m(11, nullptr, 0);
    m.add_int(1, -5);
    m.add_string(2, "hello");
    m.add_string(3, "");
    m.add_long(4, 0x1122334455667788ll);
    m.add_binary(5, "\x00\x01\x02", 3);
    m.add_binary(6, nullptr, 0);
    m.add_int(300, 1);
    m.add_string(-1, "neg");
    out.emplace_back(m.buffer(), m.buffer() + m.used());
  }
  {
    // Long-length forms, hand-written small so that every offset can be cut.
    Bytes b = {3, 0, 0, 0, 1};
    for (const Bytes& a : {attr(1, 'S', {0, 0, 0, 2, 'h', 'i'}), attr(2, 'B', {0, 0, 0, 3, 9, 8, 7}),
                           attr(3, 'b', {0, 4, 'x', 'y'})})
      b.insert(b.end(), a.begin(), a.end());
    out.push_back(b);
  }
  {
    msg_t* m = msg_new(-7);
    for (int i = 0; i < 256; ++i) msg_add_int(m, i, i);  // count byte wraps to 0
    Bytes b(size_t(msg_packed_size(m)));
    Silenced quiet;
    pack_message(m, b.data(), int(b.size()));
    msg_free(m);
    out.push_back(b);
  }
  return out;
}

// Slot data handed out must lie inside the received bytes.
void expect_within(const KCIMessage& r, const unsigned char* base, size_t n) {
  auto inside = [&](const KCIMessageAttr* a) {
    if (!a || a->type == MSG_ATTR_INT || a->type == MSG_ATTR_LONG) return true;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(a->data);
    return d >= base && a->value >= 0 && d + a->value <= base + n;
  };
  int outside = -1;
  for (int id = 0; id < KCIMessage::kSlots && outside < 0; ++id)
    if (!inside(r.find_attr(id))) outside = id;
  ASSERT_EQ(outside, -1);
  ASSERT_TRUE(inside(r.find_overflow(300)));
  ASSERT_TRUE(inside(r.find_overflow(-1)));
}

// Repacks what a C reader accepted: the repacked size must be what the sizer said.
void expect_repacks(msg_t* m) {
  if (!m) return;
  Bytes b(size_t(msg_packed_size(m)));
  EXPECT_EQ(pack_message(m, b.data(), int(b.size())), int(b.size()));
  msg_free(m);
}

struct Tally {
  int cases = 0;
  int accepted = 0;
};

void read_all(const Bytes& mutant, size_t length, QuietReader& reader, Tally& tally) {
  std::unique_ptr<unsigned char[]> exact(new unsigned char[length ? length : 1]);
  std::copy(mutant.begin(), mutant.begin() + long(length), exact.get());
  const unsigned char* p = exact.get();
  const int n = int(length);
  ++tally.cases;
  expect_repacks(unpack_message(p, n));
  msg_t* to_end = msg_unpack0(p, n);
  const int r = reader.unpack(p, n);
  ASSERT_EQ(to_end != nullptr, r == 0) << "length " << n;
  if (to_end) ++tally.accepted;
  expect_repacks(to_end);
  expect_within(reader, p, length);
}

TEST(MsgBounds, MutatedMessagesNeverReadPastTheirLength) {
  const std::vector<Bytes> messages = valid_messages();
  QuietReader reader;
  Tally tally;
  Silenced quiet;
  for (const Bytes& m : messages) {
    msg_t* whole = msg_unpack0(m.data(), int(m.size()));
    ASSERT_NE(whole, nullptr);
    msg_free(whole);
    for (size_t cut = 0; cut <= m.size(); ++cut) read_all(m, cut, reader, tally);
    for (size_t at = 0; at < m.size(); ++at) {
      for (int how = 0; how < 3; ++how) {
        Bytes x = m;
        x[at] = how == 0 ? uint8_t(x[at] + 1) : how == 1 ? 0xFF : uint8_t(x[at] | 0x80);
        read_all(x, x.size(), reader, tally);
      }
    }
  }
  std::mt19937 rng(20240611);
  for (int k = 0; k < 4000; ++k) {
    Bytes x = messages[rng() % messages.size()];
    const int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) x[rng() % x.size()] = uint8_t(rng());
    read_all(x, rng() % 4 == 0 ? rng() % (x.size() + 1) : x.size(), reader, tally);
  }
  EXPECT_GT(tally.cases, 10000);
  EXPECT_GT(tally.accepted, 0);
}

}  // namespace
