/*
 * Runs the media legs: opens pairs of neighbouring UDP ports, moves RTP and RTCP over them, and
 * puts SRTP in between. Both sockets of a leg feed the leg itself as input queue; rtp_input sorts
 * the nodes by socket, and UnprotectAndDeliver decrypts them and passes them to OnRTP or OnRTCP.
 * Sending goes through ProtectAndSend to IceSend under the leg's mutex, which SetupCrypto also
 * holds while it replaces the sessions. The port bitmap and the maps from socket and port to leg
 * are shared between legs under one lock.
 */
#include "RTPconn.h"

#include <errno.h>
#include <srtp2/srtp.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>

#include <map>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "SMcodecBase.h"
#include "signalling/SmCryptoDescr.h"
#include "signalling/sipconn_glue.h"

// The bounds apply to the RTP port; RTCP takes the next one up. 9000 to 9999 thus holds 500 pairs,
// the last being 9998 and 9999.
int rtp_port_min = 9000;
int rtp_port_max = 9999;

namespace {

// The legs' lines go to the common sink at level 0. The "%.3T" stamp of some lines is the
// log callback's to fill, so the format is not checked as printf's.
void rtp_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(level, format, args);
  va_end(args);
}

// Process-wide state under the legs lock (recursive: a handler the library calls while a
// socket is made or closed under it may look a leg up).
std::recursive_mutex g_legs_lock;
int g_cursor = 0;
// One bit for each pair of ports: 65536 / 2 bits fill 1024 words.
uint32_t g_bitmap[1024];
std::map<int, RTPconn*> g_by_socket;
std::map<int, RTPconn*> g_by_port;

// Sockets being closed are switched to this queue: whatever still arrives is dropped.
conn_queue g_discard_queue = {nullptr, nullptr};

int discard_input(int, conn_queue* queue) {
  while (conn_queue_node* node = conn_queue_get(queue)) conn_queue_free_node(node);
  return 0;
}

// Port 9002 is word 140, bit 21, and so is 9003: either port of a pair answers for both.
bool bit_set(int port) { return (g_bitmap[port / 64] >> ((port % 64) / 2)) & 1u; }
void set_bit(int port) { g_bitmap[port / 64] |= 1u << ((port % 64) / 2); }
void clear_bit(int port) { g_bitmap[port / 64] &= ~(1u << ((port % 64) / 2)); }

int default_create(srtp_ctx_t_** session, const void* policy) {
  return srtp_create(session, static_cast<const srtp_policy_t*>(policy));
}
std::atomic<rtp_srtp_create_fn> g_srtp_create{&default_create};

// The input handlers: every node waiting in the leg's queue goes to its receive path, by
// the socket that received it (both sockets feed the one queue).
int rtp_input(int, conn_queue* queue) {
  // The queue is the leg itself, as create_socket registers it, so the cast needs no lookup. The
  // receive path takes over each node.
  RTPconn* leg = static_cast<RTPconn*>(queue);
  while (conn_queue_node* node = conn_queue_get(queue)) {
    if (node->socket == leg->RtcpSocket())
      leg->RecvRTCP(node);
    else
      leg->RecvRTP(node);
  }
  return 0;
}

// A UDP socket on the address, with the leg's handlers; -1 when it cannot be made.
int create_socket(RTPconn* leg, const SmIPaddr& address, bool rtcp) {
  CONN_ADDRESS local;
  if (ConnInitSocketAddress(&local, address.SocketAddress(), address.GetSize()) >= 1000) return -1;
  CONN_INFO info = {};
  info.flags = 1;
  info.protocol = 2;  // the UDP transport
  CONN_HANDLE socket = -1;
  if (ConnCreateServer(&info, nullptr, &local, 0, &socket) >= 1000) return -1;
  conn_set_exception_handler(socket, rtcp ? rtp_on_rtcp_socket_exception : rtp_on_rtp_socket_exception);
  conn_set_input_queue(socket, rtp_input, leg);
  return socket;
}

// What the delayed close needs, copied out of the leg because the leg may be deleted before the
// timer runs.
struct ClosedPort {
  int socket;
  int port;
};

}  // namespace

// ---- process-wide ----------------------------------------------------------------------

void rtp_set_port_range(int minimum, int maximum) {
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  rtp_port_min = minimum;
  rtp_port_max = maximum;
}

int rtp_port_cursor_value() {
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  return g_cursor;
}

void rtp_set_port_cursor(int port) {
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  g_cursor = port;
}

bool rtp_port_in_use(int port) {
  if (port < 0 || port > 65535) return false;
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  return bit_set(port);
}

bool rtp_open_port_pair(RTPconn* leg, int ip_version) {
  // 4 and 46 select IPv4, any other value IPv6.
  leg->m_ip_version = (ip_version == 4 || ip_version == 46) ? 4 : 6;
  SmIPaddr bind = sipconn_local[leg->m_ip_version == 4 ? 0 : 1].rtp;
  if (bind.GetVersion() == 0) {
    // No media address chosen yet: every interface of the family.
    if (leg->m_ip_version == 4) {
      const uint8_t any[4] = {0, 0, 0, 0};
      bind.SetIPv4(any, 0);
    } else {
      const uint8_t any[16] = {};
      bind.SetIPv6(any, 0, 0);
    }
  }
  bool opened = false;
  int minimum, maximum;
  {
    // Held over the whole search, so no other leg can take a pair between the bit test and
    // set_bit.
    std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
    minimum = rtp_port_min;
    maximum = rtp_port_max;
    if (g_cursor < minimum || g_cursor > maximum) g_cursor = minimum;
    const int start = g_cursor;
    do {
      const int port = g_cursor;
      // Moved before the checks, since continue jumps to the loop condition, which compares the
      // cursor with start. With 9000 to 9999 and start 9998, the next tries are 9000, 9002 and so
      // on until the cursor is back at 9998.
      g_cursor += 2;
      if (g_cursor > maximum) g_cursor = minimum;
      // 65534 is the limit because RTCP needs port + 1.
      if (port < 0 || port > 65534 || bit_set(port)) continue;
      bind.SetPort(port);
      const int rtp = create_socket(leg, bind, false);
      if (rtp < 0) {
        rtp_log(0, "Cannot create RTP port %s\n", bind.ToString(true).GetString());
        continue;
      }
      bind.SetPort(port + 1);
      const int rtcp = create_socket(leg, bind, true);
      if (rtcp < 0) {
        rtp_log(0, "Cannot create RTCP port %s\n", bind.ToString(true).GetString());
        // Both ports or neither: the RTP socket is given back and the pair's bit stays clear for a
        // later try.
        conn_close(rtp);
        continue;
      }
      leg->m_rtp_socket = rtp;
      leg->m_rtcp_socket = rtcp;
      leg->m_rtp_port = port;
      leg->m_rtcp_port = port + 1;
      rtp_log(0, "  RTPLeg[%ld] created RTP:%d(fd=%d), RTCP:%d(fd=%d)\n", leg->m_leg_id, port, rtp, port + 1, rtcp);
      set_bit(port);
      g_by_socket[rtp] = leg;
      g_by_port[port] = leg;
      g_by_socket[rtcp] = leg;
      opened = true;
    } while (!opened && g_cursor != start);
  }
  if (!opened) {
    rtp_log(0, "Cannot create RTP/RTCP ports (all %d in use)\n", maximum - minimum + 1);
    // The -1 makes the close methods and rtp_set_socket_buffers return at once.
    leg->m_rtp_port = leg->m_rtcp_port = 0;
    leg->m_rtp_socket = leg->m_rtcp_socket = -1;
  }
  return opened;
}

// The lock ends with the return, so the caller must know by other means that the leg is not being
// deleted.
RTPconn* rtp_leg_by_fd(int socket) {
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  auto it = g_by_socket.find(socket);
  return it == g_by_socket.end() ? nullptr : it->second;
}

RTPconn* RTPconn::FindLegByPort(int port) {
  std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
  auto it = g_by_port.find(port);
  return it == g_by_port.end() ? nullptr : it->second;
}

// Timer callback that owns its record; CloseRtpPort also calls it directly when no timer can be
// set. The socket is closed before the bit is cleared, otherwise another leg could pick the pair
// while the port is still bound.
void rtp_on_port_closed(void* data) {
  ClosedPort* record = static_cast<ClosedPort*>(data);
  conn_close(record->socket);
  {
    std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
    clear_bit(record->port);
  }
  rtp_log(0, "UDP[%d] port %d closed at %.3T\n", record->socket, record->port);
  delete record;
}

void rtp_set_socket_buffers(RTPconn* leg, int receive_size, int send_size) {
  if (!leg || leg->RtpSocket() < 0) return;
  const int socket = leg->RtpSocket();
  struct Item {
    int option;
    int size;
    const char* name;
  } items[2] = {{SO_RCVBUF, receive_size, "RCVBUF"}, {SO_SNDBUF, send_size, "SNDBUF"}};
  for (const Item& item : items) {
    // Zero does not set a size but logs the current one.
    if (item.size != 0) {
      const int r = setsockopt(socket, SOL_SOCKET, item.option, &item.size, sizeof item.size);
      rtp_log(0, "setsockopt(%d,SOCKET,%s,%d)=%d\n", socket, item.name, item.size, r);
    } else {
      int value = 0;
      socklen_t length = sizeof value;
      if (getsockopt(socket, SOL_SOCKET, item.option, &value, &length) == 0)
        rtp_log(0, "getsockopt(%d,SOCKET,%s)=%d\n", socket, item.name, value);
      else
        rtp_log(0, "getsockopt(%d,SOCKET,%s) failed\n", socket, item.name);
    }
  }
}

void rtp_trace_udp(int socket, const char* event, int code, const CKSString& address, const char* kind,
                   const char* name) {
  CKSString line;
  line.Format("UDP[fd=%d]%s(%d)%s", socket, event, code, kind);
  if (address.Compare("?") != 0) line += CKSString::Sprintf(" remote=%s", address.GetString());
  if (name) line += CKSString::Sprintf(" %s", name);
  // The stamp is the log callback's to fill.
  rtp_log(0, "%s at %.3T\n", line.GetString());
}

void rtp_trace_socket_exception(int socket, const char* kind, const char* name) {
  CONN_ADDRESS local;
  CKSString text("?");
  if (ConnGetAddress(socket, &local, nullptr) < 1000 && local.kind == CONN_ADDR_SOCKET) {
    SmIPaddr address;
    if (address.Assign(local.data)) text = address.ToString(true);
  }
  rtp_trace_udp(socket, "exc", conn_current_os_error(), text, kind, name);
}

int rtp_on_rtp_socket_exception(int socket) {
  // A registered leg decides by its own trace switch. A socket waiting for its delayed close is no
  // longer registered, so it is traced without a name.
  RTPconn* leg = rtp_leg_by_fd(socket);
  if (leg)
    leg->OnRtpSocketException();
  else
    rtp_trace_socket_exception(socket, "rtp", nullptr);
  return 0;
}

int rtp_on_rtcp_socket_exception(int socket) {
  RTPconn* leg = rtp_leg_by_fd(socket);
  if (leg)
    leg->OnRtcpSocketException();
  else
    rtp_trace_socket_exception(socket, "rtcp", nullptr);
  return 0;
}

void rtp_set_srtp_create(rtp_srtp_create_fn create) { g_srtp_create = create ? create : &default_create; }

// ---- the leg -----------------------------------------------------------------------------

RTPconn::RTPconn(long leg_id) : m_leg_id(leg_id) {
  first = last = nullptr;
  m_remote_rtp.Clear();
  m_remote_rtcp.Clear();
}

RTPconn::~RTPconn() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_srtp_out) srtp_dealloc(m_srtp_out);
    m_srtp_out = nullptr;
    delete m_out_descr;
    m_out_descr = nullptr;
    if (m_srtp_in) srtp_dealloc(m_srtp_in);
    m_srtp_in = nullptr;
    delete m_in_descr;
    m_in_descr = nullptr;
  }
  if (m_ice.load()) DestroyIce();
  // A leg deleted without closing keeps no registry entry and no queued node.
  if (m_rtp_socket >= 0) CloseRtpPort();
  if (m_rtcp_socket >= 0) CloseRtcpPort();
  // Last, because a socket still attached could queue another node after the clearing.
  conn_queue_clear(this);
}

void RTPconn::setup(const SmIPaddr& address, int rtp_port, int rtcp_port, int options, int receive_nte,
                    int send_nte) {
  m_remote_rtp = address;
  m_remote_rtp.SetPort(rtp_port);
  m_remote_rtcp = address;
  m_remote_rtcp.SetPort(rtcp_port);
  m_options = options;
  // The remote counts as not held only with a concrete address and bit 0x200 set in options.
  m_remote_held = (!address.IsAny() && (options & 0x200)) ? 0 : 1;
  // Only the dynamic payload types 96 to 127 are accepted. 101 is kept; 0 becomes 255, which
  // cannot be a 7-bit payload type and so stands for none.
  m_receive_nte = (receive_nte >= 96 && receive_nte <= 127) ? receive_nte : 255;
  m_send_nte = (send_nte >= 96 && send_nte <= 127) ? send_nte : 255;
}

// Takes ownership and deletes the codec, so the caller must not use it after the call;
// SetupCodecSuppl does the same.
int RTPconn::SetupCodec(SMcodecBase* codec) {
  delete codec;
  return 0;
}

int RTPconn::SetupCodecSuppl(SMcodecBase* codec) {
  delete codec;
  return 0;
}

bool RTPconn::HasOutboundSession() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_srtp_out != nullptr;
}

// Expects m_mutex to be held. Replaces the session and descriptor of one direction and returns the
// creator's status. The old session is freed first, so a failure leaves none rather than the old
// one, and with m_secure set that direction's media is then refused.
int RTPconn::CreateSrtpSession(srtp_ctx_t_** session, SmCryptoDescr** descriptor, int ssrc_selector,
                               const SmCryptoDescr* source, const char* label) {
  if (*descriptor) {
    rtp_log(0, "  old-%s-key:%s\n", label, "*****");
    rtp_log(0, "  new-%s-key:%s\n", label, "*****");
    if (*session) srtp_dealloc(*session);
    *session = nullptr;
    delete *descriptor;
    *descriptor = nullptr;
  }
  SmCryptoDescr* copy = new SmCryptoDescr();
  if (source) copy->CopyFrom(*source);
  *descriptor = copy;
  const bool unencrypted = (copy->m_flags & SM_CRYPTO_UNENCRYPTED_SRTCP) != 0;
  // Only the outbound call updates the flag; the inbound call comes second and would overwrite it.
  if (ssrc_selector == ssrc_any_outbound) m_rtcp_unencrypted = unencrypted ? 1 : 0;
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  // Unencrypted SRTCP still carries the HMAC tag; just the cipher is null.
  if (unencrypted)
    srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&policy.rtcp);
  else
    srtp_crypto_policy_set_rtp_default(&policy.rtcp);
  rtp_log(0, "  crypto-%s:AES_CM_128%s_HMAC_SHA1_80\n", label, unencrypted ? "(rtcp:UNENCRYPTED)" : "");
  // A wildcard type matches any SSRC in its direction, so value is not used and no SSRC need be
  // known yet.
  policy.ssrc.type = static_cast<srtp_ssrc_type_t>(ssrc_selector);
  policy.ssrc.value = 0;
  // A descriptor without a full key gets a zeroed one: the session then fails to match
  // the peer's rather than reading past the key.
  uint8_t key[SRTP_MAX_KEY_LEN] = {};
  if (copy->m_key && copy->m_key_length >= SM_CRYPTO_KEY_LENGTH) memcpy(key, copy->m_key, SM_CRYPTO_KEY_LENGTH);
  // Points into this stack frame, so a replacement creator must not keep the pointer after it
  // returns.
  policy.key = key;
  // The replay window tolerates packets arriving up to about 1024 behind the newest.
  // allow_repeat_tx lets a sequence number already sent be protected again.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  srtp_ctx_t_* created = nullptr;
  const int status = g_srtp_create.load()(&created, &policy);
  memset(key, 0, sizeof key);
  if (status != 0) {
    if (created) srtp_dealloc(created);
    *session = nullptr;
    rtp_log(0, "RTPleg[%ld]:crypto-%s-error(%d)\n", m_leg_id, label, status);
    return status;
  }
  *session = created;
  return 0;
}

int RTPconn::SetupCrypto(const SmCryptoDescr* outbound, const SmCryptoDescr* inbound) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Media negotiated as SRTP never flows in clear, also when a session fails below.
  m_secure = true;
  // Both directions are tried even when the first fails. libsrtp's codes are zero or positive, so
  // their sum is zero only when both succeeded.
  const int out = CreateSrtpSession(&m_srtp_out, &m_out_descr, ssrc_any_outbound, outbound, "out");
  const int in = CreateSrtpSession(&m_srtp_in, &m_in_descr, ssrc_any_inbound, inbound, "inc");
  if (out + in != 0) {
    rtp_log(0, "RTPleg[%ld]:setup-crypto-error(rc=%d)\n", m_leg_id, out + in);
    return -1;
  }
  rtp_log(0, "RTPleg[%ld]:setup-crypto-ok\n", m_leg_id);
  return 0;
}

// Makes no session. With m_secure set, a direction without one refuses clear packets until
// SetupCrypto supplies it. The descriptor goes back to the caller with its flags cleared.
SmCryptoDescr* RTPconn::SetupDtlsSrtp(SmCryptoDescr* descriptor) {
  if (descriptor) descriptor->m_flags = 0;
  m_secure = true;
  rtp_log(1, "RTPleg[%ld]:dtls-srtp-unavailable\n", m_leg_id);
  return descriptor;
}

void RTPconn::OnRtpSocketException() {
  if (TraceEnabled()) rtp_trace_socket_exception(m_rtp_socket, "rtp", Name().GetString());
}

void RTPconn::OnRtcpSocketException() {
  if (TraceEnabled()) rtp_trace_socket_exception(m_rtcp_socket, "rtcp", Name().GetString());
}

bool RTPconn::SendTo(int socket, const void* data, int length, const SmIPaddr& address) {
  const ssize_t sent = sendto(socket, data, static_cast<size_t>(length), 0, address.SocketAddress(),
                              static_cast<socklen_t>(address.GetSize()));
  if (sent < 0) {
    m_last_result = errno;
    return false;
  }
  m_last_result = static_cast<int>(sent);
  return sent == length;
}

// Takes over the node: it ends in OnRTP or OnRTCP, in OnSrtpError, or is freed here.
void RTPconn::UnprotectAndDeliver(bool rtcp, conn_queue_node* node) {
  // Same thread as SetupCrypto: the inbound session is read without the mutex.
  srtp_ctx_t_* session = m_srtp_in;
  if (session) {
    int length = node->length;
    // Stays -1 for packets under 12 bytes, the size of the fixed RTP header, which are not given
    // to the library.
    int status = -1;
    if (length >= 12)
      status = rtcp ? srtp_unprotect_rtcp(session, node->data, &length) : srtp_unprotect(session, node->data, &length);
    m_last_result = status;
    if (status != 0) {
      OnSrtpError(rtcp ? m_rtcp_socket : m_rtp_socket, node);
      return;
    }
    // The library has taken off what the sender's side added: an RTP packet of 182 bytes with a
    // 10-byte tag becomes 172.
    node->length = length;
  } else if (m_secure.load()) {
    // Secure media without an inbound session: a clear packet is refused.
    if (m_dropped_clear_in.fetch_add(1) == 0)
      rtp_log(0, "RTPleg[%ld]:clear-%s-dropped(len=%d)\n", m_leg_id, rtcp ? "RTCP" : "RTP", node->length);
    // Each refusal is counted, but only the first is logged.
    conn_queue_free_node(node);
    return;
  }
  if (rtcp)
    OnRTCP(node);
  else
    OnRTP(node);
}

void RTPconn::RecvRTP(conn_queue_node* node) {
  if (node) UnprotectAndDeliver(false, node);
}

void RTPconn::RecvRTCP(conn_queue_node* node) {
  if (node) UnprotectAndDeliver(true, node);
}

void RTPconn::OnSrtpError(int socket, conn_queue_node* node) {
  if (TraceEnabled())
    rtp_log(0, "SRTP(fd=%d):%s-error(%d,len=%d)\n", socket, socket == m_rtp_socket ? "RTP" : "RTCP",
            m_last_result.load(), node ? node->length : 0);
  conn_queue_free_node(node);
}

bool RTPconn::ProtectAndSend(bool rtcp, const void* data, int length) {
  // Held until the packet is sent: RTP and RTCP share m_work, and SetupCrypto could otherwise free
  // the session in use.
  std::lock_guard<std::mutex> lock(m_mutex);
  const int socket = rtcp ? m_rtcp_socket : m_rtp_socket;
  const SmIPaddr& address = rtcp ? m_remote_rtcp : m_remote_rtp;
  if (!data || length < 0) {
    m_last_result = length;
    return false;
  }
  if (!m_srtp_out) {
    if (m_secure.load()) {
      // Secure media without an outbound session stays mute.
      if (m_dropped_clear_out.fetch_add(1) == 0)
        rtp_log(0, "RTPleg[%ld]:clear-%s-refused(len=%d)\n", m_leg_id, rtcp ? "RTCP" : "RTP", length);
      return false;
    }
    return IceSend(socket, data, length, address);
  }
  // Only the SRTP path copies into m_work, so only it has this limit. The buffer needs room beyond
  // RTP_MAX_PACKET for what the library appends.
  if (length > RTP_MAX_PACKET) {
    m_last_result = length;
    return false;
  }
  memcpy(m_work, data, static_cast<size_t>(length));
  // Grows in the call: RTP by the 10-byte tag, 172 to 182; RTCP by 14 with its 4-byte index, 28 to
  // 42.
  int protected_length = length;
  const int status = rtcp ? srtp_protect_rtcp(m_srtp_out, m_work, &protected_length)
                          : srtp_protect(m_srtp_out, m_work, &protected_length);
  m_last_result = status;
  if (status != 0) return false;
  return IceSend(socket, m_work, protected_length, address);
}

bool RTPconn::SendRTP(const void* data, int length) { return ProtectAndSend(false, data, length); }

bool RTPconn::SendRTCP(const void* data, int length) { return ProtectAndSend(true, data, length); }

// Detaches the RTP socket at once but leaves closing it, and freeing the pair's bit, to
// rtp_on_port_closed on a timer.
void RTPconn::CloseRtpPort() {
  if (m_rtp_socket < 0) return;
  ClosedPort* record = new ClosedPort{m_rtp_socket, m_rtp_port};
  // Redirected before the queue is cleaned, or a node arriving in between would stay behind.
  conn_set_input_queue(m_rtp_socket, discard_input, &g_discard_queue);
  conn_queue_remove_socket(this, m_rtp_socket);
  // From here the record belongs to the callback, which may already have deleted it.
  if (conn_set_timer(0, rtp_on_port_closed, record) == 0) {
    // Without a timer the socket closes now; the pair is free at once.
    rtp_on_port_closed(record);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
    // The owner is compared because the callback may have run by now and a new leg may have got
    // the same socket number or port; its entries must stay.
    auto s = g_by_socket.find(m_rtp_socket);
    if (s != g_by_socket.end() && s->second == this) g_by_socket.erase(s);
    auto p = g_by_port.find(m_rtp_port);
    if (p != g_by_port.end() && p->second == this) g_by_port.erase(p);
  }
  m_rtp_socket = -1;
  if (m_ice.load()) DestroyIce();
}

// Closes at once, without a timer. The pair's bit is left alone; it is cleared with the RTP
// socket.
void RTPconn::CloseRtcpPort() {
  if (m_rtcp_socket < 0) return;
  // Nodes of the socket still queued go with it.
  conn_set_input_queue(m_rtcp_socket, discard_input, &g_discard_queue);
  conn_queue_remove_socket(this, m_rtcp_socket);
  {
    // Unregistered first: an exception the close reports finds no leg.
    std::lock_guard<std::recursive_mutex> lock(g_legs_lock);
    auto s = g_by_socket.find(m_rtcp_socket);
    if (s != g_by_socket.end() && s->second == this) g_by_socket.erase(s);
  }
  conn_close(m_rtcp_socket);
  m_rtcp_socket = -1;
}
