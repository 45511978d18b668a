/*
 * Carries one call's media negotiation from session descriptions to running legs. our_offer_SDP
 * builds the local offer, while on_SDP_offer takes in a remote description and, through
 * handle_remote_SDP, turns it into an answer and sets up or closes the audio and video legs. Both
 * paths pass through setup_ICE_agent, whose result 0 means wait: the gathering callbacks later
 * finish the description and send the queued INVITE response. Legs start only once the dialog is
 * ACKed, at once or in on_dialog_ACKed. The stored local and remote descriptions belong to this
 * object and are replaced as negotiation proceeds, so pointers into them are short-lived.
 */
#include "SIPconnector.h"

#include <string.h>

#include <memory>

#include "SM_PhoneDialog.h"
#include "SmDNS.h"
#include "SmSDP.h"
#include "sipconn_glue.h"
#include "sm_log.h"
#include "media/SMcodecBase.h"
#include "media/sm_codec.h"
#include "platform/ice/plat_ice.h"

namespace {

const char* kind_name(int kind) { return kind == 1 ? "video" : "audio"; }

// 3478 unless the setting is a usable port.
int server_port(int value) { return value <= 0 || value > 65535 ? 3478 : value; }

// Every entry of one kind in a description.
template <typename F>
void for_each_entry(SmSDP* sdp, int kind, F f) {
  for (int i = 0; i < sdp->m_codec_count; ++i)
    if (sdp->m_codecs[i].kind == kind) f(sdp->m_codecs[i]);
}

bool has_codecs(const SmSDP* sdp) { return sdp && sdp->m_codec_count > 0; }

}  // namespace

SIPconnector::SIPconnector(int call_id, uint32_t media_mask, XKVList* codecs)
    : m_call_id(call_id), m_media_mask(media_mask), m_codecs(codecs) {}

// Frees both descriptions and the legs; the codec list stays with its owner. A virtual call from
// this destructor reaches this class's DeleteLeg, so a derived class with its own version must get
// rid of its legs in its own destructor.
SIPconnector::~SIPconnector() {
  delete m_local_sdp;
  delete m_remote_sdp;
  if (m_audio_leg) DeleteLeg(m_audio_leg);
  if (m_video_leg) DeleteLeg(m_video_leg);
}

CKSString SIPconnector::TextOption(const char*) { return CKSString(); }
int SIPconnector::IntOption(const char*, int fallback) { return fallback; }
int SIPconnector::SdpOptionWord() { return 0; }

// Without a dialog nothing is sent. The second argument is true for codes below 300, so a queued
// 200 passes true and the 488 of a failed gathering passes false.
void SIPconnector::do_send_ICE_queued_resp(int code) {
  if (m_dialog) m_dialog->RespondToINVITE(code, code < 300);
}

void SIPconnector::HandSDPToDialog(SmSDP* sdp) {
  if (m_dialog) m_dialog->SetLocalSDP(sdp);
}

SMcodecBase* SIPconnector::MakeCodec(int codec_id) { return new SMcodecBase(codec_id); }

// Callers count only 200 as started, so an override has to return exactly that on success.
int SIPconnector::StartLeg(int, KSeptMediaLeg* leg) { return leg->Start(); }

bool SIPconnector::HasIce(const SmSDP* sdp, int kind) {
  return sdp && (sdp->GetMediaAttr(kind, "ice-ufrag") || sdp->HasCandidates(kind));
}

// ---- offer and answer ---------------------------------------------------------------

SmSDP* SIPconnector::our_offer_SDP(int& code, bool reuse) {
  // Returns the stored description, which stays owned here, or null with the reason in code. The
  // legs are made first because setup_ICE_agent looks only at existing legs, and ICE comes before
  // the offer because AddLegAttrs writes the legs' candidates into it.
  sm_log("SIPconn:our_offer_SDP(%s),ICE=%d%s\n", reuse ? "existing" : "false", m_ice_enabled,
         m_ice_active ? "/active" : "");
  // Candidates still being gathered: the description is not ready for anyone yet.
  if (m_gathering) {
    code = check_ICE(false);
    return nullptr;
  }
  // Remembers that a description with codecs existed before. It is consulted below, where a failed
  // video leg is tolerated in that case but gives 486 on a first offer.
  bool had_usable = false;
  if (m_local_sdp) {
    if (has_codecs(m_local_sdp)) {
      had_usable = true;
      // Reuse applies only to a description that has codecs; an empty one is dropped and built
      // anew. OnCandidateGatheringDone relies on this to keep an answer that handle_remote_SDP has
      // already stored.
      if (reuse) {
        code = 200;
        return m_local_sdp;
      }
    }
    delete m_local_sdp;
    m_local_sdp = nullptr;
  }
  if ((m_media_mask & SM_AUDIO_CODEC_MASK) && !m_audio_leg) {
    m_audio_leg = CreateLeg(0);
    if (!m_audio_leg) {
      code = 486;
      return nullptr;
    }
  }
  if ((m_media_mask & SM_VIDEO_CODEC_MASK) && !m_video_leg) {
    m_video_leg = CreateLeg(1);
    if (!m_video_leg && !had_usable) {
      code = 486;
      return nullptr;
    }
  }
  // Anything but 200 stops here with no local description stored: 0 means gathering has begun and
  // OnCandidateGatheringDone will build the offer, other values are error codes.
  const int ice = check_ICE(false);
  if (ice != 200) {
    code = ice;
    return nullptr;
  }
  m_local_sdp = MakeOfferFor(m_audio_leg ? m_audio_leg->LocalRtpPort() : -1,
                             m_video_leg ? m_video_leg->LocalRtpPort() : -1);
  if (!m_local_sdp) {
    code = 404;
    return nullptr;
  }
  code = 200;
  return m_local_sdp;
}

SmSDP* SIPconnector::MakeOfferFor(int audio_port, int video_port) {
  return MakeOffer(audio_port, m_offer_options, video_port, m_media_mask);
}

SmSDP* SIPconnector::MakeOffer(int audio_port, int options, int video_port, uint32_t mask) {
  SmSDP* sdp = SmSDP::InitialOfferSDP(audio_port, video_port, mask, 0, m_codecs, MediaOpText(),
                                      SdpOptionWord() | 0x800 | options);
  if (sdp) AddLegAttrs(sdp);
  return sdp;
}

SmSDP* SIPconnector::MakeReOffer(const SmSDP* base, uint32_t mask, int options) {
  SmSDP* sdp = SmSDP::OfferSDP(mask, 0, m_codecs, base, m_audio_leg ? m_audio_leg->LocalRtpPort() : 0,
                               m_video_leg ? m_video_leg->LocalRtpPort() : 0, SdpOptionWord() | 0x800 | options);
  if (sdp) AddLegAttrs(sdp);
  return sdp;
}

// Runs on every offer built here. Ports and candidates are written only once ICE is active; the
// DTLS set-up is tried either way.
void SIPconnector::AddLegAttrs(SmSDP* sdp) {
  if (m_ice_active) {
    if (m_audio_leg) SetMediaDirection(sdp, 0, m_audio_leg, SC_DIR_NONE);
    if (m_video_leg) SetMediaDirection(sdp, 1, m_video_leg, SC_DIR_NONE);
  }
  if (m_audio_leg) ApplyDTLS(sdp, 0, m_audio_leg);
  if (m_video_leg) ApplyDTLS(sdp, 1, m_video_leg);
}

SmSDP* SIPconnector::MakeAnswerFor(const SmSDP* remote, const SmSDP* local) {
  return MakeAnswer(remote, m_offer_options, local, m_media_mask);
}

SmSDP* SIPconnector::MakeAnswer(const SmSDP* remote, int options, const SmSDP* local, uint32_t mask) {
  return SmSDP::AnswerSDP(remote, local, mask, 0, m_codecs, MediaOpText(), SdpOptionWord() | 0x800 | options);
}

// Rewrites the sections of one kind from the leg's present state and does nothing if the
// description has no such section. Direction 0 (inactive) removes the ICE attributes without
// writing them again, and so does a negative direction. A negative direction also clears the
// session address and leaves the entries' directions as they were.
void SIPconnector::SetMediaDirection(SmSDP* sdp, int kind, KSeptMediaLeg* leg, int direction) {
  if (!sdp || !leg || !sdp->FindMedia(kind, 0xFFFFFFFFu)) return;
  const int port = leg->LocalRtpPort();
  for_each_entry(sdp, kind, [port](SmSDPcodec& c) { c.port = port; });
  // State 3 and up is what setup_ICE_agent logs as ok. The old attributes go first, so that
  // repeated calls on the same description do not pile up candidates.
  if (m_ice_active && leg->IceState() >= 3) {
    leg->RemoveIceAttributes(sdp);
    // sendrecv writes the candidates again too: a retrieve after a remote hold must offer
    // an active section, not the inactive one the hold values leave.
    if (direction == SC_DIR_RECVONLY || direction == SC_DIR_SENDONLY || direction == SC_DIR_NONE ||
        direction == SC_DIR_SENDRECV)
      leg->AddLocalCandidates(sdp);
  }
  // The stored text no longer matches the edited entries, so it is emptied after the change; the
  // other methods that edit a description do the same.
  sdp->m_raw = CKSString();
  if (direction < 0) {
    sdp->m_address.Clear();
    return;
  }
  for_each_entry(sdp, kind, [direction](SmSDPcodec& c) { c.direction = direction; });
}

void SIPconnector::ApplyDTLS(SmSDP* sdp, int kind, KSeptMediaLeg* leg) {
  // The range check protects the index into m_crypto, which is used with kind 0 and 1 only.
  if (!sdp || !leg || kind < 0 || kind > 1) return;
  const SmCryptoDescr& d = sdp->m_crypto[kind];
  if (d.m_tag > 0 && (d.m_flags & 2)) leg->SetupDTLS(&d);
}

// ---- hold ---------------------------------------------------------------------------

int SIPconnector::HoldMethodFromText(const char* text) {
  // The match is exact and case-sensitive: "Inactive" or an unknown word gives 0, which
  // SetHoldDirection treats as sendonly.
  if (!text) return 0;
  if (strcmp(text, "inactive") == 0) return 1;
  if (strcmp(text, "rfc2543") == 0) return 2;
  return 0;
}

// Judges by the audio section, and by the video section only if there is no audio. The address is
// tested before the direction, so an unspecified address gives 2 even with sendrecv. With a usable
// address and sendonly, method 0 gives 1, while methods 1 and 2 give 0.
int SIPconnector::IsHoldSDP(const SmSDP* sdp, int hold_method) {
  if (!sdp) return -1;
  const SmSDPcodec* section = sdp->FindMedia(0, 0xFFFFFFFFu);
  if (!section) section = sdp->FindMedia(1, 0xFFFFFFFFu);
  if (!section) return -1;
  // A section without an address of its own takes the session-level one.
  const SmIPaddr& address = section->address.IsUnset() ? sdp->m_address : section->address;
  if (address.IsUnset() || address.IsAny()) return 2;
  if (section->direction == SC_DIR_SENDONLY) return hold_method == 1 || hold_method == 2 ? 0 : 1;
  if (section->direction == SC_DIR_INACTIVE) return 1;
  return 0;
}

void SIPconnector::SetHoldDirection(SmSDP* sdp, int hold_method) {
  if (!sdp) return;
  // Method 1 gives 0, method 2 gives -1 and anything else gives 1024. The value -1 is no real
  // direction but selects the cleared-address form, so it must not be stored in an entry.
  const int direction = hold_method == 1 ? SC_DIR_INACTIVE : hold_method == 2 ? -1 : SC_DIR_SENDONLY;
  KSeptMediaLeg* legs[2] = {m_audio_leg, m_video_leg};
  for (int kind = 0; kind < 2; ++kind) {
    // With a leg, its port and ICE attributes are refreshed as well; without one, only the
    // direction or the session address changes.
    if (legs[kind]) {
      SetMediaDirection(sdp, kind, legs[kind], direction);
    } else if (direction >= 0) {
      for_each_entry(sdp, kind, [direction](SmSDPcodec& c) { c.direction = direction; });
    } else {
      sdp->m_address.Clear();
    }
  }
  sdp->m_raw = CKSString();
}

void SIPconnector::SetActiveDirection(SmSDP* sdp) {
  if (!sdp) return;
  // Undoes the cleared address of an rfc2543 hold. The first local address is used unless its rtp
  // part is unset, in which case the second one is. A usable address is left alone.
  if (sdp->m_address.IsUnset() || sdp->m_address.IsAny()) sdp->m_address = sipconn_local[sipconn_local[0].rtp.IsUnset() ? 1 : 0].rtp;
  KSeptMediaLeg* legs[2] = {m_audio_leg, m_video_leg};
  for (int kind = 0; kind < 2; ++kind) {
    if (legs[kind])
      SetMediaDirection(sdp, kind, legs[kind], SC_DIR_SENDRECV);
    else
      for_each_entry(sdp, kind, [](SmSDPcodec& c) { c.direction = SC_DIR_SENDRECV; });
  }
  sdp->m_raw = CKSString();
}

// ---- remote descriptions -----------------------------------------------------------

int SIPconnector::on_SDP_offer(SmSDP* sdp) {
  // Owns sdp from here on: every path either stores it or deletes it, so the caller must not touch
  // it afterwards. No description at all counts as success.
  if (!sdp) return 200;
  sm_log("SIPconn[%d]:on_SDP_offer%s\n", m_call_id, sdp->m_is_offer ? "" : "(answer)");
  if (m_remote_sdp) {
    enum { NEWER, SAME, OLDER } age = NEWER;
    if (sdp->m_session_id == m_remote_sdp->m_session_id) {
      // Equal versions are the same only if the contents match too; a changed description under an
      // unchanged version is handled as newer. With version 5 stored, an answer with version 4 is
      // dropped below, but an offer with version 4 is still processed.
      if (sdp->m_session_version == m_remote_sdp->m_session_version && sdp->Equals(*m_remote_sdp))
        age = SAME;
      else if (sdp->m_session_version < m_remote_sdp->m_session_version)
        age = OLDER;
    }
    if (age == SAME) {
      sm_log("Same as previous SDP (ver %ld)\n", static_cast<long>(sdp->m_session_version));
      delete sdp;
      return 200;
    }
    if (age == OLDER && !sdp->m_is_offer) {
      sm_log("ignoring old answer SDP (got ver=%ld already)\n",
             static_cast<long>(m_remote_sdp->m_session_version));
      delete sdp;
      return 200;
    }
    // Must come before the stored description is deleted, since RestartICE compares the new one
    // with it.
    if (m_ice_active) {
      RestartICE(sdp, 0, m_audio_leg);
      RestartICE(sdp, 1, m_video_leg);
    }
    delete m_remote_sdp;
  }
  m_remote_sdp = sdp;
  return handle_remote_SDP();
}

// Takes ownership like on_SDP_offer but discards the description, so early media sets up no leg
// here.
int SIPconnector::OnEarlySDP(SmSDP* sdp) {
  delete sdp;
  return 200;
}

void SIPconnector::RestartICE(const SmSDP* sdp, int kind, KSeptMediaLeg* leg) {
  // Only a leg that has reached state 3 and is not held can need a restart. If address, port and
  // ice-ufrag are all unchanged, nothing happens; a move from port 40000 to 40002 restarts it even
  // with the same ufrag.
  if (!leg || leg->IceState() < 3 || leg->IsHeld()) return;
  const SmSDPcodec* section = sdp->FindMedia(kind, 0xFFFFFFFFu);
  if (!section || section->port == 0) return;
  const char* reason = "new-loc-in-SDP";
  const SmSDPcodec* before_section = m_remote_sdp ? m_remote_sdp->FindMedia(kind, 0xFFFFFFFFu) : nullptr;
  if (before_section && before_section->port == section->port && before_section->address.Equals(section->address)) {
    const char* now = sdp->GetMediaAttr(kind, "ice-ufrag");
    const char* before = m_remote_sdp->GetMediaAttr(kind, "ice-ufrag");
    // A missing ufrag compares as empty text, so two descriptions without one count as equal,
    // while gaining or losing one restarts ICE.
    if (strcmp(now ? now : "", before ? before : "") == 0) return;
    reason = "new-ice-ufrag";
  }
  sm_log("SIPconn[%d]:restart-ICE(%s,%s)\n", m_call_id, kind_name(kind), reason);
  leg->StopIce();
}

// Answers the stored remote description and applies the result to the legs. It returns 200 when
// done, 0 when the answer has to wait for ICE gathering, or an error code. An audio error ends the
// negotiation, whereas a video error only disables video.
int SIPconnector::handle_remote_SDP() {
  SmSDP* answer = MakeAnswerFor(m_remote_sdp, m_local_sdp);
  if (!answer) return 404;
  if (!has_codecs(answer) && !has_codecs(m_remote_sdp) && m_remote_sdp->m_mline_count > 0) {
    // Every section refused (port 0): the legs close, nothing to negotiate.
    delete answer;
    CloseLeg(0, m_audio_leg);
    CloseLeg(1, m_video_leg);
    return 200;
  }
  // The remote side did offer something, but no codec is shared. The previous local description
  // and the legs are left as they were.
  if (!has_codecs(answer)) {
    SetReasonText("No matching codecs found");
    delete answer;
    return 488;
  }
  // The answer was derived from the old local description, so that one can go only now. The new
  // one has to be in place before SIPsetupLeg, which writes ports into m_local_sdp and reads its
  // crypto entries.
  delete m_local_sdp;
  m_local_sdp = answer;
  const SmSDPcodec* local_audio = answer->FindMedia(0, 0xFFFFFFFFu);
  const SmSDPcodec* remote_audio =
      local_audio ? m_remote_sdp->FindCodec(local_audio->codec_id) : m_remote_sdp->FindMedia(0, 0xFFFFFFFFu);
  const int audio = SIPsetupLeg(0, m_audio_leg, local_audio, remote_audio);
  if (audio >= 400) return audio;
  // A call without an audio section gets here too, because SIPsetupLeg returns 200 for a missing
  // section; this is how a video-only call is set up.
  if (audio == 200) {
    const SmSDPcodec* local_video = answer->FindMedia(1, 0xFFFFFFFFu);
    const SmSDPcodec* remote_video =
        local_video ? m_remote_sdp->FindCodec(local_video->codec_id) : m_remote_sdp->FindMedia(1, 0xFFFFFFFFu);
    if (SIPsetupLeg(1, m_video_leg, local_video, remote_video) > 399) {
      // Port 0 marks the video section as refused in the answer, and the call goes on with audio.
      for_each_entry(answer, 1, [](SmSDPcodec& c) { c.port = 0; });
      answer->m_raw = CKSString();
      CloseLeg(1, m_video_leg);
      sm_log("Video stream disabled\n");
    }
  }
  // ICE is skipped if it is switched off, or if it is not yet active and the remote side shows no
  // sign of it. Once active it stays in the path even when a later description has no ICE
  // attributes.
  if (m_ice_enabled <= 0 || (!m_ice_active && !HasIce(m_remote_sdp, 0) && !HasIce(m_remote_sdp, 1))) return audio;
  sm_log("SIPconn[%d]:handle_remote_SDP(ACKed=%s)\n", m_call_id, m_acked ? "true" : "false");
  const int ice = setup_ICE_agent();
  if (ice != 200) return ice;
  // After the ACK, on_dialog_ACKed no longer starts the agent, so a renegotiation must do it here.
  if (m_acked) start_ICE_agent();
  if (m_audio_leg) SetMediaDirection(m_local_sdp, 0, m_audio_leg, SC_DIR_NONE);
  if (m_video_leg) SetMediaDirection(m_local_sdp, 1, m_video_leg, SC_DIR_NONE);
  return 200;
}

// Brings one leg in line with a negotiated section pair. leg is a reference to the member itself,
// so creating or closing the leg updates m_audio_leg or m_video_leg. A missing section or remote
// port 0 closes the leg and still counts as success.
int SIPconnector::SIPsetupLeg(int kind, KSeptMediaLeg*& leg, const SmSDPcodec* local, const SmSDPcodec* remote) {
  if (!local || !remote || remote->port == 0) {
    if (leg) CloseLeg(kind, leg);
    return 200;
  }
  sm_log("SIPsetupLeg(%s)\n", kind_name(kind));
  // Has to be read before SetCodec below, as it tells a renegotiated leg from a new one. A
  // renegotiated leg skips LegPrepared and is not started from here.
  const bool again = leg && leg->IsCodecSet();
  if (!leg) {
    leg = CreateLeg(kind);
    if (!leg) return 486;
  }
  // Ours until the leg takes it: a section the leg refuses must not leave it behind.
  std::unique_ptr<SMcodecBase> codec(MakeCodec(local->codec_id));
  if (!codec) return 488;
  codec->Configure(local->payload_type, remote->payload_type, remote->fmtp);
  if (UsePtime() && remote->ptime > 0) codec->SetPtime(remote->ptime);
  // The directions are bit values: recvonly 512 and sendonly 1024 add up to sendrecv 1536. For a
  // "record" remote the 1024 bit is removed below, so 1536 becomes 512.
  int direction = remote->direction == SC_DIR_NONE ? m_default_direction : remote->direction;
  if (LegOptionHook() == 2) direction |= 0x800;
  if (m_remote_sdp && m_remote_sdp->m_x_media_op == "record") direction &= ~SC_DIR_SENDONLY;
  if (local->port > 0) {
    leg->SetLocalRtpPort(local->port);
  } else if (m_local_sdp) {
    // A fresh answer names no port yet: the leg's own goes into its section.
    const int port = leg->LocalRtpPort();
    for_each_entry(m_local_sdp, kind, [port](SmSDPcodec& c) { c.port = port; });
    m_local_sdp->m_raw = CKSString();
  }
  const SmIPaddr& address = remote->address.IsUnset() ? m_remote_sdp->m_address : remote->address;
  // The operands run left to right, so the codec is released to the leg only after Configure has
  // succeeded; if Configure fails, the unique_ptr still frees it.
  if (leg->Configure(address, remote->port, remote->port + 1, direction | m_extra_direction, local->payload_type,
                     remote->payload_type) < 0 ||
      leg->SetCodec(codec.release()) < 0)
    return 488;
  const SmCryptoDescr& mine = m_local_sdp->m_crypto[kind];
  if (mine.m_tag > 0) {
    ApplyDTLS(m_local_sdp, kind, leg);
    const SmCryptoDescr& theirs = m_remote_sdp->m_crypto[kind];
    // SRTP is set up only when bit 1 is set in the flags of both sides; ApplyDTLS tests bit 2 of
    // our own entry instead. A failed SRTP set-up gives 500.
    if ((mine.m_flags & 1) && (theirs.m_flags & 1) && leg->SetupSRTP(&mine, &theirs) < 0) return 500;
  }
  // Telephone events, comfort noise, redundancy: the entries both sides list in step.
  for (const SmSDPcodec *l = local->supplement, *r = remote->supplement; l && r && l->codec_id == r->codec_id;
       l = l->supplement, r = r->supplement) {
    // The loop ends at the first pair that differs: if we list A, B and the remote side lists A,
    // C, only A is added. An entry for which MakeCodec returns null is skipped.
    if (SMcodecBase* extra = MakeCodec(l->codec_id)) {
      extra->Configure(l->payload_type, r->payload_type, r->fmtp);
      leg->AddSupplementaryCodec(extra);
    }
  }
  // Telephone events are no entry of their own in an audio section but the payload type
  // of its codec entries: the leg learns both directions' types from a codec of its own.
  if (kind == 0 && local->nte_payload_type > 0 && remote->nte_payload_type > 0) {
    if (SMcodecBase* events = MakeCodec(SM_CODEC_NTE)) {
      events->Configure(local->nte_payload_type, remote->nte_payload_type, nullptr);
      leg->AddSupplementaryCodec(events);
    }
  }
  leg->Refresh();
  if (again) return LegSetUp(kind, leg);
  int result = LegPrepared(kind, leg);
  if (result == 200) result = LegSetUp(kind, leg);
  // Before the ACK the leg is only prepared and on_dialog_ACKed starts it. The started flag
  // prevents a second start there.
  if (result == 200 && m_acked) {
    result = StartLeg(kind, leg);
    (kind == 0 ? m_audio_started : m_video_started) = result == 200;
  }
  return result;
}

void SIPconnector::CloseLeg(int kind, KSeptMediaLeg*& leg) {
  if (!leg) return;
  DeleteLeg(leg);
  leg = nullptr;
  (kind == 0 ? m_audio_started : m_video_started) = 0;
  // A closed leg must not keep the others waiting. With mask 2, closing video leaves 0 and the
  // gathering is completed here with component 0, which stands for no particular component.
  if (m_ice_active && m_gathering) {
    m_gathering &= ~(1 << kind);
    if (m_gathering == 0) OnCandidateGatheringDone(0);
  }
}

// Starts what the negotiation had to leave waiting. Legs already started are skipped, so a further
// ACK does not start them twice. A failed audio start returns before m_acked is set, so a later
// ACK tries again; a failed video start does not fail the call.
int SIPconnector::on_dialog_ACKed() {
  sm_log("SIPconn::on_dialog_ACKed(%s)\n", m_ice_active ? "+ice" : "");
  if (m_ice_active && !m_acked) start_ICE_agent();
  if (m_audio_leg && m_audio_leg->IsCodecSet() && !m_audio_started) {
    const int result = StartLeg(0, m_audio_leg);
    if (result != 200) return result;
    m_audio_started = 1;
  }
  if (m_video_leg && m_video_leg->IsCodecSet() && !m_video_started)
    m_video_started = StartLeg(1, m_video_leg) == 200;
  m_acked = 1;
  return 200;
}

// ---- ICE ------------------------------------------------------------------------------

int SIPconnector::check_ICE(bool release_remote) {
  if (m_ice_enabled <= 0) return 200;
  // Dropping the remote description makes setup_ICE_agent act as for a first offer, where each leg
  // without candidates gathers them whatever the remote side said before.
  if (release_remote) {
    delete m_remote_sdp;
    m_remote_sdp = nullptr;
  }
  if (m_gathering) {
    sm_log("SIPconn[%d]:check_ICE(gathering=%d)\n", m_call_id, m_gathering);
    return 0;
  }
  return setup_ICE_agent();
}

// Decides for each leg whether it needs candidates, resolves the servers and starts gathering. It
// returns 200 if there is nothing to wait for, 0 while a leg is still gathering, 502 if a server
// name does not resolve and 503 if gathering failed at once.
int SIPconnector::setup_ICE_agent() {
  // With no remote description we are the offering side and propose ICE; otherwise the remote side
  // must have shown it in at least one section.
  const bool remote_wants = !m_remote_sdp || HasIce(m_remote_sdp, 0) || HasIce(m_remote_sdp, 1);
  CKSString words;
  bool need[2] = {false, false};
  KSeptMediaLeg* legs[2] = {m_audio_leg, m_video_leg};
  for (int kind = 0; kind < 2; ++kind) {
    KSeptMediaLeg* leg = legs[kind];
    if (!leg) continue;
    words += ",";
    words += kind_name(kind);
    if (leg->IceState() >= 3) {
      words += ":ok";
    } else if (m_remote_sdp && leg->IsHeld()) {
      words += ":held";
    } else if (remote_wants) {
      words += ":TBD";
      need[kind] = true;
    } else {
      words += ":no";
    }
  }
  sm_log("SIPconn[%d]:setup_ICE_agent(ice=%d%s%s)\n", m_call_id, m_ice_enabled,
         m_ice_active ? ",active" : "", words.GetString());
  pj_ice_strans_cfg config;
  pj_ice_strans_cfg_default(&config);
  const CKSString stun_host = TextOption("stun-host");
  m_stun_port = server_port(IntOption("stun-port", 0));
  if (!stun_host.IsEmpty()) {
    int port = m_stun_port;
    if (!SmDNS::Resolve(&m_stun_server, stun_host.GetString(), &port, true, nullptr) || m_stun_server.IsEmpty())
      return 502;
    config.stun.server = m_stun_server.GetString();
    config.stun.port = static_cast<unsigned>(m_stun_port);
    if (!m_ice_active) sm_log("STUN-server=%s:%d\n", m_stun_server.GetString(), m_stun_port);
  }
  const CKSString turn_host = TextOption("turn-host");
  m_turn_port = server_port(IntOption("turn-port", 0));
  const bool tcp = IntOption("turn-relay-type", 0) == 1;
  if (!turn_host.IsEmpty()) {
    int port = m_turn_port;
    if (!SmDNS::Resolve(&m_turn_server, turn_host.GetString(), &port, true, nullptr) || m_turn_server.IsEmpty())
      return 502;
    const CKSString user = TextOption("turn-user");
    config.turn.server = m_turn_server.GetString();
    config.turn.port = static_cast<unsigned>(m_turn_port);
    config.turn.conn_type = tcp ? PJ_TURN_TP_TCP : PJ_TURN_TP_UDP;
    config.turn.username = user.GetString();
    config.turn.password = TextOption("turn-pswd").GetString();
    // The password stays out of the log.
    if (!m_ice_active)
      sm_log("TURN-server=%s:%d(%s),user:%s\n", m_turn_server.GetString(), m_turn_port,
             tcp ? "tcp" : "udp", user.GetString());
  }
  // Set before the local description is published, because SetMediaDirection writes candidates
  // only while ICE is active.
  m_ice_active = 1;
  if (need[0] || need[1]) {
    m_gathering_failed = 0;
    // Bit 1 is audio, bit 2 is video and 4 is a guard that keeps the mask above zero while the
    // loop runs, so that a callback from inside SetupIce cannot complete the gathering early. If
    // both legs need it the mask starts at 7; when video returns non-zero it drops to 5, and
    // removing the guard leaves 1, so only audio is awaited.
    m_gathering = (need[0] ? 1 : 0) + (need[1] ? 2 : 0) + 4;
    for (int kind = 0; kind < 2; ++kind) {
      if (!need[kind]) continue;
      // A leg that answers at once (gathered already, or failed) has reported or needs no wait.
      const int r = legs[kind]->SetupIce(config, this);
      if (r != 0) m_gathering &= ~(1 << kind);
      if (r < 0) m_gathering_failed |= 1 << kind;
    }
    m_gathering &= ~4;
    if (m_gathering) return 0;
    // Reached only when no leg is pending. If one still is, the failure stays recorded and
    // OnCandidateGatheringDone turns the outcome into a failure later.
    if (m_gathering_failed) return 503;
    PublishLocalSDP();
  }
  return 200;
}

void SIPconnector::start_ICE_agent() {
  sm_log("SIPconn[%d]:start_ICE_agent\n", m_call_id);
  if (m_audio_leg) m_audio_leg->IceSetupRemote(m_remote_sdp);
  if (m_video_leg) m_video_leg->IceSetupRemote(m_remote_sdp);
}

// The remote description is dropped even if ICE was never active, so the next one passed to
// on_SDP_offer has nothing to be compared with and is processed in full.
void SIPconnector::StopICE() {
  delete m_remote_sdp;
  m_remote_sdp = nullptr;
  if (!m_ice_active) return;
  if (m_audio_leg) m_audio_leg->DestroyIce();
  if (m_video_leg) m_video_leg->DestroyIce();
  m_ice_active = 0;
}

// Refreshes the stored description with the legs' ports and candidates, then gives it to the
// dialog for its next answer.
void SIPconnector::PublishLocalSDP() {
  if (!m_local_sdp) return;
  if (m_audio_leg) SetMediaDirection(m_local_sdp, 0, m_audio_leg, SC_DIR_NONE);
  if (m_video_leg) SetMediaDirection(m_local_sdp, 1, m_video_leg, SC_DIR_NONE);
  m_local_sdp->m_raw = CKSString();
  HandSDPToDialog(m_local_sdp);
}

int SIPconnector::ComponentKind(int component) const {
  if (m_audio_leg && component == m_audio_leg->IceComponent()) return 0;
  if (m_video_leg && component == m_video_leg->IceComponent()) return 1;
  // Any value above 1 means neither leg. Callers test for that before using the kind as a shift
  // count.
  return 10;
}

CKSString SIPconnector::RTCPcomponents(int component, int number) {
  char text[64];
  const int kind = ComponentKind(component);
  // An audio leg with component 3 gives "3:audio"; an unknown component 7 with number 1 gives
  // "7,1".
  if (kind > 1) {
    snprintf(text, sizeof text, "%d,%d", component, number);
  } else {
    // The stand-in and the real legs carry RTP and RTCP on one component.
    snprintf(text, sizeof text, "%d:%s", component, kind_name(kind));
  }
  return CKSString(text);
}

void SIPconnector::OnCandidateGatheringDone(int component) {
  sm_log("SIPconn[%d]:candidate-gathering-done(%s,cnt=%d),queued=%d at %.3T\n", m_call_id,
         RTCPcomponents(component, 1).GetString(), m_gathering, m_queued_response);
  // Component 0 comes from CloseLeg, which has already updated the mask. Otherwise the leg's bit
  // is cleared, and the last leg to report goes on below.
  if (component) {
    const int kind = ComponentKind(component);
    if (kind <= 1) m_gathering &= ~(1 << kind);
  }
  if (m_gathering) return;
  if (m_gathering_failed) {
    OnCandidateGatheringFailed(0);
    return;
  }
  int code = 0;
  // Called for its effect: it keeps an existing description that has codecs or builds the offer
  // that had to wait. The code is not used.
  our_offer_SDP(code, true);
  PublishLocalSDP();
  if (m_queued_response) {
    const int queued = m_queued_response;
    // Cleared before sending, so that a nested call cannot send the same response twice.
    m_queued_response = 0;
    do_send_ICE_queued_resp(queued);
    GatheringResult(0);
  } else {
    GatheringResult(1);
  }
}

// Notes the failure and waits until the other leg has reported too. A queued response is then
// replaced by 488, whatever code was queued, and the outcome -1 is passed on.
void SIPconnector::OnCandidateGatheringFailed(int component) {
  if (component) {
    const int kind = ComponentKind(component);
    if (kind <= 1) m_gathering &= ~(1 << kind);
    // A component of neither leg sets bit 4, so its failure still makes the whole gathering count
    // as failed.
    m_gathering_failed |= kind <= 1 ? 1 << kind : 4;
  }
  if (m_gathering) return;
  // Servers that failed us are not tried again for a while.
  if (!m_stun_server.IsEmpty()) SmDNS::Blacklist(m_stun_server.GetString(), m_stun_port);
  if (!m_turn_server.IsEmpty()) SmDNS::Blacklist(m_turn_server.GetString(), m_turn_port);
  if (m_queued_response) {
    m_queued_response = 0;
    do_send_ICE_queued_resp(488);
  }
  GatheringResult(-1);
}

// Holds one response, a later one replacing an earlier, until the gathering callbacks send it. The
// result 0 has the same meaning as in check_ICE: wait.
int SIPconnector::queue_INVITE_response(int code) {
  sm_log("SIPconn[%d]:queue-INVITE-response(%d)\n", m_call_id, code);
  m_queued_response = code;
  return 0;
}
