// The legs' ICE: one stream transport per leg with one component (RTP and RTCP
// multiplexed), its SDP attributes and candidates, and the send queue that the main
// loop's ICE poll flushes.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/tmalloc.h"
#include "common2/src/base/xkvlist.h"
#include "core/SBpacket.h"
#include "RTPconn.h"
#include "signalling/SmSDP.h"
#include "signalling/sipconn_glue.h"

namespace {

void ice_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ice_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cmn_vlog(level, format, args);
  va_end(args);
}

// Guards every leg's send queue; taken inside a leg's mutex, never the other way round.
std::mutex g_ice_queue_lock;
// Every leg with an ICE transport, oldest first. Main-loop thread only.
std::vector<RTPconn*> g_ice_legs;
// One process-wide flag: setup_pjnath sets it after the first transport is created, and no later
// leg installs the hook again.
bool g_flush_hook_installed = false;

// The user data is the leg that setup_pjnath passed as this to pj_ice_strans_create, so the leg
// must outlive its transport.
void on_rx_data(pj_ice_strans* ice, unsigned component, void* packet, size_t size, const sockaddr* source,
                unsigned source_length) {
  RTPconn* leg = static_cast<RTPconn*>(pj_ice_strans_get_user_data(ice));
  if (leg) leg->OnIceData(source, static_cast<int>(source_length), packet, static_cast<int>(size), component);
}

void on_complete(pj_ice_strans* ice, pj_ice_strans_op operation, pj_status_t status) {
  RTPconn* leg = static_cast<RTPconn*>(pj_ice_strans_get_user_data(ice));
  if (leg) leg->on_ice_complete(operation, status);
}

// The names are indexed by the pj_ice_strans_op value, so their order must follow that
// enumeration; a value outside 0..3 gives "x".
const char* operation_name(int operation) {
  static const char* const names[] = {"init", "negotiation", "keeep-alive", "addr-change"};
  return operation >= 0 && operation <= 3 ? names[operation] : "x";
}

}  // namespace

const char* rtp_ice_cand_type_name(int type) {
  switch (type) {
    case 0: return "host";
    case 1: return "srflx";
    case 2: return "prflx";
    case 3: return "relay";
    default: return "null";
  }
}

// The array index is the type number, so its order must match rtp_ice_cand_type_name. Case is
// ignored, and 4 means unknown, which rtp_ice_parse_candidate refuses.
int rtp_ice_cand_type_id(const char* name) {
  static const char* const names[] = {"host", "srflx", "prflx", "relay"};
  for (int i = 0; i < 4; ++i)
    if (cmn_stricmp(name, names[i]) == 0) return i;
  return 4;
}

// Builds the words in the positions that rtp_ice_parse_candidate reads back: foundation 0,
// component 1, "udp" 2, priority 3, address 4, port 5, "typ" 6 and type 7. A candidate without
// foundation or address gives the empty string, which AddLocalCandidates skips.
CKSString rtp_ice_write_candidate(const pj_ice_sess_cand& candidate) {
  if (!candidate.foundation[0] || !candidate.addr[0]) return CKSString();
  CKSString text;
  text.Format("%s %d ", candidate.foundation, static_cast<int>(candidate.comp_id));
  text += CKSString::Sprintf("udp %u ", candidate.prio);
  text += CKSString::Sprintf("%s %d ", candidate.addr, static_cast<int>(candidate.port));
  text += CKSString::Sprintf("typ %s", rtp_ice_cand_type_name(candidate.type));
  return text;
}

// Checks everything before it writes, so a refused candidate leaves the record untouched.
int rtp_ice_parse_candidate(pj_ice_sess_cand* record, const char* value, bool two_components) {
  if (!record || !value) return 0;
  const int type = rtp_ice_cand_type_id(SmSDP::GetWord(value, 7).GetString());
  if (type == 4) return 0;
  const CKSString component = SmSDP::GetWord(value, 1);
  unsigned comp_id;
  // With RTP and RTCP sharing component 1, a candidate for another component has no counterpart
  // here and is refused.
  if (component.Compare("1") == 0)
    comp_id = 1;
  else if (two_components)
    comp_id = 2;
  else
    return 0;
  const CKSString foundation = SmSDP::GetWord(value, 0);
  const CKSString priority = SmSDP::GetWord(value, 3);
  const CKSString address = SmSDP::GetWord(value, 4);
  const CKSString port_text = SmSDP::GetWord(value, 5);
  // A candidate that names no address or no valid port cannot be checked.
  char* end = nullptr;
  const long port = strtol(port_text.GetString(), &end, 10);
  // The length check keeps the later copy into the fixed addr array from cutting the address
  // short. The end pointer catches trailing text: "5004x" converts to 5004 but stops at the x and
  // is refused, as are 0 and 65536.
  if (address.IsEmpty() || address.GetLength() >= static_cast<int>(sizeof record->addr) || port_text.IsEmpty() ||
      *end != '\0' || port < 1 || port > 65535)
    return 0;
  *record = pj_ice_sess_cand();
  record->type = type;
  snprintf(record->foundation, sizeof record->foundation, "%s", foundation.GetString());
  record->comp_id = comp_id;
  // Priorities are unsigned 32-bit numbers, so values above 2147483647 must be read unsigned; text
  // that starts with no number gives 0.
  record->prio = static_cast<uint32_t>(strtoul(priority.GetString(), nullptr, 10));
  snprintf(record->addr, sizeof record->addr, "%s", address.GetString());
  record->port = static_cast<unsigned>(port);
  return 1;
}

void rtp_flush_ice_queues(void*) {
  // A copy: a flush never changes the list, but a leg's owner might in a later change.
  const std::vector<RTPconn*> legs = g_ice_legs;
  for (RTPconn* leg : legs) leg->FlushIceQueue();
}

int rtp_ice_leg_count() { return static_cast<int>(g_ice_legs.size()); }

// The queue lock is needed even for the size, because IceSend may append from an engine thread.
size_t RTPconn::IceQueued() const {
  std::lock_guard<std::mutex> lock(g_ice_queue_lock);
  return m_ice_queue.size();
}

// Only state 0 creates a transport. Creation merely starts the gathering: 0 is returned at once,
// and on_ice_complete later carries the state on. The states run 1 gathering, 2 gathered, 3
// session made, 4 checks started, 5 negotiated. Owner and component are stored before the state is
// looked at, so a repeated call replaces them as well.
int RTPconn::setup_pjnath(const pj_ice_strans_cfg* config, KSeptIceOwner* owner, int component) {
  m_call = owner;
  m_ice_component = component;
  const bool video = component == 2;
  const int state = m_ice_state.load();
  if (state == 1) return 0;
  // StopIce leaves the leg in this state with its transport and candidates kept, so a new session
  // needs no second gathering. No gathering event follows; the 1 tells the caller instead.
  if (state == 2) {
    StartIce();
    return 1;
  }
  if (state != 0) {
    ice_log(0, "setup_pjnath(leg=%ld):unexpected-state(%d)\n", m_leg_id, state);
    return -1;
  }
  pj_ice_strans_cfg cfg;
  if (config)
    cfg = *config;
  else
    pj_ice_strans_cfg_default(&cfg);
  const int family = m_ip_version == 4 ? PJ_ICE_AF_INET : PJ_ICE_AF_INET6;
  cfg.stun.af = cfg.turn.af = family;
  // ICE sockets come from the RTP port range too, on the leg's media address when the
  // call names none.
  const unsigned range = static_cast<unsigned>(rtp_port_max - rtp_port_min + 1);
  for (pj_ice_strans_bound* bound : {&cfg.stun.cfg, &cfg.turn.cfg}) {
    bound->port = static_cast<unsigned>(rtp_port_min);
    bound->port_range = range;
    if (bound->addr.empty()) {
      const SmIPaddr& local = sipconn_local[m_ip_version == 4 ? 0 : 1].rtp;
      // An unset or wildcard address says nothing about the interface to use, so the bound address
      // then stays empty.
      if (local.GetVersion() != 0 && !local.IsAny()) {
        SmIPaddr bare = local;
        // The port is cleared on a copy, which leaves the shared sipconn_local entry unchanged;
        // the port comes from bound->port.
        bare.SetPort(0);
        bound->addr = bare.ToString(false).GetString();
      }
    }
  }
  // Entry 0 holds the settings of component 1, as the array counts from 0 and components from 1.
  if (video) {
    cfg.comp[0].so_rcvbuf_size = 65536;
    cfg.comp[0].so_sndbuf_size = 65536;
  }
  pj_ice_strans_cb callbacks;
  callbacks.on_rx_data = on_rx_data;
  callbacks.on_ice_complete = on_complete;
  pj_ice_strans* transport = nullptr;
  const pj_status_t status =
      pj_ice_strans_create(nullptr, &cfg, static_cast<unsigned>(m_ice_components), this, &callbacks, &transport);
  if (status != PJ_SUCCESS || !transport) {
    ice_log(0, "RTPleg[%ld]:ICE-error(%d)\n", m_leg_id, status);
    return -1;
  }
  m_ice = transport;
  int expected = 0;
  // Moves to 1 only from 0, so a state already set by a completion during the create call is not
  // turned back.
  m_ice_state.compare_exchange_strong(expected, 1);
  g_ice_legs.push_back(this);
  m_in_ice_list = true;
  if (!g_flush_hook_installed) {
    plat_ice_set_flush_hook(rtp_flush_ice_queues, nullptr);
    g_flush_hook_installed = true;
  }
  return 0;
}

// Carries the state forward on success and tells the owner of failures. Without an owner the state
// stays as it is. A successful operation other than gathering or negotiation, such as a
// keep-alive, changes nothing.
void RTPconn::on_ice_complete(int operation, pj_status_t status) {
  char text[128];
  pj_strerror(status, text, sizeof text);
  ice_log(0, "RTPleg[%ld]:on_ice_complete(%s,%d:%s)\n", m_leg_id, operation_name(operation), status, text);
  pj_ice_strans* transport = m_ice.load();
  const int state = transport ? pj_ice_strans_get_state(transport) : 0;
  ice_log(0, "ICEstate:%d(%s)\n", state, pj_ice_strans_state_name(state));
  if (!m_call) {
    ice_log(1, "no SIPconn associated\n");
    return;
  }
  if (status == PJ_SUCCESS) {
    if (operation == PJ_ICE_STRANS_OP_NEGOTIATION) {
      // State 5 still lies above the threshold in IceSend, so packets go on through the queue.
      m_ice_state = 5;
    } else if (operation == PJ_ICE_STRANS_OP_INIT) {
      // The order matters: StartIce raises the 2 to 3, and the session's user fragment and
      // password exist before the owner is told, so AddLocalCandidates can find them if called
      // from the event.
      m_ice_state = 2;
      StartIce();
      m_call->OnCandidateGatheringDone(m_ice_component);
    }
    return;
  }
  // A failure reported while the negotiated session still runs does not end the call.
  if (state == PJ_ICE_STRANS_STATE_RUNNING) return;
  // The call may end (and delete this leg) inside the event.
  if (operation == PJ_ICE_STRANS_OP_INIT)
    m_call->OnCandidateGatheringFailed(m_ice_component);
  else
    m_call->OnIceFailed(m_ice_component);
}

// Makes the ICE session on a gathered transport; the checks begin only in IceSetupRemote, once the
// remote candidates are known.
void RTPconn::StartIce() {
  pj_ice_strans* transport = m_ice.load();
  if (!transport) return;
  int role = PJ_ICE_SESS_ROLE_CONTROLLING;
  const SmSDP* remote = m_call ? m_call->RemoteSDP() : nullptr;
  // The offering side controls, so the leg is controlled when the remote SDP is an offer. An
  // ice-lite peer cannot control, so the leg keeps the controlling role even then, as it does with
  // no remote SDP.
  if (remote && remote->m_is_offer && !remote->GetMediaAttr(SM_MEDIA_SESSION, "ice-lite"))
    role = PJ_ICE_SESS_ROLE_CONTROLLED;
  m_ice_role = role;
  // Credentials kept by StopIce are used again, so the restarted session has the same ones; null
  // lets the library generate new ones.
  const bool saved = !m_saved_ufrag.IsEmpty();
  pj_ice_strans_init_ice(transport, role, saved ? m_saved_ufrag.GetString() : nullptr,
                         saved ? m_saved_pwd.GetString() : nullptr);
  // Below 4, IceSend still sends directly from the leg's own sockets.
  m_ice_state = 3;
}

// Starts the connectivity checks with the remote's credentials and candidates. A held remote, no
// usable candidate or a failed start each end in DestroyIce, after which the leg sends plainly
// over its UDP sockets. A null SDP counts as one without candidates.
void RTPconn::IceSetupRemote(const SmSDP* remote, int media_index) {
  pj_ice_strans* transport = m_ice.load();
  if (!transport) return;
  if (m_remote_held) {
    ice_log(0, "RTPleg[%ld]:remove-ice(SDP:hold)\n", m_leg_id);
    DestroyIce();
    return;
  }
  XKVList* attrs = remote ? remote->GetMediaAttrs(media_index) : nullptr;
  CKSString ufrag, pwd;
  pj_ice_sess_cand candidates[RTP_ICE_MAX_REMOTE];
  int count = 0;
  for (XKVPair* p = attrs ? attrs->first : nullptr; p; p = p->next) {
    // Only text keys with string values can be read by the two calls below.
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || xkvpair_type(p) != XKV_STRING) continue;
    const char* key = xkvpair_key(p);
    const char* value = xkvpair_string(p);
    if (strcmp(key, "ice-ufrag") == 0) {
      // The first non-empty value wins; later duplicates are ignored.
      if (ufrag.IsEmpty()) ufrag = value;
    } else if (strcmp(key, "ice-pwd") == 0) {
      if (pwd.IsEmpty()) pwd = value;
    } else if (strcmp(key, "candidate") == 0 && count < RTP_ICE_MAX_REMOTE) {
      // The count grows only on success, so the next candidate overwrites the slot of a refused
      // one and unusable entries do not use up the limit.
      if (rtp_ice_parse_candidate(&candidates[count], value, m_ice_components == 2)) ++count;
    }
  }
  ice_log(0, "RTPleg[%ld]:ice-setup-remote(mt=%d,count=%d)\n", m_leg_id, media_index, count);
  if (count == 0) {
    ice_log(0, "RTPleg[%ld]:remove-ice(no-candidates)\n", m_leg_id);
    DestroyIce();
    return;
  }
  const pj_status_t status = pj_ice_strans_start_ice(transport, ufrag.GetString(), pwd.GetString(),
                                                     static_cast<unsigned>(count), candidates);
  if (status != PJ_SUCCESS) {
    ice_log(0, "RTPleg[%ld]:ice-failed(rc=%d)\n", m_leg_id, status);
    DestroyIce();
    return;
  }
  // From here IceSend queues, even though negotiation has not finished yet.
  m_ice_state = 4;
}

// Needs a gathered transport for the candidates and a session from StartIce for the credentials;
// what is absent is left out of the SDP.
void RTPconn::AddLocalCandidates(SmSDP* local, int media_index) {
  pj_ice_strans* transport = m_ice.load();
  if (!transport || !local) return;
  std::string ufrag, pwd;
  if (pj_ice_strans_get_ufrag_pwd(transport, &ufrag, &pwd, nullptr, nullptr) == PJ_SUCCESS && !ufrag.empty()) {
    local->SetMediaAttr(media_index, "ice-ufrag", ufrag.c_str());
    local->SetMediaAttr(media_index, "ice-pwd", pwd.c_str());
  }
  // With one component RTCP has no candidates of its own, so the remote must be told that both
  // share a port.
  if (m_ice_components == 1) local->SetMediaAttr(media_index, "rtcp-mux", nullptr);
  for (int component = 1; component <= m_ice_components; ++component) {
    pj_ice_sess_cand candidates[PJ_ICE_MAX_LOCAL_CAND];
    // Goes in as the array's capacity and comes back as the number filled in.
    unsigned count = PJ_ICE_MAX_LOCAL_CAND;
    if (pj_ice_strans_enum_cands(transport, static_cast<unsigned>(component), &count, candidates) != PJ_SUCCESS)
      count = 0;
    int written = 0;
    for (unsigned i = 0; i < count; ++i) {
      const CKSString text = rtp_ice_write_candidate(candidates[i]);
      if (text.IsEmpty()) continue;
      local->SetMediaAttr(media_index, "candidate", text.GetString());
      ++written;
    }
    ice_log(0, "RTPleg[%ld]:add-local-candidates(%s:%d),count=%d\n", m_leg_id, media_index == 1 ? "video" : "audio",
            component, written);
  }
}

// Takes out every attribute name that AddLocalCandidates can set.
void RTPconn::RemoveIceAttributes(SmSDP* local, int media_index) {
  if (!local) return;
  for (const char* name : {"ice-ufrag", "ice-pwd", "rtcp-mux", "candidate"}) local->RemoveMediaAttr(media_index, name);
}

// May run on an engine thread, so it leaves the transport alone and only queues a copy of the
// bytes; the caller's buffer is free again on return. True then means queued, and a later send
// failure shows only in m_last_result.
bool RTPconn::IceSend(int socket, const void* data, int length, const SmIPaddr& address) {
  if (!m_ice.load() || m_ice_state.load() < 4) return SendTo(socket, data, length, address);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  QueuedPacket packet{socket, std::vector<uint8_t>(bytes, bytes + length), address};
  std::lock_guard<std::mutex> lock(g_ice_queue_lock);
  m_ice_queue.push_back(std::move(packet));
  return true;
}

// The lock is not recursive and is held across the sends, so nothing reached from IceSendTo may
// call IceSend, IceQueued or DestroyIce. Each packet leaves the queue before it is sent, so a
// failed one is dropped and not tried again.
void RTPconn::FlushIceQueue() {
  std::lock_guard<std::mutex> lock(g_ice_queue_lock);
  while (!m_ice_queue.empty()) {
    QueuedPacket packet = std::move(m_ice_queue.front());
    m_ice_queue.pop_front();
    IceSendTo(packet.socket, packet.bytes.data(), static_cast<int>(packet.bytes.size()), packet.address);
  }
}

pj_status_t RTPconn::IceSendTo(int socket, const void* data, int length, const SmIPaddr& address) {
  pj_ice_strans* transport = m_ice.load();
  if (!transport) return PJ_ICE_EINVAL;
  // The socket serves only to tell RTCP from RTP when there are two components; with one, both go
  // out on component 1.
  const unsigned component = (m_ice_components == 2 && socket == m_rtcp_socket) ? 2 : 1;
  const pj_status_t status = pj_ice_strans_sendto(transport, component, data, static_cast<size_t>(length),
                                                  address.SocketAddress(), address.GetSize());
  m_last_result = status;
  return status;
}

// Makes an ICE packet look like one read from the leg's own sockets. The node holds the packet and
// the sender's address, and RecvRTP or RecvRTCP takes it over, so it must not be touched after
// that call.
void RTPconn::OnIceData(const sockaddr* source, int source_length, const void* data, int length,
                        unsigned component) {
  if (!data || length < 0) return;
  conn_queue_node* node = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  SBpacket::Assign(node, static_cast<const uint8_t*>(data), length);
  if (source && source_length > 0) {
    // The copy is cut to the node's peer field, so a long source address cannot overrun it.
    const int copy = std::min(source_length, static_cast<int>(sizeof node->peer));
    memcpy(node->peer, source, static_cast<size_t>(copy));
    node->peer_length = copy;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // On a shared component the second byte decides: RTCP packet types are 200 to 204, while RTP has
  // the marker bit and payload type there. Payload type 96 with the marker gives 224 and counts as
  // RTP; a sender report has 200. SRTP and SRTCP leave this byte in clear, so the test works
  // before unprotecting.
  const bool rtcp = component == 2 || (m_ice_components == 1 && length >= 2 && bytes[1] >= 200 && bytes[1] <= 204);
  node->socket = rtcp ? m_rtcp_socket : m_rtp_socket;
  if (rtcp)
    RecvRTCP(node);
  else
    RecvRTP(node);
}

// Ends the session but keeps the transport, its candidates and the leg's place in the flush list,
// ready for another setup_pjnath.
pj_status_t RTPconn::StopIce() {
  pj_ice_strans* transport = m_ice.load();
  if (!transport) return PJ_ICE_EINVAL;
  // Above 2 a session has been made. Its credentials must be read before the stop, which discards
  // the session, so that StartIce can reuse them.
  if (m_ice_state.load() > 2) {
    std::string ufrag, pwd;
    if (pj_ice_strans_get_ufrag_pwd(transport, &ufrag, &pwd, nullptr, nullptr) == PJ_SUCCESS) {
      m_saved_ufrag = ufrag.c_str();
      m_saved_pwd = pwd.c_str();
    }
  }
  const pj_status_t status = pj_ice_strans_stop_ice(transport);
  // Back to gathered: packets go directly again, and setup_pjnath takes its restart branch.
  m_ice_state = 2;
  return status;
}

// The flag lets this be called for a leg that is not listed. Erasing keeps the other legs in
// order, oldest first.
void RTPconn::UnlinkIceLeg() {
  if (!m_in_ice_list) return;
  g_ice_legs.erase(std::remove(g_ice_legs.begin(), g_ice_legs.end(), this), g_ice_legs.end());
  m_in_ice_list = false;
}

// Can be called without a transport; it then only logs the pool's use.
void RTPconn::DestroyIce() {
  pj_pool_t* pool = plat_ice_pool();
  ice_log(0, "SIPconn:pjnath_pool:cap=%d,used=%d\n", static_cast<int>(pj_pool_get_capacity(pool)),
          static_cast<int>(pj_pool_get_used_size(pool)));
  pj_ice_strans* transport = m_ice.load();
  if (!transport) return;
  // Senders see no transport from here on and send directly.
  m_ice = nullptr;
  // State 0 lets setup_pjnath create a new transport later.
  m_ice_state = 0;
  // The member was cleared first, so a callback during the destruction finds no transport through
  // m_ice.
  pj_ice_strans_destroy(transport);
  UnlinkIceLeg();
  std::lock_guard<std::mutex> lock(g_ice_queue_lock);
  // The waiting packets were meant for the destroyed transport, so they are discarded and not sent
  // directly.
  m_ice_queue.clear();
}
