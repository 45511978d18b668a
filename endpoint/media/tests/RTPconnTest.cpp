// The RTP leg base: port pairs from the range, the deferred close, the remote side, SRTP
// between two legs (checked on the wire with tshark), the secure-leg rule, socket
// exceptions and buffer sizes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>

#include "rtp_leg_test_support.h"
#include "testsupport/peer_process.h"

using namespace rtp_test;

namespace {

// Asks the shell to resolve the name and takes exit status 0 as found. The name goes into the
// command line unquoted, so pass a plain program name.
bool LegHaveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The process id in the path keeps test processes that run side by side out of each other's
// captures and logs. Because of mkdir -p a second call in the same process simply returns the same
// folder.
std::string LegFolder() {
  std::string dir = std::string(TEST_BINARY_DIR) + "/rtp_leg_" + std::to_string(getpid());
  sp_test::command_output("mkdir -p '" + dir + "'");
  return dir;
}

sp_test::PeerOptions LegToolOptions(const std::string& log) {
  sp_test::PeerOptions o;
  o.output = log;
  o.limit = 30;
  return o;
}

// Two legs with mirrored keys: a's outbound key is b's inbound one and back.
struct SecurePair {
  // The ids 11 and 21 show up in the log lines, as in "RTPleg[11]:setup-crypto-ok", and let a test
  // tell which leg wrote a line.
  TestLeg a{11};
  TestLeg b{21};
  // Opens both port pairs first, since pointing a leg at its peer needs the peer's ports.
  // SetupCrypto takes the outbound key first and the inbound key second, so b gets the same two
  // descriptors in reverse order. The seeds 1 and 100 give the two directions different keys, and
  // a_flags applies to what a sends and b receives. A false result can leave a keyed and b not.
  bool Open(int a_flags = SM_CRYPTO_SDES, int b_flags = SM_CRYPTO_SDES) {
    if (!a.OpenPorts() || !b.OpenPorts()) return false;
    a.Toward(b);
    b.Toward(a);
    auto ka = sdes(1, a_flags), kb = sdes(100, b_flags);
    return a.SetupCrypto(ka.get(), kb.get()) == 0 && b.SetupCrypto(kb.get(), ka.get()) == 0;
  }
};

}  // namespace

// ---- port pairs ------------------------------------------------------------------------

TEST_F(LegTest, PairsComeFromTheRangeInOrderAndNameBothSockets) {
  // A range of its own: calls of other tests take pairs from the default range.
  if (!UseFreeRange(100)) GTEST_SKIP() << "no free range";
  TestLeg first(14), second(24);
  ASSERT_TRUE(first.OpenPorts());
  ASSERT_TRUE(second.OpenPorts());
  // Each pair is two neighbouring ports, RTP on the first and RTCP on the next, so the second leg
  // starts at base_ + 2.
  EXPECT_EQ(base_, first.RtpPort());
  EXPECT_EQ(base_ + 1, first.RtcpPort());
  EXPECT_EQ(base_ + 2, second.RtpPort());
  EXPECT_EQ(base_ + 3, second.RtcpPort());
  EXPECT_EQ(4, first.IpVersion());
  const std::string line = "  RTPLeg[14] created RTP:" + std::to_string(base_) + "(fd=" + std::to_string(first.RtpSocket()) +
                           "), RTCP:" + std::to_string(base_ + 1) + "(fd=" + std::to_string(first.RtcpSocket()) + ")\n";
  EXPECT_TRUE(has_line(line)) << all_lines();
  EXPECT_EQ(&first, RTPconn::FindLegByPort(base_));
  // The port lookup knows a leg only by its RTP port, so the RTCP port finds nothing. The lookup
  // by descriptor below accepts either socket.
  EXPECT_EQ(nullptr, RTPconn::FindLegByPort(base_ + 1));
  EXPECT_EQ(&first, rtp_leg_by_fd(first.RtpSocket()));
  EXPECT_EQ(&first, rtp_leg_by_fd(first.RtcpSocket()));
  EXPECT_EQ(&second, rtp_leg_by_fd(second.RtcpSocket()));
  // The handle is the socket itself: the system names its port.
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ASSERT_EQ(0, getsockname(first.RtpSocket(), reinterpret_cast<sockaddr*>(&a), &n));
  EXPECT_EQ(base_, ntohs(a.sin_port));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.sin_addr.s_addr);
}

// Six ports hold three pairs: base_, base_ + 2 and base_ + 4. Taking the last one moves the cursor
// back to base_.
TEST_F(LegTest, CursorWrapsToTheMinimumAndSkipsPairsStillInUse) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  std::unique_ptr<TestLeg> legs[3];
  for (int i = 0; i < 3; ++i) {
    legs[i].reset(new TestLeg(100 + i));
    ASSERT_TRUE(legs[i]->OpenPorts());
    EXPECT_EQ(base_ + 2 * i, legs[i]->RtpPort());
  }
  EXPECT_EQ(base_, rtp_port_cursor_value());  // wrapped after the last pair
  legs[1].reset();
  // Destroying the leg does not free the pair at once, because its sockets are closed later.
  // Without this wait the next leg would find all three pairs taken.
  ASSERT_TRUE(poll_until([&] { return !rtp_port_in_use(base_ + 2); }, 2000));
  TestLeg next(200);
  ASSERT_TRUE(next.OpenPorts());
  EXPECT_EQ(base_ + 2, next.RtpPort());  // the first pair is still open: skipped
}

TEST_F(LegTest, CursorOutsideAChangedRangeRestartsAtTheMinimum) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  // The range has four ports, so this cursor lies far beyond it. The search must begin at base_
  // instead and leave the cursor one pair further, at base_ + 2.
  rtp_set_port_cursor(base_ + 1000);
  TestLeg leg(1);
  ASSERT_TRUE(leg.OpenPorts());
  EXPECT_EQ(base_, leg.RtpPort());
  EXPECT_EQ(base_ + 2, rtp_port_cursor_value());
}

TEST_F(LegTest, EveryPairTakenStopsAfterOnePass) {
  // The configured range: up to 500 legs fill it, whatever other programs hold in it.
  rtp_set_port_range(9000, 9999);
  // Zero lies below the range, so the first leg starts at its minimum, 9000.
  rtp_set_port_cursor(0);
  std::vector<std::unique_ptr<TestLeg>> legs;
  // The 1000 ports make 500 pairs, so attempt 501 must fail at the latest.
  for (int i = 0; i < 501; ++i) {
    std::unique_ptr<TestLeg> leg(new TestLeg(1000 + i));
    if (!leg->OpenPorts()) {
      // A leg that got no pair reports port 0 and -1 for both sockets.
      EXPECT_EQ(0, leg->RtpPort());
      EXPECT_EQ(-1, leg->RtpSocket());
      EXPECT_EQ(-1, leg->RtcpSocket());
      break;
    }
    legs.push_back(std::move(leg));
  }
  EXPECT_LE(legs.size(), 500u);
  // The lower bound leaves room for other programs that hold ports in this fixed range, up to 99
  // pairs of it.
  EXPECT_GT(legs.size(), 400u);
  // The single failed attempt so far writes this line once, not once for each pair it tried. The
  // number in it counts ports, not pairs.
  EXPECT_EQ(1, count_lines("Cannot create RTP/RTCP ports (all 1000 in use)\n")) << legs.size();
  const int cursor = rtp_port_cursor_value();
  TestLeg again(9);
  EXPECT_FALSE(again.OpenPorts());
  // A failed search advances the cursor through the whole range and wraps, so it ends on the value
  // saved before the attempt.
  EXPECT_EQ(cursor, rtp_port_cursor_value());  // one pass, back where it began
}

TEST_F(LegTest, PairWithBusyRtcpPortIsGivenUpAndTheNextOneUsed) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  // Only the second port of the first pair is blocked. The leg can bind RTP on base_, then fails
  // on base_ + 1 and has to undo the first half before it tries base_ + 2.
  const int blocker = bound_socket(base_ + 1);
  ASSERT_GE(blocker, 0);
  TestLeg leg(3);
  ASSERT_TRUE(leg.OpenPorts());
  EXPECT_EQ(base_ + 2, leg.RtpPort());
  EXPECT_TRUE(has_line("Cannot create RTCP port 127.0.0.1:" + std::to_string(base_ + 1) + "\n")) << all_lines();
  // The pair that was given up must not stay marked as in use, or the range would lose it for
  // later legs.
  EXPECT_FALSE(rtp_port_in_use(base_));
  // Its RTP socket was closed: the port binds again.
  const int again = bound_socket(base_);
  EXPECT_GE(again, 0);
  close(again);
  close(blocker);
}

TEST_F(LegTest, ClosedPairIsNotOfferedBeforeTheDeferredClose) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  std::unique_ptr<TestLeg> leg(new TestLeg(5));
  ASSERT_TRUE(leg->OpenPorts());
  // The descriptor is saved here because the close line checked below names it, and the leg is
  // gone by then.
  const int socket = leg->RtpSocket();
  leg.reset();
  // Both lookups forget the leg as soon as it is destroyed, although its socket is still open.
  // Late traffic on that socket therefore finds no leg.
  EXPECT_EQ(nullptr, RTPconn::FindLegByPort(base_));
  EXPECT_EQ(nullptr, rtp_leg_by_fd(socket));
  // The cursor is put back on the closed pair so that only the in-use mark can make the next leg
  // pass over it.
  rtp_set_port_cursor(base_);
  TestLeg early(6);
  ASSERT_TRUE(early.OpenPorts());
  EXPECT_EQ(base_ + 2, early.RtpPort());
  const std::string closed = "UDP[" + std::to_string(socket) + "] port " + std::to_string(base_) + " closed at STAMP\n";
  // The close line must still be absent here, which shows that early was opened while the old pair
  // was waiting. Once the line appears, the same cursor position yields base_ again.
  EXPECT_FALSE(has_line(closed));
  ASSERT_TRUE(poll_until([&] { return has_line(closed); }, 2000)) << all_lines();
  rtp_set_port_cursor(base_);
  TestLeg late(7);
  ASSERT_TRUE(late.OpenPorts());
  EXPECT_EQ(base_, late.RtpPort());
}

TEST_F(LegTest, SetupStoresTheRemoteSideAndHeldState) {
  struct Case {
    const char* address;
    int options;
    int nte_in, nte_out;
    int held;
    int stored_in, stored_out;
  } cases[] = {
      {"192.0.2.7", 0x600, 101, 96, 0, 101, 96},
      {"192.0.2.7", 0x200, 127, 127, 0, 127, 127},
      {"0.0.0.0", 0x600, 95, 128, 1, 255, 255},    // hold by address; types outside 96..127
      {"192.0.2.7", 0x400, 0, -1, 1, 255, 255},    // remote sendonly
      {"192.0.2.7", 0x000, 101, 101, 1, 101, 101}, // inactive
  };
  for (const Case& c : cases) {
    TestLeg leg(1);
    SmIPaddr a;
    ASSERT_TRUE(a.Resolve(2, c.address, false));
    leg.setup(a, 4000, 4001, c.options, c.nte_in, c.nte_out);
    EXPECT_EQ(c.held, leg.RemoteHeld()) << c.address << " " << c.options;
    EXPECT_EQ(c.stored_in, leg.ReceiveNte()) << c.nte_in;
    EXPECT_EQ(c.stored_out, leg.SendNte()) << c.nte_out;
    // The options are kept as passed in, even when the leg counts as held by its address.
    EXPECT_EQ(c.options, leg.Options());
    EXPECT_EQ(4000, leg.RemoteRtp().GetPort());
    EXPECT_EQ(4001, leg.RemoteRtcp().GetPort());
    EXPECT_TRUE(leg.RemoteRtcp().Equals(a));
  }
}

// ---- SRTP ------------------------------------------------------------------------------

TEST_F(LegTest, SrtpBothWaysDecryptedAndProtectedOnTheWire) {
  if (!LegHaveProgram("tshark")) GTEST_SKIP() << "tshark missing";
  if (!UseFreeRange(100)) GTEST_SKIP() << "no free range";
  const std::string dir = LegFolder();
  const std::string capture = dir + "/srtp.pcap";
  // The file is removed first so that the frames read at the end can come only from this run.
  unlink(capture.c_str());
  // The capture filter spans the same 100 ports that UseFreeRange reserved, so it fits whichever
  // pairs the legs get. The timeout command ends tshark after 20 seconds if the test leaves early.
  sp_test::PeerProcess tshark({"timeout", "20", "tshark", "-i", "lo", "-f", "udp portrange " + std::to_string(base_) + "-" + std::to_string(base_ + 99), "-F", "pcap", "-w", capture},
                              LegToolOptions(dir + "/srtp.tshark.log"));
  ASSERT_TRUE(tshark.Started());
  ASSERT_TRUE(tshark.WaitForOutput("Capturing on", 15000)) << tshark.Output();
  usleep(1000000);  // the capture starts a little after its first line
  SecurePair pair;
  ASSERT_TRUE(pair.Open());
  EXPECT_TRUE(has_line("  crypto-out:AES_CM_128_HMAC_SHA1_80\n")) << all_lines();
  EXPECT_TRUE(has_line("  crypto-inc:AES_CM_128_HMAC_SHA1_80\n"));
  EXPECT_TRUE(has_line("RTPleg[11]:setup-crypto-ok\n"));
  std::vector<Bytes> sent_a, sent_b, reports;
  // The two directions differ in payload type, sequence numbers (100 to 104 against 500 to 504)
  // and SSRC, so a packet delivered to the wrong leg cannot match.
  for (int i = 0; i < 5; ++i) {
    sent_a.push_back(rtp_packet(0, static_cast<uint16_t>(100 + i), 0x1111, 172));
    sent_b.push_back(rtp_packet(8, static_cast<uint16_t>(500 + i), 0x2222, 172));
    ASSERT_TRUE(pair.a.SendRTP(sent_a.back().data(), 172));
    ASSERT_TRUE(pair.b.SendRTP(sent_b.back().data(), 172));
    // HMAC_SHA1_80 appends an 80-bit tag, so 172 bytes go out as 182.
    EXPECT_EQ(182, pair.a.LastResult());  // the bytes that went: 10 more
  }
  reports.push_back(rtcp_sender_report(0x1111, 5));
  reports.push_back(rtcp_sender_report(0x2222, 5));
  ASSERT_TRUE(pair.a.SendRTCP(reports[0].data(), 28));
  ASSERT_TRUE(pair.b.SendRTCP(reports[1].data(), 28));
  // Packets arrive asynchronously, so the test waits until all four lists have their full count
  // before it compares contents.
  ASSERT_TRUE(poll_until([&] { return pair.b.rtp.size() == 5 && pair.a.rtp.size() == 5 && pair.a.rtcp.size() == 1 &&
                                      pair.b.rtcp.size() == 1; },
                         3000));
  // Comparing whole lists checks the order as well as the bytes: each receiver must hand up
  // exactly the clear packets the other side was given.
  EXPECT_EQ(sent_a, pair.b.rtp);
  EXPECT_EQ(sent_b, pair.a.rtp);
  EXPECT_EQ(reports[0], pair.b.rtcp[0]);
  EXPECT_EQ(reports[1], pair.a.rtcp[0]);
  // This gives tshark time to pick up the last packets. It has to be stopped before the file is
  // read, so that the capture is complete.
  usleep(300000);
  tshark.Stop(SIGINT, 10000);
  const std::vector<media_test::UdpFrame> frames = media_test::pcap_udp_frames(capture);
  int rtp_frames = 0, rtcp_frames = 0;
  for (const media_test::UdpFrame& f : frames) {
    if (f.to == pair.a.RtpPort() || f.to == pair.b.RtpPort()) {
      ++rtp_frames;
      EXPECT_EQ(182u, f.payload.size());
      // The destination port tells the direction: frames to b's RTP port were sent by a, the
      // others by b.
      const std::vector<Bytes>& clear = f.to == pair.b.RtpPort() ? sent_a : sent_b;
      for (const Bytes& c : clear) {
        // The header stays, the payload is ciphered.
        if (sequence_of(c) != sequence_of(f.payload)) continue;
        // SRTP leaves the 12-byte RTP header readable and authenticates it, so those bytes must
        // equal the clear packet while the rest must differ.
        EXPECT_TRUE(std::equal(c.begin(), c.begin() + 12, f.payload.begin()));
        EXPECT_FALSE(std::equal(c.begin() + 12, c.end(), f.payload.begin() + 12));
      }
    } else if (f.to == pair.a.RtcpPort() || f.to == pair.b.RtcpPort()) {
      ++rtcp_frames;
      // SRTCP adds a 4-byte word with the encryption flag and packet index, then the 10-byte tag:
      // 28 + 14 = 42.
      EXPECT_EQ(28u + 14u, f.payload.size());
    }
  }
  // Five RTP packets each way make ten frames, and one report each way makes two.
  EXPECT_EQ(10, rtp_frames) << frames.size();
  EXPECT_EQ(2, rtcp_frames);
}

TEST_F(LegTest, UnencryptedSrtcpIsReadableByTshark) {
  if (!LegHaveProgram("tshark")) GTEST_SKIP() << "tshark missing";
  if (!UseFreeRange(100)) GTEST_SKIP() << "no free range";
  const std::string dir = LegFolder();
  const std::string capture = dir + "/srtcp.pcap";
  unlink(capture.c_str());
  sp_test::PeerProcess tshark({"timeout", "20", "tshark", "-i", "lo", "-f", "udp portrange " + std::to_string(base_) + "-" + std::to_string(base_ + 99), "-F", "pcap", "-w", capture},
                              LegToolOptions(dir + "/srtcp.tshark.log"));
  ASSERT_TRUE(tshark.Started());
  ASSERT_TRUE(tshark.WaitForOutput("Capturing on", 15000)) << tshark.Output();
  usleep(1000000);  // the capture starts a little after its first line
  SecurePair pair;
  // Both descriptors carry the flag, so the two legs agree that reports stay unencrypted. They are
  // still authenticated, and b must still strip the added bytes to return the original 28.
  const int flags = SM_CRYPTO_SDES | SM_CRYPTO_UNENCRYPTED_SRTCP;
  ASSERT_TRUE(pair.Open(flags, flags));
  EXPECT_TRUE(pair.a.RtcpUnencrypted());
  EXPECT_TRUE(has_line("  crypto-out:AES_CM_128(rtcp:UNENCRYPTED)_HMAC_SHA1_80\n")) << all_lines();
  const Bytes report = rtcp_sender_report(0x0A0B0C0D, 4242);
  ASSERT_TRUE(pair.a.SendRTCP(report.data(), 28));
  ASSERT_TRUE(poll_until([&] { return pair.b.rtcp.size() == 1; }, 3000));
  EXPECT_EQ(report, pair.b.rtcp[0]);
  usleep(300000);
  tshark.Stop(SIGINT, 10000);
  const std::string port = std::to_string(pair.b.RtcpPort());
  // The port is an arbitrary one, so -d tells tshark to decode it as RTCP. The display filter
  // keeps only what was sent to b, and the two fields print separated by a tab.
  const std::string fields = sp_test::command_output(
      "timeout 30 tshark -r '" + capture + "' -d udp.port==" + port + ",rtcp -Y 'udp.dstport==" + port +
      "' -T fields -e rtcp.senderssrc -e rtcp.sender.packetcount 2>&1");
  // 4242 is the packet count given to the report. Finding it beside the SSRC proves that the
  // report body is readable without the key.
  EXPECT_NE(std::string::npos, fields.find("0x0a0b0c0d\t4242")) << fields;
}

TEST_F(LegTest, ShortProtectedPacketIsDroppedWithTheErrorLine) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  SecurePair pair;
  ASSERT_TRUE(pair.Open());
  const int s = bound_socket(0);
  // Eleven bytes are one short of an RTP header. The first byte, 0x80, carries the right version,
  // so the length alone is what makes the packet bad. It comes from a socket that is not leg a,
  // yet it still reaches b's SRTP step.
  send_raw(s, pair.b.RtpPort(), Bytes(11, 0x80));
  const std::string line = "SRTP(fd=" + std::to_string(pair.b.RtpSocket()) + "):RTP-error(-1,len=11)\n";
  ASSERT_TRUE(poll_until([&] { return has_line(line); }, 2000)) << all_lines();
  EXPECT_EQ(-1, pair.b.LastResult());
  // A forged packet of full size fails authentication on RTCP too.
  send_raw(s, pair.b.RtcpPort(), Bytes(40, 0x81));
  // The text stops before the error number, so the test depends only on the packet being rejected
  // on the RTCP socket.
  ASSERT_TRUE(poll_until([&] { return has_line("SRTP(fd=" + std::to_string(pair.b.RtcpSocket()) + "):RTCP-error("); },
                         2000));
  // Neither bad packet may reach the receive callbacks, whichever socket it came in on.
  EXPECT_TRUE(pair.b.rtp.empty());
  EXPECT_TRUE(pair.b.rtcp.empty());
  close(s);
}

TEST_F(LegTest, OversizePacketIsRefusedAndTheLargestOneSent) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  SecurePair pair;
  ASSERT_TRUE(pair.Open());
  // The limit of 8192 bytes applies to the clear packet, before the tag is added. A refused RTP
  // packet leaves its own length, 8193, as the last result.
  const Bytes big = rtp_packet(0, 1, 0x33, 8193);
  EXPECT_FALSE(pair.a.SendRTP(big.data(), 8193));
  EXPECT_EQ(8193, pair.a.LastResult());
  EXPECT_FALSE(pair.a.SendRTCP(big.data(), 8193));
  const Bytes largest = rtp_packet(0, 2, 0x33, 8192);
  EXPECT_TRUE(pair.a.SendRTP(largest.data(), 8192));
  // 8192 bytes plus the 10-byte tag. The buffer that holds the protected packet must have room
  // beyond the clear limit.
  EXPECT_EQ(8202, pair.a.LastResult());
  ASSERT_TRUE(poll_until([&] { return pair.b.rtp.size() == 1; }, 2000));
  EXPECT_EQ(largest, pair.b.rtp[0]);
}

TEST_F(LegTest, ReplacedKeysAreLoggedMaskedAndNeverInTheClear) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  SecurePair pair;
  ASSERT_TRUE(pair.Open());
  // These seeds differ from the 1 and 100 used in Open, so this really replaces the keys. Only a
  // is changed at first, which is enough to log all four masked lines.
  auto ka = sdes(40), kb = sdes(80);
  ASSERT_EQ(0, pair.a.SetupCrypto(ka.get(), kb.get()));
  for (const char* line : {"  old-out-key:*****\n", "  new-out-key:*****\n", "  old-inc-key:*****\n",
                           "  new-inc-key:*****\n"})
    EXPECT_TRUE(has_line(line)) << all_lines();
  const std::string log = all_lines();
  for (auto* d : {ka.get(), kb.get()}) {
    char b64[64];
    d->GetKeyBase64(b64);
    // 30 bytes, the 16-byte key and 14-byte salt of AES_CM_128, make 40 base64 characters without
    // padding.
    ASSERT_EQ(40u, strlen(b64));
    // Searching for the first 16 characters also catches a key that was logged cut short. The hex
    // searches below do the same with the first 8 bytes, in both letter cases.
    EXPECT_EQ(std::string::npos, log.find(std::string(b64, 16)));
    std::string hex, HEX;
    for (int i = 0; i < 8; ++i) {
      char two[3];
      snprintf(two, sizeof two, "%02x", d->m_key[i]);
      hex += two;
      snprintf(two, sizeof two, "%02X", d->m_key[i]);
      HEX += two;
    }
    EXPECT_EQ(std::string::npos, log.find(hex));
    EXPECT_EQ(std::string::npos, log.find(HEX));
  }
  // The new outbound key is what b must now use inbound.
  ASSERT_EQ(0, pair.b.SetupCrypto(kb.get(), ka.get()));
  const Bytes p = rtp_packet(0, 9, 0x44, 172);
  ASSERT_TRUE(pair.a.SendRTP(p.data(), 172));
  ASSERT_TRUE(poll_until([&] { return pair.b.rtp.size() == 1; }, 2000));
  EXPECT_EQ(p, pair.b.rtp[0]);
}

namespace {
int g_create_calls = 0;
// The number of the create call that should fail, counted from 1. Zero matches no call, because
// the counter is raised before the comparison.
int g_fail_on_call = 0;
// Stands in for srtp_create and passes every call through except the chosen one. SetupCrypto
// creates the outbound session first and the inbound one second, so 1 picks outbound and 2 picks
// inbound. Reset g_create_calls before each SetupCrypto, or the count runs on from the previous
// one.
int FailingCreate(srtp_ctx_t_** session, const void* policy) {
  ++g_create_calls;
  if (g_create_calls == g_fail_on_call) return 2;  // srtp_err_status_bad_param
  return srtp_create(session, static_cast<const srtp_policy_t*>(policy));
}
}  // namespace

TEST_F(LegTest, FailedSessionReportsAndTheSecureLegStaysMute) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  SecurePair pair;
  ASSERT_TRUE(pair.Open());
  // A raw peer in b's place, so that whatever a sends can be seen.
  int peer_port = 0;
  const int peer = bound_socket(0, &peer_port);
  SmIPaddr lo;
  ASSERT_TRUE(lo.Resolve(2, "127.0.0.1", false));
  // RTP and RTCP both go to the one raw socket, so a single drain shows anything the leg lets out.
  pair.a.setup(lo, peer_port, peer_port, 0x600, 101, 101);
  g_create_calls = 0;
  g_fail_on_call = 1;  // the outbound replacement
  rtp_set_srtp_create(FailingCreate);
  auto ka = sdes(3), kb = sdes(100);
  EXPECT_EQ(-1, pair.a.SetupCrypto(ka.get(), kb.get()));
  EXPECT_TRUE(has_line("RTPleg[11]:crypto-out-error(2)\n")) << all_lines();
  EXPECT_TRUE(has_line("RTPleg[11]:setup-crypto-error(rc=2)\n"));
  // The outbound session from Open is gone too: after a failed replacement the leg does not go
  // back to its old key. It still counts as secure, and that is what makes the sends below fail
  // instead of going out in clear.
  EXPECT_FALSE(pair.a.HasOutboundSession());
  EXPECT_TRUE(pair.a.HasInboundSession());
  EXPECT_TRUE(pair.a.Secure());
  const Bytes p = rtp_packet(0, 1, 0x55, 172);
  EXPECT_FALSE(pair.a.SendRTP(p.data(), 172));
  EXPECT_FALSE(pair.a.SendRTCP(p.data(), 28));
  // One refused RTP packet and one refused RTCP packet share this counter.
  EXPECT_EQ(2, pair.a.DroppedClearOut());
  EXPECT_TRUE(drain_raw(peer, 200).empty());
  // The inbound one failing leaves clear packets refused on the way in.
  g_create_calls = 0;
  // b's outbound session is created normally and its inbound one fails.
  g_fail_on_call = 2;
  EXPECT_EQ(-1, pair.b.SetupCrypto(kb.get(), ka.get()));
  EXPECT_TRUE(has_line("RTPleg[21]:crypto-inc-error(2)\n"));
  EXPECT_FALSE(pair.b.HasInboundSession());
  send_raw(peer, pair.b.RtpPort(), p);
  send_raw(peer, pair.b.RtpPort(), p);
  // Waiting on the drop counter shows that both packets arrived and were refused. An empty list
  // alone could also mean that they had not come in yet.
  ASSERT_TRUE(poll_until([&] { return pair.b.DroppedClearIn() == 2; }, 2000));
  EXPECT_TRUE(pair.b.rtp.empty());
  close(peer);
}

TEST_F(LegTest, DtlsSrtpLegSendsAndTakesNothingInClear) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  TestLeg leg(31);
  ASSERT_TRUE(leg.OpenPorts());
  int peer_port = 0;
  const int peer = bound_socket(0, &peer_port);
  SmIPaddr lo;
  ASSERT_TRUE(lo.Resolve(2, "127.0.0.1", false));
  leg.setup(lo, peer_port, peer_port, 0x600, 101, 101);
  const Bytes p = rtp_packet(0, 1, 0x66, 172);
  EXPECT_TRUE(leg.SendRTP(p.data(), 172));  // a plain leg sends in clear
  EXPECT_EQ(1u, drain_raw(peer, 100).size());
  SmCryptoDescr d;
  d.initDTLS(1, 1);
  // The flag is set so that the zero checked below shows SetupDtlsSrtp clearing the descriptor's
  // flags. The same descriptor comes back.
  d.m_flags |= SM_CRYPTO_SDES;
  EXPECT_EQ(&d, leg.SetupDtlsSrtp(&d));
  EXPECT_EQ(0, d.m_flags);
  EXPECT_EQ(1, level_of("RTPleg[31]:dtls-srtp-unavailable"));
  // The same packet went out in clear before SetupDtlsSrtp. Although no session could be set up,
  // the leg now refuses it rather than fall back to clear.
  EXPECT_FALSE(leg.SendRTP(p.data(), 172));
  EXPECT_TRUE(drain_raw(peer, 200).empty());
  send_raw(peer, leg.RtpPort(), p);
  send_raw(peer, leg.RtcpPort(), rtcp_sender_report(1, 1));
  // The RTP and the RTCP packet are counted together, as on the sending side.
  ASSERT_TRUE(poll_until([&] { return leg.DroppedClearIn() == 2; }, 2000));
  EXPECT_TRUE(leg.rtp.empty());
  EXPECT_TRUE(leg.rtcp.empty());
  close(peer);
}

TEST_F(LegTest, PlainLegPassesPacketsUnchanged) {
  if (!UseFreeRange(6)) GTEST_SKIP() << "no free range";
  TestLeg a(1), b(2);
  ASSERT_TRUE(a.OpenPorts());
  ASSERT_TRUE(b.OpenPorts());
  a.Toward(b);
  const Bytes p = rtp_packet(0, 7, 0x77, 172);
  const Bytes r = rtcp_sender_report(0x77, 1);
  EXPECT_TRUE(a.SendRTP(p.data(), 172));
  // Without a session no tag is added, so the result equals the packet length.
  EXPECT_EQ(172, a.LastResult());
  EXPECT_TRUE(a.SendRTCP(r.data(), 28));
  ASSERT_TRUE(poll_until([&] { return b.rtp.size() == 1 && b.rtcp.size() == 1; }, 2000));
  EXPECT_EQ(p, b.rtp[0]);
  EXPECT_EQ(r, b.rtcp[0]);
  // A send to an address of no family fails with the system's code.
  TestLeg c(3);
  ASSERT_TRUE(c.OpenPorts());
  EXPECT_FALSE(c.SendRTP(p.data(), 172));
  EXPECT_GT(c.LastResult(), 0);
  EXPECT_NE(172, c.LastResult());
}

// ---- exceptions and buffers ------------------------------------------------------------

TEST_F(LegTest, SocketExceptionsAreTracedWithAndWithoutLeg) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  TestLeg leg(7);
  ASSERT_TRUE(leg.OpenPorts());
  // The handlers take the error code from the calling thread's info, so the test plants 111 there
  // and calls them directly on the same thread.
  conn_get_thread_info()->os_error = 111;
  rtp_on_rtp_socket_exception(leg.RtpSocket());
  rtp_on_rtcp_socket_exception(leg.RtcpSocket());
  const std::string port = std::to_string(base_);
  EXPECT_TRUE(has_line("UDP[fd=" + std::to_string(leg.RtpSocket()) + "]exc(111)rtp remote=127.0.0.1:" + port +
                       " RTP(leg=7) at STAMP\n"))
      << all_lines();
  EXPECT_TRUE(has_line("UDP[fd=" + std::to_string(leg.RtcpSocket()) + "]exc(111)rtcp remote=127.0.0.1:" +
                       std::to_string(base_ + 1) + " RTP(leg=7) at STAMP\n"));
  // A socket of no leg (still open in the library, or not known at all).
  const int s = bound_socket(0);
  // With no leg to ask, the line leaves out the address and leg parts and still reports the
  // descriptor and the code.
  rtp_on_rtp_socket_exception(s);
  EXPECT_TRUE(has_line("UDP[fd=" + std::to_string(s) + "]exc(111)rtp at STAMP\n")) << all_lines();
  close(s);
  // The thread info outlives the test, so the planted code is cleared for whatever runs next on
  // this thread.
  conn_get_thread_info()->os_error = 0;
}

TEST_F(LegTest, SocketBuffersAreSetOrReadBack) {
  if (!UseFreeRange(4)) GTEST_SKIP() << "no free range";
  TestLeg leg(8);
  ASSERT_TRUE(leg.OpenPorts());
  const std::string fd = std::to_string(leg.RtpSocket());
  // A size above zero is set with setsockopt. Zero, further down, changes nothing and only reads
  // the current size back.
  rtp_set_socket_buffers(&leg, 65536, 65536);
  EXPECT_TRUE(has_line("setsockopt(" + fd + ",SOCKET,RCVBUF,65536)=0\n")) << all_lines();
  EXPECT_TRUE(has_line("setsockopt(" + fd + ",SOCKET,SNDBUF,65536)=0\n"));
  clear_lines();
  rtp_set_socket_buffers(&leg, 0, 0);
  for (const char* name : {"RCVBUF", "SNDBUF"}) {
    const std::string head = "getsockopt(" + fd + ",SOCKET," + name + ")=";
    const std::string log = all_lines();
    const size_t at = log.find(head);
    ASSERT_NE(std::string::npos, at) << log;
    // Linux doubles the requested size for its own bookkeeping, so 65536 reads back as 131072 or
    // more.
    EXPECT_GE(atoi(log.c_str() + at + head.size()), 2 * 65536) << log;
  }
  // Without an open socket nothing is touched.
  clear_lines();
  TestLeg closed(9);
  // This leg never opened its ports, so there is no socket to query and no line may appear.
  rtp_set_socket_buffers(&closed, 0, 0);
  EXPECT_EQ("", all_lines());
}
