// The RTCP decoder against real senders and tshark: compound RTCP captured from ffmpeg
// and GStreamer RTP sessions on the loopback, and an XR VoIP-metrics packet of our own
// written into a capture file; every value we read must be what tshark reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/tbuf.h"
#include "common2/src/base/tmalloc.h"
#include "media/RTCPpacket.h"
#include "pcap_test_support.h"
#include "testsupport/peer_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool HaveProgram(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An even port whose three successors are free too.
int FreePortQuad() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + 2 * static_cast<int>((getpid() * 7919 + attempt * 104729) % 20000);
    bool free = true;
    for (int p = port; free && p < port + 4; ++p) free = media_test::udp_port_free(p, INADDR_LOOPBACK);
    if (free) return port;
  }
  return 0;
}

std::string Folder() {
  std::string dir = std::string(TEST_BINARY_DIR) + "/rtcp_peers_" + std::to_string(getpid());
  sp_test::command_output("mkdir -p '" + dir + "'");
  return dir;
}

// The UDP payloads sent to the given ports, in capture order.
std::vector<Bytes> UdpPayloads(const std::string& path, const std::vector<int>& ports) {
  std::vector<Bytes> out;
  for (media_test::UdpFrame& f : media_test::pcap_udp_frames(path))
    if (std::find(ports.begin(), ports.end(), f.to) != ports.end()) out.push_back(std::move(f.payload));
  return out;
}

std::unique_ptr<RTCPpacket> Parse(const Bytes& bytes) {
  conn_queue_node* node = static_cast<conn_queue_node*>(tmalloc(sizeof(conn_queue_node)));
  SBpacket::Assign(node, bytes.data(), static_cast<int>(bytes.size()));
  return std::make_unique<RTCPpacket>(node);
}

std::string Join(const std::vector<std::string>& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  return s;
}

std::string Hex(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%08x", v);
  return t;
}

// Our reading in the shape of the tshark fields below.
std::string OurFields(const RTCPpacket& p) {
  std::vector<std::string> pt, sender, packets, octets, ids, frac, lost, jitter, lsr, dlsr;
  auto blocks = [&](const RTCPreportBlock* b, int n) {
    for (int i = 0; i < n; ++i) {
      ids.push_back(Hex(b[i].ssrc));
      frac.push_back(std::to_string(b[i].fraction_lost));
      lost.push_back(std::to_string(b[i].cumulative_lost));
      jitter.push_back(std::to_string(b[i].jitter));
      lsr.push_back(std::to_string(b[i].lsr));
      dlsr.push_back(std::to_string(b[i].dlsr));
    }
  };
  for (int i = 0; i < p.item_count; ++i) {
    const RTCPsingle* item = p.items[i];
    pt.push_back(std::to_string(item->packet_type));
    if (item->packet_type == RTCP_SR) {
      auto* sr = static_cast<const RTCPpktSR*>(item);
      sender.push_back(Hex(sr->sender.ssrc));
      packets.push_back(std::to_string(sr->sender.packet_count));
      octets.push_back(std::to_string(sr->sender.octet_count));
      blocks(sr->blocks, sr->count);
    } else if (item->packet_type == RTCP_RR) {
      auto* rr = static_cast<const RTCPpktRR*>(item);
      sender.push_back(Hex(rr->sender_ssrc));
      blocks(rr->blocks, rr->count);
    } else if (item->packet_type == RTCP_SDES) {
      auto* sdes = static_cast<const RTCPpktSDES*>(item);
      for (int c = 0; c < sdes->count; ++c) ids.push_back(Hex(sdes->chunks[c].ssrc));
    }
  }
  return Join(pt) + "\t" + Join(sender) + "\t" + Join(packets) + "\t" + Join(octets) + "\t" + Join(ids) + "\t" +
         Join(frac) + "\t" + Join(lost) + "\t" + Join(jitter) + "\t" + Join(lsr) + "\t" + Join(dlsr);
}

std::vector<std::string> TsharkLines(const std::string& pcap, const std::vector<int>& ports, const std::string& fields) {
  std::string cmd = "timeout 60 tshark -n -r '" + pcap + "'";
  for (int port : ports) cmd += " -d udp.port==" + std::to_string(port) + ",rtcp";
  cmd += " -Y rtcp -T fields " + fields + " 2>/dev/null";
  std::vector<std::string> lines;
  std::istringstream in(sp_test::command_output(cmd));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RTCPpeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tshark", "ffmpeg", "gst-launch-1.0"})
      if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    cmn_set_log_callback(nullptr, [](void*, int, const char*, va_list) { return 0; });
    dir_ = Folder();
    port_ = FreePortQuad();
    ASSERT_NE(0, port_);
  }
  void TearDown() override { cmn_test::log_reset(); }

  // Captures RTCP on the loopback while the sender runs, then compares each packet.
  // A sender still running after run_ms is stopped.
  void CaptureAndCompare(const std::string& name, const std::string& sender_command, int run_ms) {
    const std::string pcap = dir_ + "/" + name + ".pcap";
    const std::vector<int> ports = {port_ + 1, port_ + 3};
    sp_test::PeerOptions capture_options;
    capture_options.limit = 120;
    capture_options.output = dir_ + "/" + name + "_tshark.log";
    capture_options.stopSignal = SIGINT;
    capture_options.stopGraceMs = 20000;  // a loaded machine is slow to write the last packets
    // Packet summaries too (-P -l): they show when the capture really runs.
    sp_test::PeerProcess capture(
        {"tshark", "-i", "lo", "-F", "pcap", "-w", pcap, "-P", "-l", "-f",
         "udp portrange " + std::to_string(port_ + 1) + "-" + std::to_string(port_ + 3)},
        capture_options);
    ASSERT_TRUE(capture.WaitForOutput("Capturing on", 60000)) << capture.Output();
    // tshark says so before it captures: probe the unused port of the range until a
    // probe shows, so that the sender's first reports are not lost.
    ASSERT_TRUE(ProbeUntilCaptured(capture, port_ + 2, 60000)) << capture.Output();
    sp_test::PeerOptions sender_options;
    sender_options.limit = 20;
    sender_options.output = dir_ + "/" + name + "_sender.log";
    sender_options.nullInput = true;
    sp_test::PeerProcess sender(sp_test::shell(sender_command), sender_options);
    if (!sender.Wait(run_ms)) sender.Stop(SIGINT, 2000);
    // The capture takes packets in order: once a last probe of its own length shows, the
    // sender's last datagrams are in.
    ASSERT_TRUE(ProbeUntilCaptured(capture, port_ + 2, 60000, "the last probe of the capture"))
        << capture.Output();
    capture.Stop();

    const std::vector<Bytes> packets = UdpPayloads(pcap, ports);
    const std::vector<std::string> expected = TsharkLines(
        pcap, ports,
        "-e rtcp.pt -e rtcp.senderssrc -e rtcp.sender.packetcount -e rtcp.sender.octetcount "
        "-e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr -e rtcp.ssrc.jitter "
        "-e rtcp.ssrc.lsr -e rtcp.ssrc.dlsr");
    ASSERT_GE(packets.size(), 2u) << sender.Output();
    ASSERT_EQ(expected.size(), packets.size());
    int report_blocks = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = Parse(packets[i]);
      EXPECT_EQ(expected[i], OurFields(*p)) << name << " packet " << i;
      if (p->FindReportBlock(0)) ++report_blocks;
    }
    last_report_blocks_ = report_blocks;
    RecordProperty("rtcp_packets", static_cast<int>(packets.size()));
  }

  // Sends the probe to the port until the capture's summary shows a datagram of its
  // length.
  static bool ProbeUntilCaptured(sp_test::PeerProcess& capture, int port, int ms,
                                 const std::string& text = "probe") {
    const std::string shown = " Len=" + std::to_string(text.size());
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool seen = false;
    for (int waited = 0; waited < ms && !seen && capture.Running(); waited += 50) {
      sendto(probe, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      seen = capture.WaitForOutput(shown, 50);
    }
    close(probe);
    return seen;
  }

  std::string dir_;
  int port_ = 0;
  int last_report_blocks_ = 0;
};

TEST_F(RTCPpeers, FfmpegSenderReports) {
  const std::string command = "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=440:duration=6:sample_rate=8000 "
                              "-c:a pcm_mulaw -f rtp rtp://127.0.0.1:" + std::to_string(port_) +
                              "?rtcpport=" + std::to_string(port_ + 1);
  CaptureAndCompare("ffmpeg", command, 15000);
}

TEST_F(RTCPpeers, GstreamerSessionReports) {
  const int p = port_;
  const std::string caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0";
  std::ostringstream cmd;
  // A sender and a receiver session in one pipeline: SRs one way, RRs with report blocks back.
  cmd << "exec gst-launch-1.0 -q rtpbin name=s audiotestsrc is-live=true num-buffers=400 samplesperbuffer=160"
      << " ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! s.send_rtp_sink_0"
      << " s.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" << p
      << " s.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" << p + 1 << " sync=false async=false"
      << " udpsrc port=" << p + 3 << " ! s.recv_rtcp_sink_0"
      << " rtpbin name=r udpsrc port=" << p << " caps=\"" << caps << "\" ! r.recv_rtp_sink_0"
      << " udpsrc port=" << p + 1 << " ! r.recv_rtcp_sink_0"
      << " r.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" << p + 3 << " sync=false async=false"
      << " r. ! fakesink";
  CaptureAndCompare("gstreamer", cmd.str(), 9000);
  EXPECT_GE(last_report_blocks_, 1);
}

TEST_F(RTCPpeers, XrVoipMetricsAsTsharkReadsThem) {
  // An RR and an XR with one VoIP-metrics block, into a capture file through text2pcap.
  Bytes xr = {0x81, 201, 0, 7, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 25, 0, 0, 3, 0, 1, 0, 9, 0, 0, 0, 4,
              0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes voip = {0x80, 207, 0, 10, 0, 0, 0, 0x11, 7, 0, 0, 8, 0, 0, 0, 0x22, 12, 3, 40, 2, 0x01, 0x2C,
                      0x07, 0xD0, 0x00, 0x64, 0x00, 0x28, 0xD0, 0xB0, 25, 16, 87, 127, 41, 38, 0x29, 0, 0x00,
                      0x3C, 0x00, 0x78, 0x00, 0xC8};
  xr.insert(xr.end(), voip.begin(), voip.end());
  const std::string text = dir_ + "/xr.txt";
  {
    std::ofstream out(text);
    out << "0000";
    for (uint8_t b : xr) {
      char h[4];
      snprintf(h, sizeof h, " %02x", b);
      out << h;
    }
    out << "\n";
  }
  const std::string pcap = dir_ + "/xr.pcap";
  int status = -1;
  sp_test::command_output("timeout 20 text2pcap -q -F pcap -u 40000,40001 '" + text + "' '" + pcap + "' 2>&1", &status);
  ASSERT_EQ(0, status);
  const std::vector<std::string> lines = TsharkLines(
      pcap, {40001},
      "-e rtcp.ssrc.fraction -e rtcp.ssrc.discarded -e rtcp.xr.voipmetrics.burstdensity "
      "-e rtcp.xr.voipmetrics.burstduration -e rtcp.xr.voipmetrics.gapdensity -e rtcp.xr.voipmetrics.gapduration "
      "-e rtcp.xr.voipmetrics.rtdelay -e rtcp.xr.voipmetrics.esdelay -e rtcp.xr.voipmetrics.rfactor "
      "-e rtcp.xr.voipmetrics.extrfactor -e rtcp.xr.voipmetrics.moslq -e rtcp.xr.voipmetrics.moscq "
      "-e rtcp.xr.voipmetrics.jbnominal -e rtcp.xr.voipmetrics.jbmax -e rtcp.xr.voipmetrics.jbabsmax");
  ASSERT_EQ(1u, lines.size());
  std::vector<std::string> t;
  std::istringstream fields(lines[0]);
  for (std::string f; std::getline(fields, f, '\t');) t.push_back(f);
  ASSERT_EQ(15u, t.size()) << lines[0];
  // The RR's fraction lost comes first in tshark's list; the XR loss rate second.
  const std::string loss = t[0].substr(t[0].find(',') + 1);

  const std::vector<Bytes> packets = UdpPayloads(pcap, {40001});
  ASSERT_EQ(1u, packets.size());
  auto p = Parse(packets[0]);
  char memory[512];
  tbuf_t out;
  tbuf_init(&out, memory, sizeof memory, 1);
  const std::string printed = p->Print(&out);
  tbuf_free(&out);
  auto mos = [](const std::string& v) {
    char m[16];
    snprintf(m, sizeof m, "%.1f", atof(v.c_str()));
    return std::string(m);
  };
  std::ostringstream want;
  want << "lost=" << loss << " disc=" << t[1] << " burst=" << t[2] << ":" << t[3] << " gap=" << t[4] << ":" << t[5]
       << "\n      RTD=" << t[6] << "ms ESD=" << t[7] << "ms ";
  EXPECT_NE(std::string::npos, printed.find(want.str())) << printed << "\nwant: " << want.str();
  EXPECT_NE(std::string::npos, printed.find("Rfact=" + t[8] + ":" + t[9] + " MOS-LQ/CQ=" + mos(t[10]) + ":" + mos(t[11])))
      << printed;
  EXPECT_NE(std::string::npos, printed.find("Jbuf=" + t[12] + ":" + t[13] + ":" + t[14])) << printed;
  EXPECT_EQ("12", loss);  // tshark did read the block
}

}  // namespace
