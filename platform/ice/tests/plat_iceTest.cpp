// The ICE adapter on loopback within one process: the context's start and take-over,
// the non-blocking poll, two transports negotiating and passing data, the thread every
// callback runs on, failures (ports, unanswered checks, bad input), destroy at every
// stage, the pool bookkeeping and the routing of libnice's log.
#include <fcntl.h>
#include <glib.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "ice_test_support.h"
#include "plat_ice_context.h"

using namespace ice_test;

namespace {

// A UDP socket of ours bound on 127.0.0.1 (port 0: any); its port.
struct BoundSocket {
  // Stays -1 until the constructor has a socket, so the destructor closes only a descriptor that
  // was really opened.
  int fd = -1;
  unsigned port = 0;
  // Failure is reported only through port, which stays 0 when the socket, the bind or the lookup
  // of the address fails; a test that depends on the port can assert that it is not 0. Nothing
  // here ever reads the socket, so a datagram sent to it gets no answer, which is what the tests
  // use it for.
  explicit BoundSocket(unsigned want = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    socklen_t n = sizeof a;
    // With want 0 the kernel picks the port during bind, so the real number has to be read back
    // with getsockname before it can be given to anyone.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~BoundSocket() {
    if (fd >= 0) close(fd);
  }
};

// Two transports gathered on 127.0.0.1 within a port range, sessions initialised.
class IcePairTest : public IceTest {
 protected:
  // Creates both transports from one configuration and polls until each has reported op 0, the end
  // of gathering. Has(0) is also true for a failed gathering, so a test that cares reads the
  // event's status. Tests that do not look at port numbers pass 0, 0 instead of the default range.
  void Gather(unsigned first = 40000, unsigned range = 10, const char* address = "127.0.0.1") {
    pj_ice_strans_cfg cfg = loopback_cfg(first, range);
    cfg.stun.cfg.addr = address;
    // The flag is read only here, while the configuration is built, so a test has to set it before
    // it calls Gather.
    if (quick_checks) {
      cfg.check_initial_timeout_ms = 50;
      cfg.check_max_retransmissions = 3;
    }
    ASSERT_EQ(PJ_SUCCESS, a.Create(cfg));
    ASSERT_EQ(PJ_SUCCESS, b.Create(cfg));
    ASSERT_TRUE(poll_until([&] { return a.Has(0) && b.Has(0); }, 5000));
  }
  // Runs one full negotiation between the gathered pair, a controlling and b controlled. Both
  // sessions are initialised before either is started, because each start is made against the
  // other transport, whose credentials exist only once its session does.
  void Negotiate() {
    ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
    ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(b.st, PJ_ICE_SESS_ROLE_CONTROLLED, nullptr, nullptr));
    ASSERT_EQ(PJ_SUCCESS, start_against(a.st, b.st));
    ASSERT_EQ(PJ_SUCCESS, start_against(b.st, a.st));
    // No poll has run since the start and results are delivered from the poll, so the state must
    // still be negotiating here.
    EXPECT_EQ(PJ_ICE_STRANS_STATE_NEGO, pj_ice_strans_get_state(a.st));
    // Op 1 is the end of the checks, good or bad; callers look at the status themselves. An op 1
    // event left from an earlier round would satisfy this wait at once, so events must be cleared
    // before a second call.
    ASSERT_TRUE(poll_until([&] { return a.Has(1) && b.Has(1); }, 10000));
  }
  Recorder a, b;
  bool quick_checks = false;  // checks that fail end sooner
};

TEST_F(IceTest, StartsOnceAndIsTakenOverByARestartedLoop) {
  plat_ice_init_result again;
  // A repeated start on the owning thread succeeds, but says reinit and leaves the result line
  // empty; the line belongs to a first start.
  EXPECT_EQ(PJ_SUCCESS, plat_ice_init(&again));
  EXPECT_TRUE(again.reinit);
  EXPECT_EQ("", again.line);
  EXPECT_TRUE(plat_ice_is_owner());

  // A new loop thread takes the context over: the old thread's poll is then a no-op.
  plat_ice_init_result other;
  // Starts as a value other than PJ_SUCCESS, so success can only have come from the thread.
  pj_status_t other_status = -1;
  std::thread loop([&] { other_status = plat_ice_init(&other); });
  // The join makes the thread's writes to other and other_status visible here. Ownership stays
  // with that thread although it has ended.
  loop.join();
  EXPECT_EQ(PJ_SUCCESS, other_status);
  EXPECT_TRUE(other.reinit);
  EXPECT_FALSE(plat_ice_is_owner());
  int flushed = 0;
  // The hook counts the polls that really did their work: it must not run for a thread that does
  // not own the context, and must run once for the owner.
  plat_ice_set_flush_hook([](void* n) { ++*static_cast<int*>(n); }, &flushed);
  plat_ice_poll(nullptr);
  EXPECT_EQ(0, flushed);
  // And this thread (the next restart) takes it back.
  EXPECT_EQ(PJ_SUCCESS, plat_ice_init(&again));
  EXPECT_TRUE(plat_ice_is_owner());
  plat_ice_poll(nullptr);
  EXPECT_EQ(1, flushed);
  // The hook holds a pointer to a local of this test, so it is removed before that local goes out
  // of scope.
  plat_ice_set_flush_hook(nullptr, nullptr);
}

TEST(IceStart, AFirstStartWritesTheResultLineAndNothingIsMadeWithoutOne) {
  // With no transport alive the context goes; the next start is a first one again.
  plat_ice_shutdown();
  plat_ice_init_result r;
  ASSERT_EQ(PJ_SUCCESS, plat_ice_init(&r));
  EXPECT_FALSE(r.reinit);
  EXPECT_EQ("(pj:ok,util:ok,nath:ok,timer:ok,ioqueue:ok,done)", r.line);
  plat_ice_shutdown();
  EXPECT_FALSE(plat_ice_is_owner());
  Recorder rec;
  // Without a started context a creation is refused with its own status, not with a crash or a
  // generic error.
  EXPECT_EQ(PJ_ICE_ENOTINIT, rec.Create(loopback_cfg()));
  // After a shutdown the start counts as a first one again, hence reinit is false. It also leaves
  // this thread owning a running context when the test ends.
  ASSERT_EQ(PJ_SUCCESS, plat_ice_init(&r));
  EXPECT_FALSE(r.reinit);
  EXPECT_TRUE(plat_ice_is_owner());
}

TEST_F(IceTest, PollWithNothingPendingReturnsAtOnceAndRunsTheFlushHook) {
  // A gathered transport keeps sources on the context; none is due.
  Recorder r;
  ASSERT_EQ(PJ_SUCCESS, r.Create(loopback_cfg()));
  // Gathering has to be over first, otherwise its own work could be due during the timed polls.
  ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 5000));
  int flushed = 0;
  plat_ice_set_flush_hook([](void* n) { ++*static_cast<int*>(n); }, &flushed);
  const auto start = std::chrono::steady_clock::now();
  plat_ice_timings t;
  // The limit of 200 ms for 200 polls leaves less than 1 ms for each on average: a poll that slept
  // even 1 ms would bring the total to 200 and fail.
  for (int i = 0; i < 200; ++i) plat_ice_poll(&t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  plat_ice_set_flush_hook(nullptr, nullptr);
  EXPECT_EQ(200, flushed);
  EXPECT_LT(ms, 200) << "200 idle polls must not wait";
  EXPECT_GE(t.ioqueue_ms, 0);
  EXPECT_EQ(0, t.timer_ms);
  EXPECT_GE(t.flush_ms, 0);
}

TEST_F(IcePairTest, GathersOnTheBoundAddressNegotiatesAndPassesData) {
  Gather();
  for (Recorder* r : {&a, &b}) {
    // One event exactly: the end of gathering is reported once, and nothing else before a session
    // exists.
    ASSERT_EQ(1u, r->events.size());
    EXPECT_EQ(0, r->events[0].op);
    EXPECT_EQ(PJ_SUCCESS, r->events[0].status);
    EXPECT_EQ(main_thread, r->events[0].thread);
    EXPECT_EQ(PJ_ICE_STRANS_STATE_READY, pj_ice_strans_get_state(r->st));
    const std::vector<pj_ice_sess_cand> c = local_cands(r->st);
    ASSERT_FALSE(c.empty());
    // Without a STUN or TURN server only host candidates may appear. The range counts its first
    // port, so 40000 with 10 ports ends at 40000 + 10 - 1 = 40009.
    for (const pj_ice_sess_cand& x : c) {
      EXPECT_STREQ("127.0.0.1", x.addr);
      EXPECT_GE(x.port, 40000u);
      EXPECT_LE(x.port, 40009u);
      EXPECT_EQ(PJ_ICE_CAND_TYPE_HOST, x.type);
      EXPECT_EQ(1u, x.comp_id);
      EXPECT_NE('\0', x.foundation[0]);
      EXPECT_NE(0u, x.prio);
    }
  }
  // Room for one candidate: one answered.
  pj_ice_sess_cand one[1];
  // n goes in as the room in the array and comes out as the number written, so an array of one
  // must not be overrun however many candidates there are.
  unsigned n = 1;
  EXPECT_EQ(PJ_SUCCESS, pj_ice_strans_enum_cands(a.st, 1, &n, one));
  EXPECT_EQ(1u, n);
  // Start before a session exists is refused.
  EXPECT_EQ(PJ_ICE_ESTATE, start_against(a.st, b.st));

  Negotiate();
  for (Recorder* r : {&a, &b}) {
    const Recorder::Event* e = r->Find(1);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(PJ_SUCCESS, e->status) << strerror_of(e->status);
    EXPECT_EQ(main_thread, e->thread);
    EXPECT_EQ(PJ_ICE_STRANS_STATE_RUNNING, pj_ice_strans_get_state(r->st));
    EXPECT_STREQ("running", pj_ice_strans_state_name(pj_ice_strans_get_state(r->st)));
  }
  // What a holds as the remote pair must be what b made as its local one. Null is passed for the
  // halves that are not wanted.
  std::string ra, rb, pa, pb;
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_get_ufrag_pwd(a.st, nullptr, nullptr, &ra, &pa));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_get_ufrag_pwd(b.st, &rb, &pb, nullptr, nullptr));
  EXPECT_EQ(rb, ra);
  EXPECT_EQ(pb, pa);

  const std::string to_b = "from a to b";
  const std::string to_a(172, 'x');
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, to_b.data(), to_b.size(), nullptr, 0));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(b.st, 1, to_a.data(), to_a.size(), nullptr, 0));
  ASSERT_TRUE(poll_until([&] { return !a.packets.empty() && !b.packets.empty(); }, 3000));
  // The wait above ends with the first packet each way; polling a little longer lets a duplicate
  // or stray packet show up before the exact counts.
  poll_for(50);
  ASSERT_EQ(1u, b.packets.size());
  ASSERT_EQ(1u, a.packets.size());
  EXPECT_EQ(to_b, b.packets[0]);
  EXPECT_EQ(to_a, a.packets[0]);
  EXPECT_EQ(1u, a.components[0]);
  EXPECT_EQ(1u, b.components[0]);
  EXPECT_EQ(main_thread, a.rx_threads[0]);
  // The source is the peer's address: one of its candidates.
  auto is_candidate_of = [](const std::string& source, pj_ice_strans* peer) {
    for (const pj_ice_sess_cand& c : local_cands(peer))
      if (source == std::string(c.addr) + ":" + std::to_string(c.port)) return true;
    return false;
  };
  EXPECT_TRUE(is_candidate_of(b.sources[0], a.st)) << b.sources[0];
  EXPECT_TRUE(is_candidate_of(a.sources[0], b.st)) << a.sources[0];

  // A destination other than the selected pair is counted and the packet still leaves
  // on the pair.
  sockaddr_in elsewhere = {};
  elsewhere.sin_family = AF_INET;
  elsewhere.sin_port = htons(9);
  elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, "x", 1, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere));
  EXPECT_EQ(1u, pj_ice_strans_foreign_destinations(a.st));
  // b's second packet proves the point: it was addressed to port 9 and still reached b.
  ASSERT_TRUE(poll_until([&] { return b.packets.size() == 2; }, 3000));
  // Bad sends answer errors.
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_sendto(a.st, 2, "x", 1, nullptr, 0));
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_sendto(a.st, 1, "x", 0, nullptr, 0));
}

TEST_F(IcePairTest, LocalCredentialsGivenToInitAreAnsweredAndAStopMakesNewOnes) {
  Gather(0, 0);
  const char* ufrag = "Ab1cD2eF";
  const char* pwd = "0123456789abcdefghijklmn";
  // Credentials handed in are used as they are and must be readable straight after init, before
  // any start.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, ufrag, pwd));
  std::string u, p;
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_get_ufrag_pwd(a.st, &u, &p, nullptr, nullptr));
  EXPECT_EQ(ufrag, u);
  EXPECT_EQ(pwd, p);
  // A second init in the same session is refused; half credentials too.
  EXPECT_EQ(PJ_ICE_ESTATE, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
  // A ufrag without a password is refused instead of being completed with a generated one, and so
  // is a role that is neither of the two.
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_init_ice(b.st, PJ_ICE_SESS_ROLE_CONTROLLED, "abcd", nullptr));
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_init_ice(b.st, 3, nullptr, nullptr));

  // A stop ends the session only. The transport returns to ready with its candidates, so another
  // init can follow without gathering again.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_stop_ice(a.st));
  EXPECT_EQ(PJ_ICE_STRANS_STATE_READY, pj_ice_strans_get_state(a.st));
  EXPECT_FALSE(local_cands(a.st).empty()) << "candidates stay after a stop";
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
  std::string u2, p2;
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_get_ufrag_pwd(a.st, &u2, &p2, nullptr, nullptr));
  EXPECT_NE(u, u2);
  EXPECT_NE(p, p2);
  // The saved pair given again comes back.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_stop_ice(a.st));
  // The role changes here as well, so the saved credentials are not tied to the role they were
  // first used with.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLED, u.c_str(), p.c_str()));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_get_ufrag_pwd(a.st, &u2, &p2, nullptr, nullptr));
  EXPECT_EQ(u, u2);
  EXPECT_EQ(p, p2);
}

TEST_F(IcePairTest, ASessionAfterStopNegotiatesAgain) {
  Gather(0, 0);
  Negotiate();
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_stop_ice(a.st));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_stop_ice(b.st));
  // Without clearing, the first round's op 1 events would end the wait in Negotiate at once, and
  // Find could return the old result.
  a.events.clear();
  b.events.clear();
  Negotiate();
  EXPECT_EQ(PJ_SUCCESS, a.Find(1)->status);
  EXPECT_EQ(PJ_SUCCESS, b.Find(1)->status);
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, "again", 5, nullptr, 0));
  ASSERT_TRUE(poll_until([&] { return !b.packets.empty(); }, 3000));
  EXPECT_EQ("again", b.packets.back());
}

TEST_F(IcePairTest, APairOnIpv6LoopbackPassesData) {
  // Binding a throwaway socket to ::1 tells whether the machine has IPv6 loopback at all; a host
  // without it skips the test instead of failing it.
  const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any6 = {};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
  if (probe >= 0) close(probe);
  if (!v6) GTEST_SKIP() << "no ::1 here";
  Gather(0, 0, "::1");
  for (const pj_ice_sess_cand& c : local_cands(a.st)) EXPECT_STREQ("::1", c.addr);
  Negotiate();
  ASSERT_EQ(PJ_SUCCESS, a.Find(1)->status);
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, "six", 3, nullptr, 0));
  ASSERT_TRUE(poll_until([&] { return !b.packets.empty(); }, 3000));
  EXPECT_EQ("six", b.packets[0]);
  // rfind with position 0 is a starts-with test: the source must begin with ::1 followed by the
  // colon before the port.
  EXPECT_EQ(0u, b.sources[0].rfind("::1:", 0)) << b.sources[0];
}

TEST_F(IcePairTest, EveryCallbackRunsOnThePollingThreadWhileAnotherThreadSends) {
  Gather(0, 0);
  Negotiate();
  constexpr int kPackets = 500;
  // These two are shared between the sender and the polling thread, so they are atomic. The
  // recorders' vectors need no lock here as long as callbacks run on the polling thread, which the
  // last check confirms.
  std::atomic<int> failures{0};
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    char packet[172] = {};
    for (int i = 0; i < kPackets; ++i) {
      packet[0] = static_cast<char>(i);
      if (pj_ice_strans_sendto(a.st, 1, packet, sizeof packet, nullptr, 0) != PJ_SUCCESS) ++failures;
      // A pause after each 50 packets, 10 in all, gives the polling thread time to drain the
      // socket; UDP drops what does not fit in the receive buffer.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sent = true;
  });
  // Meanwhile the other direction flows from the polling thread.
  int back = 0;
  const bool all = poll_until(
      [&] {
        // Each evaluation of the condition sends at most one packet the other way, until 50 sends
        // have succeeded, so both directions are busy together.
        if (back < 50 && pj_ice_strans_sendto(b.st, 1, "back", 4, nullptr, 0) == PJ_SUCCESS) ++back;
        // Five lost packets are tolerated, as UDP may drop some even on loopback: 495 of the 500
        // are enough. The failure count below stays strict, since a refused send is not a loss.
        return sent && b.packets.size() >= static_cast<size_t>(kPackets) - 5 && a.packets.size() >= 50;
      },
      10000);
  // Joined before any check is made; leaving the test with the thread still joinable would
  // terminate the process.
  sender.join();
  EXPECT_TRUE(all) << b.packets.size() << " and " << a.packets.size();
  EXPECT_EQ(0, failures.load());
  // Collects the thread of each packet and event of both transports; duplicates collapse, so a
  // correct run leaves one element, the polling thread.
  std::set<int32_t> threads(b.rx_threads.begin(), b.rx_threads.end());
  threads.insert(a.rx_threads.begin(), a.rx_threads.end());
  for (const Recorder::Event& e : a.events) threads.insert(e.thread);
  for (const Recorder::Event& e : b.events) threads.insert(e.thread);
  EXPECT_EQ(std::set<int32_t>{main_thread}, threads);
}

// Ticks with no transport skip the context's poll; a session made after many of them
// still gathers, negotiates and passes data.
TEST_F(IcePairTest, ASessionMadeAfterIdleTicksNegotiatesAndPassesData) {
  poll_for(20);  // the remains of earlier tests' transports go
  // Enough idle ticks that any skipping of the context's poll is in effect before the new
  // transports arrive and have to end it.
  for (int i = 0; i < 500; ++i) plat_ice_poll(nullptr);
  Gather(0, 0);
  Negotiate();
  EXPECT_EQ(PJ_SUCCESS, a.Find(1)->status);
  EXPECT_EQ(PJ_SUCCESS, b.Find(1)->status);
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_sendto(a.st, 1, "after idle", 10, nullptr, 0));
  ASSERT_TRUE(poll_until([&] { return !b.packets.empty(); }, 3000));
  EXPECT_EQ("after idle", b.packets.back());
}

// Sources left on the context without any transport (a timer, an idle call, a watched
// descriptor, as an agent's leftovers are) still run from the poll.
TEST_F(IceTest, SourcesOnTheContextWithoutATransportStillRun) {
  poll_for(20);
  for (int i = 0; i < 50; ++i) plat_ice_poll(nullptr);
  GMainContext* ctx = plat_ice_detail::context();
  ASSERT_NE(nullptr, ctx);
  int fired[3] = {0, 0, 0};
  // Returning G_SOURCE_REMOVE takes the source off the context after its first run, so a count
  // above 1 would mean that it was dispatched twice.
  auto once = [](gpointer n) -> gboolean {
    ++*static_cast<int*>(n);
    return G_SOURCE_REMOVE;
  };
  GSource* timer = g_timeout_source_new(30);
  g_source_set_callback(timer, once, &fired[0], nullptr);
  g_source_attach(timer, ctx);
  // Attaching gives the context its own reference; dropping ours leaves the context as the owner,
  // and the source is freed once it is removed.
  g_source_unref(timer);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, once, &fired[1], nullptr);
  g_source_attach(idle, ctx);
  g_source_unref(idle);
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
  GSource* watch = g_unix_fd_source_new(pair[0], G_IO_IN);
  // A descriptor source calls back with the descriptor and the condition as well, so it cannot
  // share the simpler callback above.
  GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer n) -> gboolean {
    ++*static_cast<int*>(n);
    return G_SOURCE_REMOVE;
  };
  // GLib's own idiom for a source whose callback has another signature.
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(readable)), &fired[2],
                        nullptr);
  g_source_attach(watch, ctx);
  g_source_unref(watch);
  // Too short for the 30 ms timer to be relied on, so only the idle call and the silent descriptor
  // are checked at this point.
  poll_for(5);
  EXPECT_EQ(1, fired[1]) << "an idle call runs on the next poll";
  EXPECT_EQ(0, fired[2]) << "nothing to read yet";
  ASSERT_EQ(1, send(pair[1], "x", 1, 0));
  // Waits for the timer and the descriptor together. Both sources have removed themselves by then,
  // so the sockets can be closed without a source still watching them.
  EXPECT_TRUE(poll_until([&] { return fired[0] == 1 && fired[2] == 1; }, 2000));
  EXPECT_EQ(1, fired[1]);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(IceTest, AnExhaustedPortRangeFailsWithAStatusAndAText) {
  BoundSocket taken;
  ASSERT_NE(0u, taken.port);
  Recorder r;
  // The range is the single port that taken already holds, so no port is left. taken must stay
  // open until the polling is over.
  const pj_status_t s = r.Create(loopback_cfg(taken.port, 1));
  // Polled after a failed creation too, so that a late callback from it would be recorded and
  // caught below.
  poll_for(100);
  // Either the creation fails at once or gathering reports the failure.
  if (s == PJ_SUCCESS) {
    ASSERT_TRUE(r.Has(0));
    EXPECT_NE(PJ_SUCCESS, r.Find(0)->status);
  } else {
    EXPECT_EQ(nullptr, r.st);
    EXPECT_TRUE(r.events.empty()) << "a failed creation reports nothing later";
  }
  const pj_status_t status = s != PJ_SUCCESS ? s : r.Find(0)->status;
  // Whichever way the failure arrives, it must carry the same status and therefore the same text.
  EXPECT_EQ(PJ_ICE_EPORTS, status);
  EXPECT_EQ("No local port free in the range", strerror_of(status));
}

TEST_F(IceTest, RemoteCandidatesThatNeverAnswerFailTheChecks) {
  pj_ice_strans_cfg cfg = loopback_cfg();
  // Short timers and few retransmissions bring the failure well within the wait below.
  cfg.check_initial_timeout_ms = 50;
  cfg.check_max_retransmissions = 3;
  Recorder r;
  ASSERT_EQ(PJ_SUCCESS, r.Create(cfg));
  ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 5000));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(r.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
  BoundSocket silent;  // receives the checks and never answers
  pj_ice_sess_cand c;
  snprintf(c.foundation, sizeof c.foundation, "1");
  c.prio = 2130706431u;
  snprintf(c.addr, sizeof c.addr, "127.0.0.1");
  c.port = silent.port;
  // These credentials belong to no one. That does not matter, because the checks must fail for
  // lack of an answer, not because of a wrong password.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_start_ice(r.st, "rmte", "remotepasswordremotepass", 1, &c));
  ASSERT_TRUE(poll_until([&] { return r.Has(1); }, 20000));
  EXPECT_NE(PJ_SUCCESS, r.Find(1)->status);
  EXPECT_EQ(PJ_ICE_STRANS_STATE_FAILED, pj_ice_strans_get_state(r.st));
  EXPECT_STREQ("failed", pj_ice_strans_state_name(6));
  EXPECT_EQ("ICE connectivity checks failed", strerror_of(r.Find(1)->status));
}

TEST_F(IceTest, BadInputAnswersErrors) {
  Recorder r;
  pj_ice_strans_cfg cfg = loopback_cfg();
  const pj_ice_strans_cb cb = Recorder::Callbacks();
  pj_ice_strans* st = nullptr;
  // Two components are refused, as one is all that is supported, and so is a missing
  // configuration.
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_create(nullptr, &cfg, 2, &r, &cb, &st));
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_create(nullptr, nullptr, 1, &r, &cb, &st));
  // The first two and the last row hold host names where a literal address is required; nothing is
  // looked up. The other two give a literal address whose family differs from the requested one.
  struct Case {
    const char* stun;
    const char* turn;
    int af;
    const char* bound;
    pj_status_t want;
  } cases[] = {
      {"stun.example.org", "", PJ_ICE_AF_INET, "127.0.0.1", PJ_ICE_EHOSTNAME},
      {"", "turn.example.org", PJ_ICE_AF_INET, "127.0.0.1", PJ_ICE_EHOSTNAME},
      {"127.0.0.1", "", PJ_ICE_AF_INET6, "127.0.0.1", PJ_ICE_EAFNOTSUP},
      {"::1", "", PJ_ICE_AF_INET, "127.0.0.1", PJ_ICE_EAFNOTSUP},
      {"", "", PJ_ICE_AF_INET, "localhost", PJ_ICE_EHOSTNAME},
  };
  for (const Case& k : cases) {
    // Rebuilt for each row, so a setting from the previous row cannot cause or hide an error.
    cfg = loopback_cfg();
    cfg.stun.server = k.stun;
    cfg.stun.af = k.af;
    cfg.turn.server = k.turn;
    cfg.stun.cfg.addr = k.bound;
    EXPECT_EQ(k.want, pj_ice_strans_create(nullptr, &cfg, 1, &r, &cb, &st)) << k.stun << "|" << k.turn;
    EXPECT_EQ(nullptr, st);
  }
  cfg = loopback_cfg();
  cfg.turn.server = "127.0.0.1";
  cfg.turn.conn_type = 255;  // TLS: not available
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_create(nullptr, &cfg, 1, &r, &cb, &st));
  // The last port would be 65530 + 10 - 1 = 65539, past 65535, so the range is refused before any
  // socket is tried.
  cfg = loopback_cfg(65530, 10);
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_create(nullptr, &cfg, 1, &r, &cb, &st));

  // Start without a candidate, with too many, or with only unusable ones.
  ASSERT_EQ(PJ_SUCCESS, r.Create(loopback_cfg()));
  ASSERT_TRUE(poll_until([&] { return r.Has(0); }, 5000));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(r.st, PJ_ICE_SESS_ROLE_CONTROLLED, nullptr, nullptr));
  EXPECT_EQ(PJ_ICE_ENOREMOTECAND, pj_ice_strans_start_ice(r.st, "rmte", "remotepasswordremotepass", 0, nullptr));
  // All 17 are well formed, so only their number can be the reason for the refusal.
  pj_ice_sess_cand many[17];
  for (pj_ice_sess_cand& c : many) {
    snprintf(c.addr, sizeof c.addr, "127.0.0.1");
    c.port = 9;
  }
  EXPECT_EQ(PJ_ICE_ETOOMANY, pj_ice_strans_start_ice(r.st, "rmte", "remotepasswordremotepass", 17, many));
  // Each entry is unusable for a different reason: an address that does not parse, port 0, and a
  // component the transport does not have. With all three discarded the result is the same as for
  // an empty list.
  pj_ice_sess_cand bad[3];
  snprintf(bad[0].addr, sizeof bad[0].addr, "not-an-address");
  bad[0].port = 9;
  snprintf(bad[1].addr, sizeof bad[1].addr, "127.0.0.1");
  bad[1].port = 0;
  snprintf(bad[2].addr, sizeof bad[2].addr, "127.0.0.1");
  bad[2].port = 9;
  bad[2].comp_id = 2;
  EXPECT_EQ(PJ_ICE_ENOREMOTECAND, pj_ice_strans_start_ice(r.st, "rmte", "remotepasswordremotepass", 3, bad));
  // The candidate alone would give the no-candidate error, so EINVAL here shows that the empty
  // ufrag is checked first.
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_start_ice(r.st, "", "remotepasswordremotepass", 1, &bad[2]));
  // None of the refused starts may use up the session; it is still there for a valid one.
  EXPECT_EQ(PJ_ICE_STRANS_STATE_SESS_READY, pj_ice_strans_get_state(r.st));
  // Nothing to send on before the checks.
  EXPECT_EQ(PJ_ICE_ENOTREADY, pj_ice_strans_sendto(r.st, 1, "x", 1, nullptr, 0));
  // On an error the count must come back as 0, so a caller that ignores the status reads no
  // entries.
  unsigned n = 4;
  pj_ice_sess_cand out[4];
  EXPECT_EQ(PJ_ICE_EINVAL, pj_ice_strans_enum_cands(r.st, 2, &n, out));
  EXPECT_EQ(0u, n);
  EXPECT_EQ("Unknown ICE status 12345", strerror_of(12345));
  // 6 is the last named state, so 7 must fall back to a fixed text and not read past the names.
  EXPECT_STREQ("unknown", pj_ice_strans_state_name(7));
}

TEST_F(IceTest, ATransportDestroyedDuringGatheringFiresNothing) {
  // TURN to a socket that never answers keeps gathering open.
  BoundSocket silent;
  pj_ice_strans_cfg cfg = loopback_cfg();
  cfg.turn.server = "127.0.0.1";
  cfg.turn.port = silent.port;
  cfg.turn.username = "u";
  cfg.turn.password = "p";
  Recorder r;
  ASSERT_EQ(PJ_SUCCESS, r.Create(cfg));
  poll_for(50);
  EXPECT_FALSE(r.Has(0));
  EXPECT_EQ(PJ_ICE_STRANS_STATE_INIT, pj_ice_strans_get_state(r.st));
  EXPECT_EQ(PJ_SUCCESS, pj_ice_strans_destroy(r.st));
  // The transport is gone, so the recorder must not keep its pointer.
  r.st = nullptr;
  // Polls on after the destroy so that a completion still on its way would be recorded.
  poll_for(300);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(IcePairTest, ATransportDestroyedDuringChecksOrInsideACallbackFiresNothingMore) {
  quick_checks = true;
  Gather(0, 0);
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(a.st, PJ_ICE_SESS_ROLE_CONTROLLING, nullptr, nullptr));
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_init_ice(b.st, PJ_ICE_SESS_ROLE_CONTROLLED, nullptr, nullptr));
  ASSERT_EQ(PJ_SUCCESS, start_against(a.st, b.st));
  ASSERT_EQ(PJ_SUCCESS, start_against(b.st, a.st));
  // a goes while its checks run (before any poll); b goes inside its own completion.
  ASSERT_EQ(PJ_SUCCESS, pj_ice_strans_destroy(a.st));
  a.st = nullptr;
  b.destroy_on_complete = true;
  // a already holds its gathering event, so the later check compares counts instead of expecting
  // none.
  const size_t before = a.events.size();
  // With a gone nobody answers b's checks, so they run out and b reports a failure; the quick
  // timers set above keep that short.
  ASSERT_TRUE(poll_until([&] { return b.Has(1); }, 15000));
  poll_for(200);
  EXPECT_EQ(before, a.events.size());
  EXPECT_EQ(nullptr, b.st);
  EXPECT_EQ(2u, b.events.size()) << "gathering, then the one failure; nothing after the destroy";
}

TEST_F(IceTest, ThePoolGrowsWithLiveTransportsAndFallsBackAfterDestroy) {
  pj_pool_t* pool = plat_ice_pool();
  // The baseline is taken before any transport of this test exists; both figures must return to
  // exactly these values at the end.
  const size_t cap0 = pj_pool_get_capacity(pool);
  const size_t used0 = pj_pool_get_used_size(pool);
  EXPECT_GE(cap0, 512u);
  size_t cap3 = 0, used3 = 0;
  {
    // The scope ends the three recorders, and their transports with them, before the figures are
    // read again. The peak has to be read inside it.
    Recorder r[3];
    for (Recorder& x : r) ASSERT_EQ(PJ_SUCCESS, x.Create(loopback_cfg()));
    cap3 = pj_pool_get_capacity(pool);
    used3 = pj_pool_get_used_size(pool);
  }
  // Part of the clean-up is left to the poll, so the figures are compared only after a few ticks.
  poll_for(20);
  EXPECT_GT(cap3, pj_pool_get_capacity(pool));
  EXPECT_GT(used3, pj_pool_get_used_size(pool));
  EXPECT_EQ(used0, pj_pool_get_used_size(pool));
  EXPECT_EQ(cap0, pj_pool_get_capacity(pool));
  // Capacity moves in steps of 512 from a base of 512: 1536, for example, gives 1024 % 512 = 0.
  // The subtraction cannot wrap, since cap3 was just expected to exceed a base of at least 512.
  EXPECT_EQ(0u, (cap3 - 512) % 512);
  EXPECT_GE(cap3, used3);
}

TEST_F(IceTest, LibniceLinesReachTheWriterStampedByLevelAndNeverStderr) {
  // Standard error into a file of ours for the test's length.
  char path[] = "/tmp/plat_ice_stderrXXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Text buffered earlier has to go out now, or it would land in the file and count as written by
  // this test.
  fflush(stderr);
  const int saved = dup(2);
  dup2(file, 2);
  plat_ice_set_log_writer(capture, 5);
  clear_captured();
  {
    // A TURN server that never answers: libnice's debug names the relay credentials.
    BoundSocket silent;
    pj_ice_strans_cfg cfg = loopback_cfg();
    cfg.turn.server = "127.0.0.1";
    cfg.turn.port = silent.port;
    cfg.turn.username = "turnuser";
    cfg.turn.password = "Secr3tTurnPassw0rd";
    Recorder r;
    ASSERT_EQ(PJ_SUCCESS, r.Create(cfg));
    poll_for(100);
    // These four lines cover four levels; the fifth in the set expected below has to come from
    // libnice's own debug output during gathering.
    g_log("libnice", G_LOG_LEVEL_CRITICAL, "a critical line");
    g_log("libnice", G_LOG_LEVEL_WARNING, "a warning line with Secr3tTurnPassw0rd in it");
    g_log("libnice", G_LOG_LEVEL_MESSAGE, "a message line");
    g_log("libnice", G_LOG_LEVEL_INFO, "an info line");
  }
  // Below its level a line is dropped.
  plat_ice_set_log_writer(capture, 2);
  g_log("libnice", G_LOG_LEVEL_MESSAGE, "a dropped line");
  // Flushed while descriptor 2 still points at the file, so buffered text is counted and does not
  // slip out to the restored stderr.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  plat_ice_set_log_writer(capture, 4);
  // The offset of the end is the file's size, so 0 means that nothing at all was written.
  const off_t written = lseek(file, 0, SEEK_END);
  close(file);
  unlink(path);
  EXPECT_EQ(0, written) << "nothing may reach stderr";

  const std::vector<LogLine> lines = captured();
  // "HH:MM:SS.mmm " and some text.
  auto stamped = [](const std::string& t) {
    // The stamp takes 12 characters and a space, so with at least one character of text a line has
    // 14 or more.
    if (t.size() < 14) return false;
    // These are the digit positions of the stamp. The cast is needed because isdigit is undefined
    // for a negative char.
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
      if (!isdigit(static_cast<unsigned char>(t[i]))) return false;
    return t[2] == ':' && t[5] == ':' && t[8] == '.' && t[12] == ' ';
  };
  std::set<int> levels;
  bool relay_line = false;
  for (const LogLine& l : lines) {
    EXPECT_TRUE(stamped(l.text)) << l.text;
    EXPECT_EQ(std::string::npos, l.text.find("Secr3tTurnPassw0rd")) << l.text;
    EXPECT_EQ(std::string::npos, l.text.find("dropped")) << l.text;
    EXPECT_NE('\n', l.text.back());
    levels.insert(l.level);
    // Guards against an empty success: if libnice had logged nothing about the relay, the absence
    // of the password would prove little.
    relay_line = relay_line || l.text.find("turnuser") != std::string::npos;
  }
  EXPECT_EQ((std::set<int>{1, 2, 3, 4, 5}), levels);
  EXPECT_TRUE(relay_line) << "libnice's debug names the relay user";
  bool masked = false;
  // The password is replaced inside the line and the text around it survives, so the line is
  // masked and not dropped.
  for (const LogLine& l : lines) masked = masked || l.text.find("a warning line with ***** in it") != std::string::npos;
  EXPECT_TRUE(masked);
}

}  // namespace
