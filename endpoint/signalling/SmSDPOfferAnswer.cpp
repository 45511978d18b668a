// The offer and answer builders of SmSDP: which codecs, payload types, telephone-event
// payload type, packet times, profiles and SRTP descriptors a local description gets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SmSDP.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "media/sm_codec.h"

// A mask that holds either GSM bit comes back with both, so one GSM name in a mask also matches
// the other name in a codec list. A mask with neither bit is returned unchanged.
static uint32_t sdp_expand_gsm(uint32_t mask) {
  const uint32_t gsm = 1u << SM_CODEC_GSM | 1u << SM_CODEC_MSGSM;
  return (mask & gsm) ? mask | gsm : mask;
}

// The range check comes before the shift: id 0 means no codec here, and a shift by 32 or more
// would be undefined for a 32-bit mask.
static bool sdp_in_mask(int id, uint32_t mask) { return id > 0 && id < 32 && (mask & (1u << id)); }

static bool sdp_is_nte_key(const char* key) { return cmn_stricmp(key, "telephone-event") == 0; }

// The codec's nested parameter list in the codec list, or none.
static XKVList* sdp_codec_params(XKVList* codecs, int id) {
  if (!codecs) return nullptr;
  for (XKVPair* p = codecs->first; p; p = p->next) {
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || sdp_is_nte_key(xkvpair_key(p))) continue;
    // The first entry with this id decides. If it holds a plain payload type instead of a list,
    // the result is null and later entries are not looked at.
    if (sm_codec_id_by_name(xkvpair_key(p)) == id) return xkvpair_type(p) == XKV_LIST ? xkvpair_list(p) : nullptr;
  }
  return nullptr;
}

// The first codec of the list, in list order, that is in the mask; 0 for none.
static int sdp_first_listed_codec(XKVList* codecs, uint32_t mask) {
  if (!codecs) return 0;
  for (XKVPair* p = codecs->first; p; p = p->next) {
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || sdp_is_nte_key(xkvpair_key(p))) continue;
    int id = sm_codec_id_by_name(xkvpair_key(p));
    // Because the mask is expanded, the id returned can be the GSM twin of the one whose bit was
    // set.
    if (sdp_in_mask(id, sdp_expand_gsm(mask))) return id;
  }
  return 0;
}

// The list's "telephone-event" value; fallback when absent.
static int sdp_list_nte(XKVList* codecs, int fallback) {
  // The first such entry ends the search, and a value that is not an integer also gives the
  // fallback. An explicit 0 is returned as it is; AnswerSDP reads it as telephone events switched
  // off.
  if (!codecs) return fallback;
  for (XKVPair* p = codecs->first; p; p = p->next)
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && sdp_is_nte_key(xkvpair_key(p)))
      return xkvpair_type(p) == XKV_INT ? xkvpair_int(p) : fallback;
  return fallback;
}

// Builds a format line from the "fmtp" setting, where a bracketed part is a default that the far
// side's text can replace. With "x=[1];y" an offered "2" gives "x=2;y", and a null offered gives
// "x=1;y". An empty but non-null offered string empties the bracket. Without a complete pair of
// brackets the setting is used as written and offered is ignored.
CKSString sdp_configured_fmtp(XKVList* params, const char* offered) {
  if (!params) return CKSString();
  int flag = 0;
  const char* fmtp = xkvlist_get_string(params, "fmtp", &flag);
  if (flag != 1 || !fmtp) return CKSString();
  CKSString text = fmtp;
  int open = text.Find('[');
  int close = open >= 0 ? text.Find(']', open) : -1;
  if (open < 0 || close < 0) return text;
  CKSString inner = offered ? CKSString(offered) : text.Mid(open + 1, close - open - 1);
  return text.Left(open) + inner + text.Mid(close + 1);
}

// Turns the low four mode bits into descriptor flags and carries bit 0x10 over separately. Mode 0
// also falls into the default and yields 1, so a caller that wants plain media has to test the
// mode itself, as AddMediaLine does.
int sdp_crypto_flags_for_mode(int mode) {
  int flags = (mode & 0x10) ? SM_CRYPTO_UNENCRYPTED_SRTCP : 0;
  switch (mode & 0xF) {
    case 0x2: return flags | 3;
    case 0x5: return flags | 9;
    case 0xD: return flags | 2;
    default: return flags | 1;
  }
}

// The allowed set is a fallback, not an addition: one preferred match hides all allowed ones. With
// remote 0x6 and kind mask 0x6, preferred 0x2 and allowed 0x4 give 0x2, while preferred 0x8 gives
// 0x4.
uint32_t sdp_pick_codecs(uint32_t remote, uint32_t kind_mask, uint32_t preferred, uint32_t allowed) {
  uint32_t chosen = remote & kind_mask & preferred;
  if (chosen == 0) chosen = remote & kind_mask & allowed;
  return chosen;
}

// Fills the descriptor of one kind, audio in slot 0 and video in slot 1. When a key cannot be made
// the descriptor is left cleared and nothing is returned, so callers must test m_flags for
// SM_CRYPTO_SDES afterwards.
void SmSDP::SetupCrypto(int flags, int kind, int tag, int role) {
  SmCryptoDescr& d = m_crypto[kind & 1];
  // The mask hides bits that do not select a method: flags 9, from mode 5, select case 1 here. A
  // set bit 0x20 or 0x80 matches no case and clears the descriptor.
  switch (flags & 0xA3) {
    case 1:
      if (!d.initSRTP(tag)) {
        d.Clear();
        return;
      }
      break;
    case 2:
      d.initDTLS(tag, role);
      break;
    case 3:
      d.initDTLS(tag, role);
      if (!d.initSRTP(tag)) {
        d.Clear();
        return;
      }
      // Assigned rather than added, so both methods are marked whatever the two init calls left in
      // the flags.
      d.m_flags = SM_CRYPTO_SDES | SM_CRYPTO_DTLS;
      break;
    default:
      d.Clear();
      return;
  }
  // This has to follow the init calls, since case 3 overwrites m_flags. The failure paths return
  // earlier and keep a cleared descriptor.
  d.m_flags |= flags & (SM_CRYPTO_UNENCRYPTED_SRTCP | SM_CRYPTO_CAPNEG);
}

// Appends the media-line word for a kind, and a second one in mode 0xB, after making the key the
// mode needs. Call it after AddCodecs, which sets m_status to 1 and would hide a -1 set here. Once
// SM_SDP_MAX_MLINES words exist, further ones are dropped silently.
void SmSDP::AddMediaLine(int kind, int mode, int profile) {
  int word = (kind & 0xF) | (profile & 0x1E0);
  int low = mode & 0xF;
  // These two modes are plain RTP: one line and no descriptor.
  if (low == 0x0 || low == 0xA) {
    if (m_mline_count < SM_SDP_MAX_MLINES) m_mlines[m_mline_count++] = word;
    return;
  }
  // No DTLS handshake exists here: DTLS is never offered, and a combined mode offers SDES.
  if (low == 0xD) {
    cmn_log(0, "DTLS-SRTP not available\n");
    m_status = -1;
    return;
  }
  int flags = sdp_crypto_flags_for_mode(mode) & ~SM_CRYPTO_DTLS;
  SetupCrypto(flags, kind, 1, 3);
  if (!(m_crypto[kind & 1].m_flags & SM_CRYPTO_SDES)) {
    // A line that asks for SRTP without a key cannot be met; the caller refuses the call.
    m_status = -1;
    return;
  }
  // Mode 5 keeps the profile the caller passed, without adding SAVP, although the descriptor now
  // holds a key.
  if (low == 0x5) {
    if (m_mline_count < SM_SDP_MAX_MLINES) m_mlines[m_mline_count++] = word;
    return;
  }
  if (m_mline_count < SM_SDP_MAX_MLINES) m_mlines[m_mline_count++] = word | SM_MLINE_SAVP;
  // Mode 0xB offers the same media twice, secure line first, both sharing one descriptor. For
  // audio with profile 0 the words are 0x40 and then 0x00.
  if (low == 0xB && m_mline_count < SM_SDP_MAX_MLINES) m_mlines[m_mline_count++] = word & ~SM_MLINE_SAVP;
}

// Adds the listed codecs found in the first mask, then those in the second, each pass in list
// order, so the masks set the priority and the list breaks ties. Returns how many entries were
// added.
int SmSDP::AddCodecs(int kind, uint32_t first, uint32_t second, const SmSDP* previous, XKVList* codecs, int port,
                     int nte, int direction) {
  int added = 0;
  if (!codecs) return 0;
  const uint32_t masks[2] = {sdp_expand_gsm(first), sdp_expand_gsm(second)};
  for (uint32_t mask : masks) {
    for (XKVPair* p = codecs->first; p; p = p->next) {
      if (xkvpair_key_kind(p) != XKV_KEY_TEXT || sdp_is_nte_key(xkvpair_key(p))) continue;
      int id = sm_codec_id_by_name(xkvpair_key(p));
      if (!sdp_in_mask(id, mask)) continue;
      bool present = false;  // a codec listed twice, or in both masks, is added once
      for (int i = 0; i < m_codec_count; i++)
        if (m_codecs[i].kind == kind && m_codecs[i].codec_id == id) present = true;
      if (present) continue;
      if (m_codec_count >= SM_SDP_MAX_CODECS) return added;
      int pt;
      CKSString fmtp;
      // A codec already in the previous description keeps its payload type and format line, so a
      // running stream is not renumbered by a new offer.
      const SmSDPcodec* old = previous ? previous->FindCodec(id) : nullptr;
      if (old) {
        pt = old->payload_type;
        fmtp = old->fmtp ? old->fmtp : "";
      } else if (xkvpair_type(p) == XKV_INT) {
        // A plain integer may be 0, which is a valid payload type. Inside a nested list a "pt"
        // below 1 counts as unset and the static number is used.
        pt = xkvpair_int(p);
      } else if (xkvpair_type(p) == XKV_LIST) {
        int flag = 0;
        pt = xkvlist_get_int(xkvpair_list(p), "pt", &flag);
        if (flag != 1 || pt < 1) pt = sm_codec_static_pt(id);
        fmtp = sdp_configured_fmtp(xkvpair_list(p), nullptr);
      } else {
        pt = sm_codec_static_pt(id);
      }
      // RTP payload types have seven bits, so a codec without a usable number is skipped and the
      // others still go in.
      if (pt < 0 || pt > 127) continue;
      AddEntry(kind, id, port, pt, nte, 0, direction, fmtp, m_address);
      added++;
    }
  }
  if (added) m_status = 1;
  return added;
}

// Builds an offer, either new or following a previous description. The mode packs three things:
// bits 0x1F are the crypto mode, 0x1E0 the profile and 0xE00 the direction. The caller owns the
// result and must check m_status for -1.
SmSDP* SmSDP::OfferSDP(uint32_t preferred, uint32_t allowed, XKVList* codecs, const SmSDP* previous, int audio_port,
                       int video_port, int mode) {
  const uint32_t gsm = 1u << SM_CODEC_GSM | 1u << SM_CODEC_MSGSM;
  // The two masks are made disjoint. Both GSM bits leave allowed when either is preferred, because
  // AddCodecs expands each mask and would bring the twin back. Otherwise preferred 0x6 with
  // allowed 0xC leaves allowed 0x8.
  if (preferred & gsm) allowed &= ~gsm;
  allowed &= ~preferred;
  int direction = mode & 0xE00;
  if ((preferred | allowed) & SM_SDP_AVPF_BIT) mode |= SM_MLINE_AVPF;
  int nte = sdp_list_nte(codecs, 101);
  if (previous) {
    // Ports and the telephone-event number of the previous description win over the arguments, so
    // existing media stays where it is.
    const SmSDPcodec* audio = previous->FindMedia(SM_MEDIA_AUDIO, 0xFFFFFFFFu);
    const SmSDPcodec* video = previous->FindMedia(SM_MEDIA_VIDEO, 0xFFFFFFFFu);
    if (audio) {
      audio_port = audio->port;
      if (audio->nte_payload_type) nte = audio->nte_payload_type;
    }
    if (video) video_port = video->port;
  }
  cmn_log(0, "OfferSDP(%s|%s|%s,port:%d:%d,nte:%d,flags:%X)\n", sm_media_opts_text(preferred).GetString(),
          sm_media_opts_text(allowed).GetString(), previous ? sm_media_opts_text(previous->m_mask).GetString() : "nil",
          audio_port, video_port, nte, static_cast<unsigned>(mode));
  SmSDP* sdp = new SmSDP();
  sdp->m_is_offer = 1;
  if (previous) {
    sdp->m_session_id = previous->m_session_id;
    // SDP requires the same session id with a higher version when a description is changed.
    sdp->m_session_version = previous->m_session_version + 1;
  }
  uint32_t wanted = preferred | allowed;
  // Remembers a failed line separately, because a later successful AddCodecs sets m_status back to
  // 1. It is written into the result at the end.
  bool failed = false;
  if (previous) {
    // Offer/answer rules let a media line be refused but not removed or moved, so each previous
    // line gets its counterpart at the same position.
    for (int i = 0; i < previous->m_mline_count; i++) {
      int word = previous->m_mlines[i];
      int kind = word & 0xF;
      int profile = word & 0x1E0;
      // A previous plain line turns secure only for modes sharing a bit with 0x5: mode 1 upgrades
      // it, mode 2 leaves it plain. A previous SAVP line takes the mode as given, so mode 0 makes
      // it plain.
      int crypto_mode = ((word & SM_MLINE_SAVP) || (mode & 0x5)) ? (mode & 0x1F) : 0;
      if ((crypto_mode & 0xF) == 0xB) crypto_mode = 0xE;  // a re-offer never doubles a line
      uint32_t decide = 0, add = 0;
      int port = 0, kind_nte = 0;
      if (kind == SM_MEDIA_AUDIO) {
        decide = add = SM_AUDIO_CODEC_MASK;
        port = audio_port;
        kind_nte = nte;
      } else if (kind == SM_MEDIA_VIDEO) {
        decide = SM_VIDEO_ONLY_MASK;
        add = SM_VIDEO_CODEC_MASK;
        port = video_port;
      }
      int added = 0;
      if (decide && (sdp_expand_gsm(wanted) & decide))
        added = sdp->AddCodecs(kind, preferred & add, allowed & add, previous, codecs, port, kind_nte, direction);
      if (added) {
        // The previous profile stays, but SRTP follows the crypto mode of this offer.
        sdp->AddMediaLine(kind, crypto_mode, profile & ~SM_MLINE_SAVP);
        if (sdp->m_status < 0) failed = true;
      } else if (sdp->m_mline_count < SM_SDP_MAX_MLINES) {
        sdp->m_mlines[sdp->m_mline_count++] = kind | profile | SM_MLINE_UNUSED;
      }
      // Marks the kind as handled. A second previous line of that kind, such as the plain twin
      // from mode 0xB, then becomes unused, and the code after the loop does not append the kind
      // again.
      wanted &= ~decide;
    }
  }
  // What is still wanted gets a new line at the end. For a first offer that is everything; a port
  // of 0 keeps the kind out.
  if (!failed && audio_port > 0 && (sdp_expand_gsm(wanted) & SM_AUDIO_CODEC_MASK)) {
    if (sdp->AddCodecs(SM_MEDIA_AUDIO, preferred & SM_AUDIO_CODEC_MASK, allowed & SM_AUDIO_CODEC_MASK, nullptr,
                       codecs, audio_port, nte, direction)) {
      sdp->AddMediaLine(SM_MEDIA_AUDIO, mode & 0x1F, mode & 0x1E0);
      if (sdp->m_status < 0) failed = true;
    }
  }
  if (!failed && video_port > 0 && (wanted & SM_VIDEO_ONLY_MASK)) {
    if (sdp->AddCodecs(SM_MEDIA_VIDEO, preferred & SM_VIDEO_CODEC_MASK, allowed & SM_VIDEO_CODEC_MASK, nullptr,
                       codecs, video_port, 0, direction)) {
      sdp->AddMediaLine(SM_MEDIA_VIDEO, mode & 0x1F, mode & 0x1E0);
      if (sdp->m_status < 0) failed = true;
    }
  }
  if (failed) sdp->m_status = -1;
  return sdp;
}

SmSDP* SmSDP::InitialOfferSDP(int audio_port, int video_port, uint32_t preferred, uint32_t allowed, XKVList* codecs,
                              const char* x_media_op, int mode) {
  SmSDP* sdp = OfferSDP(preferred, allowed, codecs, nullptr, audio_port, video_port, mode);
  sdp->m_x_media_op = x_media_op ? x_media_op : "";
  return sdp;
}

// The answer describes the same stream from the other end, so sendonly becomes recvonly and the
// reverse. The remaining values read the same from both sides.
static int sdp_swap_direction(int direction) {
  if (direction == SM_DIR_SENDONLY) return SM_DIR_RECVONLY;
  if (direction == SM_DIR_RECVONLY) return SM_DIR_SENDONLY;
  return direction;
}

// Answers a remote description with one main codec per kind, taking payload types, tags and line
// order from it. With a null remote or no common codec the result has no codecs. A status of -1
// means a key could not be made. The caller owns the result.
SmSDP* SmSDP::AnswerSDP(const SmSDP* remote, const SmSDP* previous, uint32_t preferred, uint32_t allowed,
                        XKVList* codecs, const char* x_media_op, int mode, bool offer_priority) {
  SmSDP* sdp = new SmSDP();
  sdp->m_x_media_op = x_media_op ? x_media_op : "";
  sdp->m_is_offer = remote && remote->m_is_offer ? 0 : 1;
  if (!remote) return sdp;
  // Audio and video are picked separately, so a preferred audio match does not stop video from
  // falling back to the allowed set.
  uint32_t chosen = sdp_pick_codecs(remote->m_mask, SM_AUDIO_CODEC_MASK, preferred, allowed) |
                    sdp_pick_codecs(remote->m_mask, SM_VIDEO_CODEC_MASK, preferred, allowed);
  char buffer[256];
  snprintf(buffer, sizeof buffer, "AnswerSDP(base=%s%s,mask=%s|%s,prio=%s,flags=%X)",
           sm_media_opts_text(remote->m_mask).GetString(), remote->m_is_offer ? "/offer" : "",
           sm_media_opts_text(preferred).GetString(), sm_media_opts_text(allowed).GetString(),
           offer_priority ? "offer" : "cfg", static_cast<unsigned>(mode));
  CKSString line = buffer;
  if (chosen == 0) {
    if (remote->m_mask & SM_AUDIO_CODEC_MASK) cmn_log(0, "  audio disabled\n");
    if (remote->m_mask & SM_VIDEO_ONLY_MASK) cmn_log(0, "  video disabled\n");
    cmn_log(0, "%s: no matching codecs\n", line.GetString());
    return sdp;
  }
  line += ",use=";
  line += sm_media_opts_text(chosen);
  line += ",mline";
  for (int i = 0; i < remote->m_mline_count; i++) {
    snprintf(buffer, sizeof buffer, ":0x%X", static_cast<unsigned>(remote->m_mlines[i]));
    line += buffer;
  }
  cmn_log(0, "%s\n", line.GetString());
  if (previous) {
    sdp->m_session_id = previous->m_session_id;
    sdp->m_session_version = previous->m_session_version + 1;
  }
  int list_nte = sdp_list_nte(codecs, 101);
  uint32_t unanswered[2] = {0, 0};  // kinds whose SRTP line cannot be met
  static const struct {
    int kind;
    uint32_t mask;
  } kKinds[] = {{SM_MEDIA_AUDIO, SM_AUDIO_CODEC_MASK}, {SM_MEDIA_VIDEO, SM_VIDEO_ONLY_MASK}};
  for (const auto& k : kKinds) {
    if (!(remote->m_mask & k.mask)) continue;
    uint32_t mine = chosen & k.mask;
    if (!mine) {
      cmn_log(0, "  %s disabled\n", MediaTypeName(k.kind));
      continue;
    }
    int id = 0;
    const SmSDPcodec* far = nullptr;
    if (!offer_priority) {
      // With "cfg" priority the local list order decides. The other branch takes the remote's
      // entry instead.
      id = sdp_first_listed_codec(codecs, mine);
      far = id ? remote->FindCodec(id) : nullptr;
    } else {
      far = remote->FindMedia(k.kind, mine);
      if (far) {
        id = far->codec_id;
        // The id may move to the GSM twin when both bits were chosen, but far stays on the
        // remote's own entry and supplies its payload type.
        if (id == SM_CODEC_GSM && (mine & (1u << SM_CODEC_MSGSM))) id = SM_CODEC_MSGSM;
        else if (id == SM_CODEC_MSGSM && (mine & (1u << SM_CODEC_GSM))) id = SM_CODEC_GSM;
      }
    }
    if (!id || !far) continue;
    const SmSDPcodec* old = previous ? previous->FindCodec(id) : nullptr;
    // An offer dictates the numbers, and so does a codec not used before. When the remote
    // description is itself an answer, the numbers of the previous local description stay, and the
    // two sides may differ.
    bool from_remote = !old || remote->m_is_offer;
    int pt = from_remote ? far->payload_type : old->payload_type;
    int nte = from_remote ? far->nte_payload_type : old->nte_payload_type;
    // Telephone events need both sides: a 0 from either the remote entry or the local list turns
    // them off.
    if (far->nte_payload_type == 0 || list_nte == 0) nte = 0;
    int ptime = sm_codec_valid_ptime(id, far->ptime);
    if (!ptime && old) ptime = old->ptime;
    const SmCryptoDescr& theirs = remote->m_crypto[k.kind & 1];
    int g = theirs.m_flags;
    if (g > 0 && g != SM_CRYPTO_REFUSED) {
      const SmCryptoDescr* previous_crypto = previous ? &previous->m_crypto[k.kind & 1] : nullptr;
      // An earlier key is carried over when the remote still offers a method it fits, so a
      // repeated negotiation does not rekey the running stream.
      if (previous_crypto && (previous_crypto->m_flags & g & ~SM_CRYPTO_DTLS & 0xFF) &&
          (previous_crypto->m_flags & SM_CRYPTO_SDES)) {
        sdp->m_crypto[k.kind & 1].CopyFrom(*previous_crypto);
      } else {
        // No DTLS handshake exists here: an offer with crypto and fingerprint gets SDES.
        int f = sdp_crypto_flags_for_mode(mode) & g & ~SM_CRYPTO_DTLS;
        if (f & SM_CRYPTO_SDES) {
          int role = theirs.m_setup == 1 ? 2 : (theirs.m_setup == 2 || theirs.m_setup == 3) ? 1 : 0;
          // The remote's tag is passed on because an SDES answer must name the crypto line it
          // accepts.
          sdp->SetupCrypto(f, k.kind, theirs.m_tag, role);
          if (!(sdp->m_crypto[k.kind & 1].m_flags & SM_CRYPTO_SDES)) {
            sdp->m_status = -1;  // the key could not be made: the call is refused
            return sdp;
          }
        }
      }
    }
    bool savp = false;
    // The last line of this kind that is in use decides. Remote words 0x40 and 0x00 leave savp
    // false, so the missing key check below does not apply.
    for (int i = 0; i < remote->m_mline_count; i++)
      if ((remote->m_mlines[i] & 0xF) == k.kind && !(remote->m_mlines[i] & SM_MLINE_UNUSED))
        savp = (remote->m_mlines[i] & SM_MLINE_SAVP) != 0;
    // Without a key only this kind is given up: its lines are marked unused at the end, and the
    // other kind can still be answered.
    if (savp && !(sdp->m_crypto[k.kind & 1].m_flags & SM_CRYPTO_SDES)) {
      cmn_log(0, "  %s: no acceptable key\n", MediaTypeName(k.kind));
      unanswered[k.kind & 1] = 1;
      continue;
    }
    CKSString fmtp = sdp_configured_fmtp(sdp_codec_params(codecs, id), far->fmtp);
    int direction = sdp_swap_direction(far->direction);
    int wanted = mode & 0xE00;
    // Bit 0x200 is receiving and 0x400 sending, so AND keeps what both sides permit. A remote
    // sendonly becomes 0x200; a wanted sendrecv 0x600 gives 0x200, a wanted sendonly 0x400 gives
    // 0, inactive. If one side is SM_DIR_NONE the other side's value is used alone.
    if (wanted != SM_DIR_NONE) direction = direction != SM_DIR_NONE ? (wanted & direction) : wanted;
    // The method has no port argument, so the entry carries port 0.
    SmSDPcodec* entry = sdp->AddEntry(k.kind, id, 0, pt, nte, ptime, direction, fmtp, sdp->m_address);
    if (!entry) continue;
    sdp->m_status = 1;
    CKSString log = "  ";
    log += MediaTypeName(k.kind);
    log += ":";
    if (from_remote) snprintf(buffer, sizeof buffer, "%d", pt);
    else snprintf(buffer, sizeof buffer, "%d/%d", old->payload_type, far->payload_type);
    log += buffer;
    snprintf(buffer, sizeof buffer, " codec=%d(%s)", id, sm_codec_display_name(id));
    log += buffer;
    if (from_remote) snprintf(buffer, sizeof buffer, " nte:%d", nte);
    else snprintf(buffer, sizeof buffer, " nte:%d/%d", nte, far->nte_payload_type);
    log += buffer;
    log += " ";
    switch (direction) {
      case SM_DIR_INACTIVE: log += "a=inactive"; break;
      case SM_DIR_RECVONLY: log += "a=recvonly"; break;
      case SM_DIR_SENDONLY: log += "a=sendonly"; break;
      case SM_DIR_SENDRECV: log += "a=sendrecv"; break;
      default: break;
    }
    cmn_log(0, "%s\n", log.GetString());
    if (k.kind == SM_MEDIA_VIDEO) {
      const uint32_t suppl = 1u << SM_CODEC_RED_VIDEO | 1u << SM_CODEC_ULPFEC;
      uint32_t chosen_suppl = sdp_pick_codecs(remote->m_mask, suppl, preferred, allowed);
      // Redundancy is used as a pair: both formats must be in the remote's mask and both must be
      // picked.
      if ((chosen_suppl & suppl) == suppl && (remote->m_mask & suppl) == suppl) {
        int index = static_cast<int>(entry - sdp->m_codecs);
        sdp->AddCodecs(SM_MEDIA_VIDEO, suppl, 0, nullptr, codecs, 0, 0, 0);
        SmSDPcodec* red = sdp->FindCodec(SM_CODEC_RED_VIDEO);
        SmSDPcodec* fec = sdp->FindCodec(SM_CODEC_ULPFEC);
        if (red && fec) {
          cmn_log(0, "  suppl:%d(red),%d(ulpfec)\n", red->payload_type, fec->payload_type);
          // The chain runs from the main codec to red to ulpfec. These pointers refer into this
          // description's own m_codecs array and must not be freed.
          sdp->m_codecs[index].supplement = red;
          red->supplement = fec;
        }
      }
    }
  }
  // An answer must have as many media lines as the offer, in the same order, so the remote's words
  // are copied whole before any are marked.
  sdp->m_mline_count = remote->m_mline_count;
  for (int i = 0; i < 16; i++) sdp->m_mlines[i] = remote->m_mlines[i];
  for (int i = 0; i < sdp->m_mline_count; i++) {
    int kind = sdp->m_mlines[i] & 0xF;
    // The kind test also protects the index, as unanswered has slots for audio and video alone.
    if (kind <= 1 && unanswered[kind]) sdp->m_mlines[i] |= SM_MLINE_UNUSED;
  }
  return sdp;
}
