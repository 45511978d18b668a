// The media leg calls get until the media legs proper exist: it holds an even/odd UDP
// port pair from the RTP range (so that the SDP names ports nobody else has), keeps what
// the call configures and answers ICE as "nothing to gather". No media flows.
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/KSeptBase.h"
#include "media/KSeptMediaLeg.h"
#include "media/SMcodecBase.h"
#include "media/sm_codec.h"

namespace {

// Shared by the interim legs of the process, so an attempt begins one pair further along than the
// one before it, whichever leg made that one. It counts attempts, not ports: OpenPorts reduces it
// modulo the number of pairs.
std::atomic<int> g_next_port{0};

class KSeptInterimLeg : public KSeptMediaLeg {
 public:
  KSeptInterimLeg(int kind, long leg_id) : KSeptMediaLeg(kind, leg_id) {}
  ~KSeptInterimLeg() override {
    for (int& fd : m_fds)
      if (fd >= 0) close(fd), fd = -1;
    delete m_codec;
  }

  bool OpenPorts() override {
    KSeptBase* base = KSeptBase::Instance();
    int low = base && base->RtpPortMin() > 0 ? base->RtpPortMin() : 40000;
    int high = base && base->RtpPortMax() > low ? base->RtpPortMax() : low + 2000;
    // RTP gets the even port of the pair, so an odd lower bound moves up by one. With bounds 10001
    // and 10010, low becomes 10002 and span 4: the pairs start at 10002, 10004, 10006 and 10008,
    // and the last one uses 10009 for RTCP.
    low += low & 1;
    const int span = (high - low) / 2;
    if (span <= 0) return false;
    for (int tries = 0; tries < span; ++tries) {
      const int port = low + 2 * ((g_next_port++) % span);
      if (Bind(port)) {
        m_port = port;
        return true;
      }
    }
    return false;
  }
  int LocalRtpPort() const override { return m_port; }
  void SetLocalRtpPort(int port) override {
    if (port > 0) m_port = port;
  }
  const char* StateName() const override {
    // Hold outranks a running leg, and a running leg outranks a set codec, so a started leg on
    // hold reports "held".
    return m_held ? "held" : m_started ? "active" : m_codec ? "ready" : "idle";
  }
  bool IsHeld() const override { return m_held; }
  bool IsCodecSet() const override { return m_codec != nullptr; }
  int Configure(const SmIPaddr&, int, int, int, int, int) override { return 0; }
  int SetCodec(SMcodecBase* codec) override {
    delete m_codec;
    m_codec = codec;
    m_name = codec ? sm_codec_rtpmap(codec->CodecId()) : CKSString();
    if (const char* slash = strchr(m_name.GetString(), '/')) {
      // A text such as "PCMU/8000" gives clock 8000 and name "PCMU"; atoi stops at a further
      // slash. The clock is read first because the next line replaces the string that slash points
      // into. Without a slash the earlier clock stays.
      m_clock = atoi(slash + 1);
      m_name = CKSString(m_name.GetString(), static_cast<int>(slash - m_name.GetString()));
    }
    return 0;
  }
  int AddSupplementaryCodec(SMcodecBase* codec) override {
    // Ownership came with the call, and nothing here uses a second codec, so it is freed at once.
    delete codec;
    return 0;
  }
  void Refresh() override {}
  int SetupSRTP(const SmCryptoDescr*, const SmCryptoDescr*) override { return 0; }
  int SetupDTLS(const SmCryptoDescr*) override { return 0; }
  int Start() override {
    m_started = true;
    return 200;
  }
  int Hold() override {
    m_held = true;
    return 200;
  }
  int Resume() override {
    m_held = false;
    return 200;
  }
  void Stop(bool) override { m_started = false; }
  int SetupIce(const pj_ice_strans_cfg&, KSeptIceOwner*) override { return -1; }
  int IceState() const override { return 0; }
  int IceComponent() const override { return m_kind + 1; }
  void IceSetupRemote(const SmSDP*) override {}
  void StopIce() override {}
  void DestroyIce() override {}
  void AddLocalCandidates(SmSDP*) override {}
  void RemoveIceAttributes(SmSDP*) override {}
  const char* CodecName() const override { return m_codec ? m_name.GetString() : nullptr; }
  int CodecClock() const override { return m_clock; }

 private:
  // Both ports or neither: the sockets stay in a local array until the second bind has succeeded,
  // and a failure closes what was opened, leaving the members untouched.
  bool Bind(int port) {
    int fds[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port + i));
      // The zeroed address is INADDR_ANY, so the port is taken on all local IPv4 interfaces.
      if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        for (int& fd : fds)
          if (fd >= 0) close(fd);
        return false;
      }
    }
    m_fds[0] = fds[0];
    m_fds[1] = fds[1];
    return true;
  }

  int m_fds[2] = {-1, -1};
  int m_port = 0;
  bool m_started = false;
  bool m_held = false;
  SMcodecBase* m_codec = nullptr;
  CKSString m_name;
  int m_clock = 8000;
};

}  // namespace

KSeptMediaLeg* ksept_create_media_leg(int kind, long leg_id, void*) { return new KSeptInterimLeg(kind, leg_id); }
