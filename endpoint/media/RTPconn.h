// The transport of one media stream of a call (an audio or a video "leg"): a pair of UDP
// sockets from the RTP port range (RTP even, RTCP odd), the remote RTP and RTCP
// addresses, one SRTP session per direction and, when the call uses ICE, one ICE stream
// transport through which RTP and RTCP share one component.
//
// The leg is itself the input queue of its two sockets. It is abstract: the media leg
// supplies the packet handlers, the codec handling and the engine binding.
//
// Threads: sockets, timers, set-up, SDP and ICE operations run on the main-loop thread.
// SendRTP and SendRTCP may also run on the engines' threads: the leg mutex serialises
// them against each other and against SetupCrypto, and the only lock taken inside it is
// the process-wide ICE queue lock. The process-wide legs lock (port cursor, in-use
// bitmap, registries) is never taken while either of those is held.
#pragma once
#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "common2/src/base/CKSString.h"
#include "common2/src/conn/ports/conn_queue.h"
#include "core/SmIPaddr.h"
#include "KSeptMediaLeg.h"
#include "platform/ice/plat_ice.h"

class SMcodecBase;
class SmCryptoDescr;
class SmSDP;
struct srtp_ctx_t_;

// Largest packet protected on the send paths, and the most SRTP or SRTCP adds to it.
constexpr int RTP_MAX_PACKET = 8192;
constexpr int RTP_SRTP_GROWTH = 14;
// Remote candidates used at most.
constexpr int RTP_ICE_MAX_REMOTE = 16;

class RTPconn : public conn_queue {
 public:
  explicit RTPconn(long leg_id);
  virtual ~RTPconn();
  RTPconn(const RTPconn&) = delete;
  RTPconn& operator=(const RTPconn&) = delete;

  // The media leg opens its pair with rtp_open_port_pair and the endpoint's IP version.
  virtual bool OpenPorts() = 0;
  // "RTP(leg=%ld)" in the media leg.
  virtual CKSString Name() = 0;
  // The remote side: addresses, option bits (0x200 the remote receives, 0x400 it sends)
  // and the telephone-event payload types (stored as 255 outside 96..127).
  virtual void setup(const SmIPaddr& address, int rtp_port, int rtcp_port, int options, int receive_nte,
                     int send_nte);
  // The base deletes the codec and answers 0.
  virtual int SetupCodec(SMcodecBase* codec);
  virtual int SetupCodecSuppl(SMcodecBase* codec);
  virtual void Refresh() {}
  // Both SRTP sessions (replacing earlier ones); 0, or -1 when either failed. The leg is
  // secure from then on: a direction without session neither sends nor takes clear packets.
  virtual int SetupCrypto(const SmCryptoDescr* outbound, const SmCryptoDescr* inbound);
  // The leg runs no DTLS handshake: the descriptor's flags are cleared, the leg is marked
  // secure (nothing flows in clear) and no session is made.
  virtual SmCryptoDescr* SetupDtlsSrtp(SmCryptoDescr* descriptor);
  // The open leg of a local RTP port, none when absent.
  static RTPconn* FindLegByPort(int port);
  // The media leg's packet handlers; each takes the node over.
  virtual void OnRTP(conn_queue_node* node) = 0;
  virtual void OnRTCP(conn_queue_node* node) = 0;
  virtual void OnRtpSocketException();
  virtual void OnRtcpSocketException();
  virtual bool TraceEnabled() { return true; }
  // One sendto with the address's length; true when every byte went.
  virtual bool SendTo(int socket, const void* data, int length, const SmIPaddr& address);
  // Unprotect (when an inbound session exists), then OnRTP / OnRTCP; the node is taken over.
  virtual void RecvRTP(conn_queue_node* node);
  virtual void RecvRTCP(conn_queue_node* node);
  // Traces and frees the node.
  virtual void OnSrtpError(int socket, conn_queue_node* node);
  // Protect (with an outbound session) and send or queue for ICE; true when sent or queued.
  virtual bool SendRTP(const void* data, int length);
  virtual bool SendRTCP(const void* data, int length);
  virtual bool IsCodecSet() = 0;

  // Closing; the media leg's destructor calls them in this order.
  void CloseRtpPort();
  void CloseRtcpPort();

  // ICE (main-loop thread). setup_pjnath: 0 created or gathering already under way, 1
  // gathering had finished (session started at once), -1 on failure. The owner hears of
  // the results with the component (1 audio, 2 video).
  int setup_pjnath(const pj_ice_strans_cfg* config, KSeptIceOwner* owner, int component);
  void IceSetupRemote(const SmSDP* remote, int media_index);
  void AddLocalCandidates(SmSDP* local, int media_index);
  void RemoveIceAttributes(SmSDP* local, int media_index);
  pj_status_t StopIce();
  void DestroyIce();
  // Sends what waits in the ICE queue, oldest first.
  void FlushIceQueue();
  // Sends directly before ICE state 4, queues from then on.
  bool IceSend(int socket, const void* data, int length, const SmIPaddr& address);
  pj_status_t IceSendTo(int socket, const void* data, int length, const SmIPaddr& address);
  void OnIceData(const sockaddr* source, int source_length, const void* data, int length, unsigned component);
  void on_ice_complete(int operation, pj_status_t status);
  void StartIce();

  // Readers for the media leg, the call leg and the tests.
  long LegId() const { return m_leg_id; }
  int RtpPort() const { return m_rtp_port; }
  int RtcpPort() const { return m_rtcp_port; }
  int RtpSocket() const { return m_rtp_socket; }
  int RtcpSocket() const { return m_rtcp_socket; }
  int IpVersion() const { return m_ip_version; }
  int Options() const { return m_options; }
  int LastResult() const { return m_last_result.load(); }
  int RemoteHeld() const { return m_remote_held; }
  void SetRemoteHeld(int held) { m_remote_held = held; }
  int ReceiveNte() const { return m_receive_nte; }
  int SendNte() const { return m_send_nte; }
  const SmIPaddr& RemoteRtp() const { return m_remote_rtp; }
  const SmIPaddr& RemoteRtcp() const { return m_remote_rtcp; }
  bool RtcpUnencrypted() const { return m_rtcp_unencrypted != 0; }
  bool Secure() const { return m_secure.load(); }
  bool HasOutboundSession() const;
  bool HasInboundSession() const { return m_srtp_in != nullptr; }
  // Clear packets a secure leg refused: sent while it had no outbound session, received
  // while it had no inbound one.
  long DroppedClearOut() const { return m_dropped_clear_out.load(); }
  long DroppedClearIn() const { return m_dropped_clear_in.load(); }
  int IceState() const { return m_ice_state.load(); }
  // The role the last session started with (1 controlled, 2 controlling; 0 none yet).
  int IceRole() const { return m_ice_role; }
  pj_ice_strans* IceTransport() const { return m_ice.load(); }
  size_t IceQueued() const;
  const CKSString& SavedUfrag() const { return m_saved_ufrag; }
  const CKSString& SavedPwd() const { return m_saved_pwd; }

 protected:
  friend bool rtp_open_port_pair(RTPconn* leg, int ip_version);
  friend void rtp_on_port_closed(void* record);

  int CreateSrtpSession(srtp_ctx_t_** session, SmCryptoDescr** descriptor, int ssrc_selector,
                        const SmCryptoDescr* source, const char* label);
  bool ProtectAndSend(bool rtcp, const void* data, int length);
  void UnprotectAndDeliver(bool rtcp, conn_queue_node* node);
  void UnlinkIceLeg();

  long m_leg_id;
  int m_rtp_port = 0;
  int m_rtcp_port = 0;
  SmIPaddr m_remote_rtp;
  SmIPaddr m_remote_rtcp;
  int m_rtp_socket = -1;
  int m_rtcp_socket = -1;
  int m_ip_version = 4;
  int m_options = 0;
  std::atomic<int> m_last_result{0};
  srtp_ctx_t_* m_srtp_out = nullptr;
  uint8_t m_rtcp_unencrypted = 0;
  SmCryptoDescr* m_out_descr = nullptr;
  srtp_ctx_t_* m_srtp_in = nullptr;
  SmCryptoDescr* m_in_descr = nullptr;
  mutable std::mutex m_mutex;  // the sessions, descriptors, working buffer, send paths
  int m_ice_components = 1;
  int m_remote_held = 0;
  std::atomic<pj_ice_strans*> m_ice{nullptr};
  std::atomic<int> m_ice_state{0};
  KSeptIceOwner* m_call = nullptr;
  int m_ice_component = 1;
  int m_ice_role = 0;
  struct QueuedPacket {
    int socket;
    std::vector<uint8_t> bytes;
    SmIPaddr address;
  };
  std::deque<QueuedPacket> m_ice_queue;  // under the ICE queue lock
  CKSString m_saved_ufrag;
  CKSString m_saved_pwd;
  bool m_in_ice_list = false;
  int m_receive_nte = 255;
  int m_send_nte = 255;
  std::atomic<bool> m_secure{false};
  std::atomic<long> m_dropped_clear_out{0};
  std::atomic<long> m_dropped_clear_in{0};
  uint8_t m_work[RTP_MAX_PACKET + RTP_SRTP_GROWTH + 2];  // under the leg mutex
};

// ---- process-wide --------------------------------------------------------------------

// The RTP port range (set by the engine's configuration: minimum even, maximum odd).
extern int rtp_port_min;
extern int rtp_port_max;
// Sets the range under the legs lock; the cursor keeps its place and restarts at the
// minimum when it lies outside.
void rtp_set_port_range(int minimum, int maximum);
// The next even port the search tries (0 before the first search).
int rtp_port_cursor_value();
void rtp_set_port_cursor(int port);
// Whether an even port (and its partner) belongs to an open or closing leg.
bool rtp_port_in_use(int port);

// Opens and registers the leg's socket pair: version 4 and 46 give IPv4, others IPv6.
bool rtp_open_port_pair(RTPconn* leg, int ip_version);
// The open leg of a socket, none when absent.
RTPconn* rtp_leg_by_fd(int socket);
// Sets (size above 0) or reads back (0) the RTP socket's receive and send buffer sizes.
void rtp_set_socket_buffers(RTPconn* leg, int receive_size, int send_size);
void rtp_trace_socket_exception(int socket, const char* kind, const char* name);
void rtp_trace_udp(int socket, const char* event, int code, const CKSString& address, const char* kind,
                   const char* name);
// The exception handlers installed on the RTP and RTCP sockets.
int rtp_on_rtp_socket_exception(int socket);
int rtp_on_rtcp_socket_exception(int socket);

// ICE candidates: the SDP attribute value of a local candidate ("" for none), the parse
// of a remote one (1 usable, 0 not), the type names.
CKSString rtp_ice_write_candidate(const pj_ice_sess_cand& candidate);
int rtp_ice_parse_candidate(pj_ice_sess_cand* record, const char* value, bool two_components);
const char* rtp_ice_cand_type_name(int type);
int rtp_ice_cand_type_id(const char* name);
// Flushes the ICE queue of every ICE leg, oldest leg first; the ICE poll's flush hook.
void rtp_flush_ice_queues(void* unused);
// How many legs have an ICE transport.
int rtp_ice_leg_count();

// Test seam: the SRTP session maker (null restores libsrtp's srtp_create).
typedef int (*rtp_srtp_create_fn)(srtp_ctx_t_** session, const void* policy);
void rtp_set_srtp_create(rtp_srtp_create_fn create);
