// A call against a real peer: sipp's built-in UAS answers an INVITE that MakeRequest
// built, sent over a plain UDP socket of the test, and takes the ACK and the BYE;
// tshark captures the call and must find no malformed SIP frame in it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "message/CKSIPWMessageFactory.h"
#include "ksip_build_helpers.h"
#include "message/ksip_header.h"
#include "message/ksip_method.h"
#include "testsupport/peer_process.h"

using ksip_test::Parsed;

namespace {

// The outside programs run under a 60 s bound, input from /dev/null, output in a file.
sp_test::PeerOptions tool_options(const std::string& output) {
  sp_test::PeerOptions o;
  o.limit = 60;
  o.output = output;
  o.nullInput = true;
  return o;
}

int udp_socket(int* port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// A free UDP port on the loopback for the peer.
int free_port() {
  int port = 0;
  int s = udp_socket(&port);
  if (s >= 0) close(s);
  return port;
}

bool send_to(int s, int port, const CKSIPWMessage& m) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return sendto(s, m.MessageStart(), static_cast<size_t>(m.MessageLength()), 0, reinterpret_cast<sockaddr*>(&a),
                sizeof a) == m.MessageLength();
}

// The next response with this status for the CSeq method, within seconds; empty when
// none came. Other datagrams (retransmissions, provisional responses) are passed over.
std::string receive(int s, int status, const char* method, int seconds) {
  time_t end = time(nullptr) + seconds;
  char buffer[65536];
  while (time(nullptr) < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    std::string text(buffer, static_cast<size_t>(n));
    ksip_test::ParsedMessage m(text);
    if (m->IsParsed() && !m->IsRequest() && m->GetStatusCode() == status &&
        strcmp(ksip_method_name(m->m_cseqMethod), method) == 0)
      return text;
  }
  return "";
}

}  // namespace

TEST(CKSIPWMessageFactoryPeer, CallAgainstSipp) {
  const int peer = free_port();
  int local = 0;
  int s = udp_socket(&local);
  ASSERT_GE(s, 0);
  ASSERT_GT(peer, 0);
  const std::string dir = TEST_BINARY_DIR;
  const std::string capture = dir + "/sipp_call.pcapng";
  unlink(capture.c_str());

  sp_test::PeerProcess tshark(
      {"tshark", "-i", "lo", "-a", "duration:30", "-f", "udp port " + std::to_string(peer), "-w", capture},
      tool_options(dir + "/sipp_call.tshark.log"));
  ASSERT_TRUE(tshark.Started());
  // "Capturing on" comes before the capture runs.
  ASSERT_TRUE(tshark.WaitForOutput("Capture started", 20000)) << tshark.Output();
  sp_test::PeerProcess sipp(
      {"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(peer), "-m", "1", "-timeout", "20"},
      tool_options(dir + "/sipp_call.sipp.log"));
  ASSERT_TRUE(sipp.Started());
  usleep(500000);  // sipp binds its port before it reads

  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  factory.SetHostName("127.0.0.1");
  const std::string target = "sip:service@127.0.0.1:" + std::to_string(peer);
  const std::string me = "127.0.0.1:" + std::to_string(local);
  CKSString call_id, tag;
  factory.GenerateCallId(call_id);
  factory.GenerateTag(tag);
  Parsed<CKSIPWURI> uri(target);
  Parsed<CKSIPWEndPoint> from("\"Builder\" <sip:builder@" + me + ">;tag=" + tag.GetString());
  Parsed<CKSIPWEndPoint> to("<" + target + ">");
  CKHdrSet headers(&manager);
  ASSERT_EQ(headers.AddHeader(KSIP_HDR_CONTACT, ("<sip:builder@" + me + ">").c_str(), true), 0);
  ASSERT_EQ(headers.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true), 0);
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

  CKSIPWVia via;
  ASSERT_EQ(factory.MakeVia(via, ("SIP/2.0/UDP " + me).c_str()), 0);
  CKSIPWMessage invite;
  ASSERT_GT(factory.MakeRequest(&invite, KSIP_METHOD_INVITE, uri.get(), call_id.GetString(), 1, from.get(), to.get(),
                                &via, "application/sdp", sdp.data(), static_cast<int>(sdp.size()), &headers, nullptr),
            0);
  EXPECT_TRUE(ksip_test::OutsideParsersAgree(ksip_test::Text(invite)));
  ASSERT_TRUE(send_to(s, peer, invite));
  EXPECT_NE(receive(s, 180, "INVITE", 10), "") << sipp.Output();
  std::string ok = receive(s, 200, "INVITE", 10);
  ASSERT_NE(ok, "") << sipp.Output();
  ksip_test::ParsedMessage answer(ok);
  const TKSpan& peer_tag = answer->m_toValue.m_paramList.m_tag;
  ASSERT_TRUE(peer_tag.IsSet()) << ok;

  // ACK and BYE carry the 200's To tag.
  CKSIPWEndPoint to_tagged;
  ASSERT_EQ(factory.SetTag(*to, to_tagged, std::string(peer_tag.ptr, peer_tag.len).c_str()), 0);
  CKSIPWVia ack_via, bye_via;
  ASSERT_EQ(factory.MakeVia(ack_via, ("SIP/2.0/UDP " + me).c_str()), 0);
  CKSIPWMessage ack, bye;
  ASSERT_GT(factory.MakeRequest(&ack, KSIP_METHOD_ACK, uri.get(), call_id.GetString(), 1, from.get(), &to_tagged,
                                &ack_via, nullptr, nullptr, 0, &headers, nullptr),
            0);
  EXPECT_TRUE(ksip_test::OutsideParsersAgree(ksip_test::Text(ack)));
  ASSERT_TRUE(send_to(s, peer, ack));
  ASSERT_EQ(factory.MakeVia(bye_via, ("SIP/2.0/UDP " + me).c_str()), 0);
  ASSERT_GT(factory.MakeRequest(&bye, KSIP_METHOD_BYE, uri.get(), call_id.GetString(), 2, from.get(), &to_tagged,
                                &bye_via, nullptr, nullptr, 0, &headers, nullptr),
            0);
  EXPECT_TRUE(ksip_test::OutsideParsersAgree(ksip_test::Text(bye)));
  ASSERT_TRUE(send_to(s, peer, bye));
  EXPECT_NE(receive(s, 200, "BYE", 10), "") << sipp.Output();
  EXPECT_EQ(sipp.WaitExit(25000), 0) << sipp.Output();
  close(s);

  usleep(300000);  // the last frames reach the capture
  tshark.Stop(SIGINT, 15000);
  sp_test::PeerProcess frames({"tshark", "-r", capture, "-Y", "sip"}, tool_options(dir + "/sipp_call.frames.log"));
  ASSERT_EQ(frames.WaitExit(30000), 0) << frames.Output();
  std::string all = frames.Output();
  for (const char* seen : {"INVITE", "180", "200", "ACK", "BYE"}) EXPECT_NE(all.find(seen), std::string::npos) << all;
  sp_test::PeerProcess malformed({"tshark", "-r", capture, "-Y", "sip && _ws.malformed"},
                                 tool_options(dir + "/sipp_call.malformed.log"));
  ASSERT_EQ(malformed.WaitExit(30000), 0) << malformed.Output();
  std::string bad = malformed.Output();
  // tshark's own warning about running as root is no frame.
  std::string frames_only;
  std::istringstream lines(bad);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Running as user") == std::string::npos) frames_only += line + "\n";
  EXPECT_EQ(frames_only, "") << "malformed SIP frames:\n" << bad;
}
