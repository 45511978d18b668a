// A call against a real peer: sipp's built-in UAS answers an INVITE that MakeRequest
// built, sent over a plain UDP socket of the test, and takes the ACK and the BYE;
// tshark captures the call and must find no malformed SIP frame in it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

using ksip_test::Parsed;

namespace {

// An outside program run under `timeout`, its output in a file; always stopped.
class Tool {
 public:
  Tool(const std::vector<std::string>& args, const std::string& output) : m_output(output) {
    std::vector<std::string> all = {"timeout", "60"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, "timeout", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tool() { Stop(SIGKILL, 5); }
  bool Started() const { return m_pid > 0; }

  // Waits up to seconds for the program to end by itself; its exit code, or -1.
  int Wait(int seconds) {
    for (int i = 0; m_pid > 0 && i < seconds * 10; ++i) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
      }
      usleep(100000);
    }
    return m_pid > 0 ? -1 : m_status;
  }
  // Sends a signal (timeout passes it on) and waits; SIGKILL when it does not end.
  int Stop(int signal, int seconds) {
    if (m_pid <= 0) return m_status;
    kill(m_pid, signal);
    if (Wait(seconds) >= 0 || m_pid <= 0) return m_status;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return -1;
  }
  std::string Output() const {
    std::ifstream in(m_output);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits up to seconds for a text in the output.
  bool WaitFor(const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }

 private:
  std::string m_output;
  pid_t m_pid = -1;
  int m_status = -1;
};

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

  Tool tshark({"tshark", "-i", "lo", "-a", "duration:30", "-f", "udp port " + std::to_string(peer), "-w", capture},
              dir + "/sipp_call.tshark.log");
  ASSERT_TRUE(tshark.Started());
  ASSERT_TRUE(tshark.WaitFor("Capturing on", 20)) << tshark.Output();
  Tool sipp({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(peer), "-m", "1", "-timeout", "20"},
            dir + "/sipp_call.sipp.log");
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
  EXPECT_EQ(sipp.Wait(25), 0) << sipp.Output();
  close(s);

  usleep(300000);  // the last frames reach the capture
  tshark.Stop(SIGINT, 15);
  Tool frames({"tshark", "-r", capture, "-Y", "sip"}, dir + "/sipp_call.frames.log");
  ASSERT_EQ(frames.Wait(30), 0) << frames.Output();
  std::string all = frames.Output();
  for (const char* seen : {"INVITE", "180", "200", "ACK", "BYE"}) EXPECT_NE(all.find(seen), std::string::npos) << all;
  Tool malformed({"tshark", "-r", capture, "-Y", "sip && _ws.malformed"}, dir + "/sipp_call.malformed.log");
  ASSERT_EQ(malformed.Wait(30), 0) << malformed.Output();
  std::string bad = malformed.Output();
  // tshark's own warning about running as root is no frame.
  std::string frames_only;
  std::istringstream lines(bad);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Running as user") == std::string::npos) frames_only += line + "\n";
  EXPECT_EQ(frames_only, "") << "malformed SIP frames:\n" << bad;
}
