/*
 * Turns a received session description into codec entries, m= line words, attribute lists and two
 * crypto descriptors, and prints that same state as text. ParseBody walks the header list twice:
 * the first pass collects line words, payload tables, directions and keys, and the second uses
 * them to build the codec entries and give them their addresses. Payload spans point into
 * m_parse_text, so that buffer must stay while they are in use. m_status stays at -1 until a parse
 * has yielded an entry. Print returns m_raw when it holds text, and otherwise builds the text from
 * the members and keeps it there.
 */
#include "SmSDP.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_text.h"
#include "core/KsEndpointCore.h"
#include "core/ks_local_address.h"
#include "core/ks_version.h"
#include "media/sm_codec.h"
#include "sip/stack/message/CKHdrIterator.h"
#include "sipconn_glue.h"
#include "sm_base64.h"

namespace {

struct SdpName {
  int value;
  const char* name;
};

const SdpName kMediaNames[] = {
    {SM_MEDIA_AUDIO, "audio"}, {SM_MEDIA_VIDEO, "video"},     {SM_MEDIA_TEXT, "text"},
    {SM_MEDIA_APPLICATION, "application"}, {SM_MEDIA_MESSAGE, "message"}, {SM_MEDIA_IMAGE, "image"},
};

// The values are bits of an m= line word, stored beside the kind in its low four bits. RTP/SAVPF
// is 0x60, the RTP/SAVP bit 0x40 plus the feedback bit 0x20.
const SdpName kProfiles[] = {
    {0x00, "RTP/AVP"}, {0x20, "RTP/AVPF"}, {0x40, "RTP/SAVP"}, {0x60, "RTP/SAVPF"}, {0x80, "udptl"},
};

const SdpName kDirections[] = {
    {SM_DIR_INACTIVE, "inactive"}, {SM_DIR_RECVONLY, "recvonly"}, {SM_DIR_SENDONLY, "sendonly"},
    {SM_DIR_SENDRECV, "sendrecv"},
};

// The one suite that ReadCrypto takes a key for and PrintCrypto writes.
const char kSuite[] = "AES_CM_128_HMAC_SHA1_80";

// Atomic, so that descriptions built on different threads draw different ids. The first id handed
// out is 1.
std::atomic<uint64_t> g_session_counter{0};

// Compares raw bytes, case included, and needs no NUL at the end of text, so it can test spans
// inside a larger buffer.
bool starts_with(const char* text, int length, const char* prefix) {
  int n = static_cast<int>(strlen(prefix));
  return length >= n && memcmp(text, prefix, static_cast<size_t>(n)) == 0;
}

// A span of length 0 may have a null pointer, as an unset payload table slot has; it gives an
// empty string without touching the pointer.
CKSString span_text(const char* ptr, int len) { return len > 0 ? CKSString(ptr, len) : CKSString(); }

// A text a line of ours carries: it stops at the first NUL, CR or LF, which would end or
// break the printed line.
CKSString line_text(const char* ptr, int len) {
  int n = 0;
  while (n < len && ptr[n] != '\0' && ptr[n] != '\r' && ptr[n] != '\n') n++;
  return span_text(ptr, n);
}
CKSString line_text(const CKSString& text) { return line_text(text.GetString(), text.GetLength()); }

}  // namespace

struct SdpSpan {
  const char* ptr;
  int len;
};

// Word n of a line value: words are separated by runs of blanks; word 0 starts at the
// first character. rest_len (when asked) is the length from word n to the end.
static SdpSpan sdp_word_span(const char* value, int length, int n, int* rest_len = nullptr) {
  // In "audio 5004 RTP/AVP 0 8", n = 3 gives "0" and a rest length of 3 for "0 8". Past the last
  // word the result has length 0, which callers take as the end. A leading blank makes word 0
  // empty.
  int i = 0;
  for (int w = 0; w < n; w++) {
    while (i < length && value[i] != ' ') i++;
    while (i < length && value[i] == ' ') i++;
  }
  int start = i;
  while (i < length && value[i] != ' ') i++;
  if (rest_len) *rest_len = length - start;
  return SdpSpan{value + start, i - start};
}

static int sdp_media_type_index(const CKSString& name) {
  for (const auto& m : kMediaNames)
    if (cmn_stricmp(name, m.name) == 0) return m.value;
  return SM_MEDIA_UNKNOWN;
}

// "RTP/AVP" answers 0 and adds no bit to a word, so an unknown name needs a value of its own
// rather than 0.
static int sdp_profile_bits(const char* name) {
  for (const auto& p : kProfiles)
    if (cmn_stricmp(name, p.name) == 0) return p.value;
  return SM_MLINE_UNKNOWN_PROFILE;
}

static const char* sdp_profile_name(int word) {
  // Keeps bits 5 to 8, so the kind in the low bits does not disturb the comparison: 0x61 becomes
  // 0x60, which is "RTP/SAVPF". Bits that match no table row print as "udp".
  int bits = word & 0x1E0;
  for (const auto& p : kProfiles)
    if (bits == p.value) return p.name;
  return "udp";
}

// SM_DIR_NONE also means "not a direction attribute"; ParseBody relies on this to pass other names
// on.
static int sdp_direction_value(const char* name) {
  for (const auto& d : kDirections)
    if (cmn_stricmp(name, d.name) == 0) return d.value;
  return SM_DIR_NONE;
}

static const char* sdp_direction_attr(int direction) {
  switch (direction) {
    case SM_DIR_INACTIVE: return "a=inactive";
    case SM_DIR_RECVONLY: return "a=recvonly";
    case SM_DIR_SENDONLY: return "a=sendonly";
    case SM_DIR_SENDRECV: return "a=sendrecv";
    default: return "";
  }
}

// Kinds 0 and 1 have an attribute list each; the session and all other kinds share list 2.
static int sdp_list_index(int kind) { return kind == 0 || kind == 1 ? kind : 2; }

// The two GSM ids count as one codec, both when looking up entries and when checking an rtpmap
// against a static payload number.
static bool sdp_same_codec(int a, int b) {
  if (a == b) return true;
  return (a == SM_CODEC_GSM || a == SM_CODEC_MSGSM) && (b == SM_CODEC_GSM || b == SM_CODEC_MSGSM);
}

// Ids outside 1..31 have no bit in a 32-bit mask and give 0, which also keeps the shift within
// range. Either GSM id gives both GSM bits.
static uint32_t sdp_codec_bit(int id) {
  if (id == SM_CODEC_GSM || id == SM_CODEC_MSGSM) return 1u << SM_CODEC_GSM | 1u << SM_CODEC_MSGSM;
  return id > 0 && id < 32 ? 1u << id : 0;
}

uint64_t sdp_next_session_id() { return ++g_session_counter; }

// The family that new descriptions use: IPv4 unless the preference puts IPv6 alone or first.
static int sdp_local_index() {
  // The result indexes sipconn_local: 0 is the IPv4 row, 1 the IPv6 row. Only preferences 4 and 46
  // choose IPv4.
  int preference = ks_ip_version_preference();
  return preference == 4 || preference == 46 ? 0 : 1;
}

static void sdp_identity(CKSString* product, CKSString* version) {
  const char* p = nullptr;
  const char* v = nullptr;
  ks_sdp_identity(&p, &v);
  *product = p && *p ? p : "KSept";
  *version = v && *v ? v : ks_core_version();
}

// Copies the text with the key after each "inline:" replaced by "*****". The prefix itself is
// copied, and the search resumes behind the key, so several crypto lines are all covered. A null
// text gives an empty string.
CKSString sdp_log_text(const char* text) {
  CKSString out;
  if (!text) return out;
  const char* p = text;
  for (;;) {
    const char* hit = strstr(p, "inline:");
    if (!hit) break;
    hit += 7;
    out += CKSString(p, static_cast<int>(hit - p));
    out += "*****";
    int skip = 0;
    // The skip ends after one full key text, so whatever follows a key of that length stays
    // readable. It also ends at a blank, a line end or the NUL, so a short key cannot swallow the
    // next line.
    while (skip < SM_CRYPTO_KEY_TEXT_LENGTH && hit[skip] && hit[skip] != '\r' && hit[skip] != '\n' && hit[skip] != ' ')
      skip++;
    p = hit + skip;
  }
  out += p;
  return out;
}

// ---------------------------------------------------------------------------------------

SmSDP::SmSDP() {
  // Has to come first: Reset puts the session id back to 1, and the fresh id is drawn below.
  Reset();
  const sipconn_local_addresses& local = sipconn_local[sdp_local_index()];
  m_address = local.rtp;
  // This address serves the c= line, which has no port; media ports are held in the codec entries.
  m_address.SetPort(0);
  m_session_id = sdp_next_session_id();
  m_session_version = 1;
  CKSString product, version;
  sdp_identity(&product, &version);
  m_session_name = product + "-" + version;
}

SmSDP::~SmSDP() {
  // The fmtp texts come from strdup and are released with free, while the tables and the parse
  // buffer come from new[].
  for (auto& c : m_codecs) {
    free(c.fmtp);
    c.fmtp = nullptr;
  }
  for (auto*& list : m_attrs) {
    if (list) xkvlist_free(list);
    list = nullptr;
  }
  delete[] m_rtpmap;
  delete[] m_fmtp;
  delete[] m_parse_text;
}

void SmSDP::Reset() {
  CKSDPMessage::Reset();
  for (auto& c : m_codecs) {
    // Freed before the entry is overwritten, because the assignment would otherwise lose the only
    // pointer to the text.
    free(c.fmtp);
    c = SmSDPcodec();
  }
  for (auto*& list : m_attrs) {
    if (list) xkvlist_free(list);
    list = nullptr;
  }
  m_crypto[0].Clear();
  m_crypto[1].Clear();
  m_x_media_op.Empty();
  m_status = 0;
  m_session_id = 1;
  m_session_version = 1;
  m_mask = 0;
  m_codec_count = 0;
  for (auto& w : m_mlines) w = -1;
  m_mline_count = 0;
  m_nte[0] = m_nte[1] = 0;
  m_is_offer = 0;
  m_raw.Empty();
}

// Always returns a new object that the caller must delete; the outcome is in m_status: 1 usable, 0
// nothing to read, -1 refused. The local address, name and id set by the constructor are cleared
// first, so that they cannot pass for the sender's.
SmSDP* SmSDP::Parse(const char* text, int length, int srtp_mode) {
  SmSDP* sdp = new SmSDP();
  sdp->m_session_id = 1;
  sdp->m_session_name.Empty();
  sdp->m_address.Clear();
  sdp->ParseBody(text, length, srtp_mode);
  return sdp;
}

const char* SmSDP::MediaTypeName(int kind) {
  for (const auto& m : kMediaNames)
    if (m.value == kind) return m.name;
  return "unknown";
}

CKSString SmSDP::GetWord(const char* line, int n) {
  if (!line) return CKSString();
  SdpSpan s = sdp_word_span(line, static_cast<int>(strlen(line)), n);
  return span_text(s.ptr, s.len);
}

// Decides whether an m= line's proto fits srtp_mode: 0 refuses the SAVP profiles, 0xF refuses the
// plain ones, and other values accept both. The profile bits enter *word even on refusal, so the
// line can later be printed back with its own proto.
bool SmSDP::CheckMediaProfile(int* word, int kind, const char* profile, int srtp_mode) {
  int bits = sdp_profile_bits(profile);
  *word |= bits;
  if (bits == 0x00 || bits == 0x20) {
    // In mode 0xF a plain profile still passes while the session address, as read so far, is the
    // any address.
    if (srtp_mode == 0xF && !m_address.IsAny()) {
      cmn_log(0, "  m=%s (SRTP required)\n", MediaTypeName(kind));
      return false;
    }
  } else if (bits == 0x40 || bits == 0x60) {
    if (srtp_mode == 0) {
      cmn_log(0, "  m=%s (SRTP disabled)\n", MediaTypeName(kind));
      return false;
    }
  } else {
    cmn_log(0, "  m=%s (unsupported proto: %s)\n", MediaTypeName(kind), profile);
    return false;
  }
  // Reached only by accepted lines, so a refused AVPF line does not mark the whole description as
  // using feedback.
  if (bits & SM_MLINE_AVPF) m_mask |= SM_SDP_AVPF_BIT;
  return true;
}

// Reads "IN IP4 host" or "IN IP6 host": the family comes from the prefix, the host from word 2.
// "IN IP6 ::" gives family 6 and host "::". Any other prefix fails, and so does a host that does
// not resolve for the family.
bool SmSDP::ParseConnection(const char* value, int length, SmIPaddr* address) {
  SdpSpan word = sdp_word_span(value, length, 2);
  if (word.len < 1) {
    cmn_log(0, "SmSDP: empty connection address\n");
    return false;
  }
  CKSString host(word.ptr, word.len);
  int family = 0;
  if (starts_with(value, length, "IN IP4 ")) family = 4;
  else if (starts_with(value, length, "IN IP6 ")) family = 6;
  if (family == 0 || !address->Resolve(family, host, false)) {
    cmn_log(0, "SmSDP: invalid network/address type\n");
    return false;
  }
  return true;
}

// Splits at the first colon: "rtcp-fb:97 nack pli" is stored as name "rtcp-fb" with value "97 nack
// pli". A text with no colon, or with one as its first character, becomes a name without a value.
void SmSDP::AddAttrLine(int kind, const char* value, int length) {
  if (length <= 0) return;  // "a=" says nothing, and printed again it would not read back
  int index = sdp_list_index(kind);
  if (!m_attrs[index]) m_attrs[index] = xkvlist_new();
  const char* colon = static_cast<const char*>(memchr(value, ':', static_cast<size_t>(length)));
  if (colon && colon > value) {
    CKSString name(value, static_cast<int>(colon - value));
    CKSString rest = span_text(colon + 1, length - static_cast<int>(colon - value) - 1);
    xkvlist_add_string(m_attrs[index], name, rest);
  } else {
    xkvlist_add_empty(m_attrs[index], CKSString(value, length));
  }
}

XKVList* SmSDP::GetMediaAttrs(int kind) const { return m_attrs[sdp_list_index(kind)]; }

// Returns the first pair with exactly this name. The found flag tells an absent attribute from one
// without a string value, for which the answer is "".
static const char* sdp_find_attr(XKVList* list, const char* name, bool* found) {
  *found = false;
  if (!list || !name) return nullptr;
  for (XKVPair* p = list->first; p; p = p->next) {
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || strcmp(xkvpair_key(p), name) != 0) continue;
    *found = true;
    return xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : "";
  }
  return nullptr;
}

// The kind's own list wins over the session list, so a session-level fingerprint or setup applies
// unless the media section has its own. A null result means that neither list has the name.
const char* SmSDP::GetMediaAttr(int kind, const char* name) const {
  bool found = false;
  const char* value = sdp_find_attr(GetMediaAttrs(kind), name, &found);
  if (found) return value;
  value = sdp_find_attr(m_attrs[2], name, &found);
  return found ? value : nullptr;
}

void SmSDP::SetMediaAttr(int kind, const char* name, const char* value) {
  if (!name) return;
  int index = sdp_list_index(kind);
  if (!m_attrs[index]) m_attrs[index] = xkvlist_new();
  if (value) xkvlist_add_string(m_attrs[index], name, value);
  else xkvlist_add_empty(m_attrs[index], name);
}

// Removes each match from this kind's list only. A session-level attribute of the same name stays
// and is still found by GetMediaAttr for kinds 0 and 1.
void SmSDP::RemoveMediaAttr(int kind, const char* name) {
  XKVList* list = GetMediaAttrs(kind);
  if (!list || !name) return;
  XKVPair* p = list->first;
  while (p) {
    // Read before the removal, because the pair is freed by it.
    XKVPair* next = p->next;
    if (xkvpair_key_kind(p) == XKV_KEY_TEXT && strcmp(xkvpair_key(p), name) == 0) {
      xkvlist_remove_pair(list, p);  // frees the pair
    }
    p = next;
  }
}

// Unlike GetMediaAttr, this does not fall back to the session list for kinds 0 and 1.
bool SmSDP::HasCandidates(int kind) const {
  bool found = false;
  sdp_find_attr(GetMediaAttrs(kind), "candidate", &found);
  return found;
}

SmSDPcodec* SmSDP::FindMedia(int kind, uint32_t mask) {
  return const_cast<SmSDPcodec*>(static_cast<const SmSDP*>(this)->FindMedia(kind, mask));
}

const SmSDPcodec* SmSDP::FindMedia(int kind, uint32_t mask) const {
  // A mask with either GSM bit is widened to both, so an entry stored under the other GSM id
  // matches too.
  if (mask & sdp_codec_bit(SM_CODEC_GSM)) mask |= sdp_codec_bit(SM_CODEC_GSM);
  for (int i = 0; i < m_codec_count; i++) {
    const SmSDPcodec& c = m_codecs[i];
    if (c.kind != kind) continue;
    // The all-ones mask means any codec and also matches ids that have no bit. For other masks the
    // range check must come before the shift. Entries are tried in stored order, so the sender's
    // first format wins.
    if (mask == 0xFFFFFFFFu || (c.codec_id > 0 && c.codec_id < 32 && (mask & (1u << c.codec_id)))) return &c;
  }
  return nullptr;
}

SmSDPcodec* SmSDP::FindCodec(int codec_id) {
  return const_cast<SmSDPcodec*>(static_cast<const SmSDP*>(this)->FindCodec(codec_id));
}

const SmSDPcodec* SmSDP::FindCodec(int codec_id) const {
  for (int i = 0; i < m_codec_count; i++)
    if (sdp_same_codec(m_codecs[i].codec_id, codec_id)) return &m_codecs[i];
  return nullptr;
}

// Judges by the kind's first entry: -1 when there is none, 0 when its address is the any address
// or its direction is sendonly or inactive, 1 otherwise. A missing direction therefore counts as
// active.
int SmSDP::IsMediaActive(int kind) const {
  const SmSDPcodec* c = FindMedia(kind, 0xFFFFFFFFu);
  if (!c) return -1;
  if (c->address.IsAny() || c->direction == SM_DIR_SENDONLY || c->direction == SM_DIR_INACTIVE) return 0;
  return 1;
}

// Compares the codec entries pairwise, so the same codecs in another order are a difference. Two
// descriptions with the same status below 1 are equal whatever they hold. Session ids, attribute
// lists and crypto descriptors are not compared.
bool SmSDP::Equals(const SmSDP& other) const {
  if (m_status != other.m_status) return false;
  if (m_status < 1) return true;
  if (m_codec_count != other.m_codec_count) return false;
  for (int i = 0; i < m_codec_count; i++) {
    const SmSDPcodec& a = m_codecs[i];
    const SmSDPcodec& b = other.m_codecs[i];
    if (a.kind != b.kind || a.payload_type != b.payload_type || a.nte_payload_type != b.nte_payload_type ||
        a.port != b.port || a.ptime != b.ptime || a.direction != b.direction || a.codec_id != b.codec_id ||
        !a.address.Equals(b.address))
      return false;
    // A missing fmtp and an empty one count as the same.
    if (cmn_stricmp(a.fmtp ? a.fmtp : "", b.fmtp ? b.fmtp : "") != 0) return false;
  }
  return true;
}

bool SmSDP::SameMediaAddress(const SmSDP& other, int index) const {
  if (index < 0 || index >= m_codec_count || index >= other.m_codec_count) return false;
  return m_codecs[index].kind == other.m_codecs[index].kind && m_codecs[index].address.Equals(other.m_codecs[index].address);
}

// Takes the next free slot and returns a pointer into m_codecs, or null when the array is full.
// The fmtp text is duplicated and belongs to the entry; an empty one is stored as null.
SmSDPcodec* SmSDP::AddEntry(int kind, int codec_id, int port, int payload_type, int nte, int ptime, int direction,
                            const char* fmtp, const SmIPaddr& address) {
  if (m_codec_count >= SM_SDP_MAX_CODECS) return nullptr;
  SmSDPcodec& c = m_codecs[m_codec_count++];
  c.kind = kind;
  c.codec_id = codec_id;
  c.port = port;
  c.payload_type = payload_type;
  c.nte_payload_type = nte;
  c.ptime = ptime;
  c.direction = direction;
  c.address = address;
  free(c.fmtp);
  c.fmtp = fmtp && *fmtp ? strdup(fmtp) : nullptr;
  c.supplement = nullptr;
  m_mask |= sdp_codec_bit(codec_id);
  return &c;
}

// Turns one payload number of an m= line into a codec entry; 1 when one was added, 0 when the
// number was passed over, with the reason appended to the log. Numbers from 96 up mean nothing
// without an rtpmap; lower ones have a fixed codec, and an rtpmap may only confirm it.
int SmSDP::CheckCodecLine(int kind, int pt, CKSString* log, int port, int ptime, int direction) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, "    pt=%d ", pt);
  *log += buffer;
  // Each kind has 128 slots: kind 1 with pt 97 uses slot 225. ParseBody has already limited pt to
  // 0..127, which keeps the index within the 256 slots.
  int index = (kind & 1) * 128 + pt;
  SdpSpan rtpmap{nullptr, 0}, fmtp{nullptr, 0};
  if (m_rtpmap) rtpmap = SdpSpan{m_rtpmap[index].ptr, m_rtpmap[index].len};
  if (m_fmtp) fmtp = SdpSpan{m_fmtp[index].ptr, m_fmtp[index].len};
  CKSString map = span_text(rtpmap.ptr, rtpmap.len);
  int id;
  if (pt >= 96) {
    if (map.IsEmpty()) {
      *log += "not defined";
      return 0;
    }
    id = sm_codec_id_by_name(map);
    if (id == SM_CODEC_NTE) {
      *log += "telephone-event";
      // telephone-event gets no entry of its own. Its number is kept per kind, and ParseBody
      // copies it to the entries at the end, since it may stand before or after the codecs on the
      // line.
      m_nte[kind & 1] = pt;
      return 0;
    }
    if (id == 0) {
      *log += "not supported";
      return 0;
    }
  } else {
    id = sm_codec_id_by_static_pt(pt);
    if (id == 0) {
      *log += "not supported";
      return 0;
    }
    if (!map.IsEmpty()) {
      int named = sm_codec_id_by_name(map);
      if (!sdp_same_codec(named, id)) {
        if (named != 0)
          snprintf(buffer, sizeof buffer, "invalid (pt=%d expected for %s)", sm_codec_static_pt(id),
                   sm_codec_rtpmap(id).GetString());
        else
          snprintf(buffer, sizeof buffer, "%.120s invalid (%s expected)", map.GetString(),
                   sm_codec_rtpmap(id).GetString());
        *log += buffer;
        return 0;
      }
    }
  }
  // Formats beyond the array's size are dropped with a log text, so the ones listed first are
  // kept.
  if (m_codec_count >= SM_SDP_MAX_CODECS) {
    *log += "not used";
    return 0;
  }
  snprintf(buffer, sizeof buffer, "codec=%d(%s)", id, sm_codec_display_name(id));
  *log += buffer;
  CKSString fmtp_text = span_text(fmtp.ptr, fmtp.len);
  // The entry starts with the session address; a c= line in the media section replaces it later in
  // the second pass.
  AddEntry(kind, id, port, pt, 0, ptime, direction, fmtp_text, m_address);
  if (!fmtp_text.IsEmpty()) {
    *log += " fmtp='";
    *log += fmtp_text;
    *log += "'";
  }
  return 1;
}

// Reads one SDES line. In the plain form word 0 is "crypto:1", word 1 the suite, word 2 the key
// and word 3 an option. In the acap form "acap:1" comes first and moves each of them one word on.
void SmSDP::ReadCrypto(int kind, int* word, const char* name, const char* value, int length, int acap) {
  SmCryptoDescr& d = m_crypto[kind & 1];
  int first = acap ? 1 : 0;  // the word holding "crypto:<tag>"
  SdpSpan tag_word = sdp_word_span(value, length, first);
  const char* colon = static_cast<const char*>(memchr(tag_word.ptr, ':', static_cast<size_t>(tag_word.len)));
  // For "crypto:1" the colon is at 6 and the word is 8 long, so one character is read and the tag
  // is 1. Without a colon the tag is 0.
  int tag = colon ? atoi(CKSString(colon + 1, tag_word.len - static_cast<int>(colon - tag_word.ptr) - 1)) : 0;
  (void)name;
  // A plain crypto line counts only under a SAVP profile. The acap form skips this test, as its
  // profile is the one offered as a capability.
  if (!acap && !(*word & SM_MLINE_SAVP)) {
    cmn_log(0, "SDP a:crypto ignored (%s proto)\n", sdp_profile_name(*word));
    return;
  }
  CKSString suite = span_text(sdp_word_span(value, length, first + 1).ptr, sdp_word_span(value, length, first + 1).len);
  SdpSpan key = sdp_word_span(value, length, first + 2);
  SdpSpan option = sdp_word_span(value, length, first + 3);
  if (cmn_stricmp(suite, kSuite) == 0) {
    if (d.m_flags == SM_CRYPTO_SDES) return;  // the first plain key stays
    // 47 is the 7 characters of "inline:" plus 40 of base64, which hold the suite's 30 bytes of
    // key and salt. Text after the key in the same word is not read.
    if (key.len >= 47 && starts_with(key.ptr, key.len, "inline:")) {
      uint8_t* bytes = base64_decode(key.ptr + 7, SM_CRYPTO_KEY_TEXT_LENGTH);
      if (bytes) {
        d.SetKey(bytes);
        memset(bytes, 0, SM_CRYPTO_KEY_LENGTH);
        delete[] bytes;
        d.m_tag = tag;
        d.m_flags = SM_CRYPTO_SDES;
        if (option.len == 17 && memcmp(option.ptr, "UNENCRYPTED_SRTCP", 17) == 0) d.m_flags |= SM_CRYPTO_UNENCRYPTED_SRTCP;
        return;
      }
    }
  }
  // Reached for another suite or an unusable key. A good line that follows still takes over,
  // because the refused mark does not stop the check above.
  if (d.m_flags != SM_CRYPTO_SDES) d.m_flags = SM_CRYPTO_REFUSED;
}

// Adds the DTLS side to the kind's descriptor from the fingerprint and setup attributes. It has to
// run after the first pass, when the attribute lists are complete and any SDES key has been read.
void SmSDP::ReadDtls(int kind) {
  const char* fingerprint = GetMediaAttr(kind, "fingerprint");
  if (!fingerprint || !*fingerprint) return;
  const char* blank = strchr(fingerprint + 1, ' ');
  if (!blank) return;
  CKSString hash(fingerprint, static_cast<int>(blank - fingerprint));
  const char* text = blank;
  while (*text == ' ') text++;
  int hash_size;
  // The number is what PrintCrypto writes behind "sha-", so 1 stands for sha-1. Other hash names,
  // or the same ones in capitals, leave the descriptor as it was.
  if (strcmp(hash, "sha-1") == 0) hash_size = 1;
  else if (strcmp(hash, "sha-256") == 0) hash_size = 256;
  else return;
  const char* setup = GetMediaAttr(kind, "setup");
  // 0 means no setup attribute or an unknown value, and PrintCrypto then writes no setup line.
  // Values 1 to 4 are also the indexes of its role table.
  int role = 0;
  if (setup) {
    if (cmn_stricmp(setup, "active") == 0) role = 1;
    else if (cmn_stricmp(setup, "passive") == 0) role = 2;
    else if (cmn_stricmp(setup, "actpass") == 0) role = 3;
    else if (cmn_stricmp(setup, "holdconn") == 0) role = 4;
  }
  SmCryptoDescr& d = m_crypto[kind & 1];
  // Flags and tag are saved before initDTLS because a descriptor that already has an SDES key gets
  // them back below and then offers both methods.
  bool had_sdes = (d.m_flags & SM_CRYPTO_SDES) != 0;
  int keep_flags = d.m_flags;
  int keep_tag = d.m_tag;
  d.initDTLS(1, role);
  d.ParseFingerprint(hash_size, text);
  // The crypto line's tag stays: an SDES answer must name the tag of the line it accepts.
  if (had_sdes) {
    d.m_flags = SM_CRYPTO_SDES | SM_CRYPTO_DTLS | (keep_flags & SM_CRYPTO_UNENCRYPTED_SRTCP);
    d.m_tag = keep_tag;
  }
}

void SmSDP::ParseBody(const char* text, int length, int srtp_mode) {
  if (!text || length < 1) return;
  // Keeps the received text, so Print on a parsed description gives back exactly what came in.
  m_raw = CKSString(text, length);
  // A private copy with a NUL at the end. The iterators and the payload spans read from it, and it
  // is released only by the destructor.
  m_parse_text = new char[length + 1];
  memcpy(m_parse_text, text, static_cast<size_t>(length));
  m_parse_text[length] = 0;
  int result = CKSDPMessage::Parse(m_parse_text, length);
  if (result == KSIP_STATE_EMPTY) {
    cmn_log(0, "SmSDP: empty SDP\n");
    return;
  }
  if (result != KSIP_STATE_PARSED) {
    cmn_log(0, "SmSDP: invalid SDP\n");
    m_status = -1;
    return;
  }
  // Refused until proven otherwise: each early return below leaves this value, and only the end of
  // the second pass sets 1.
  m_status = -1;
  // 128 payload numbers for each of two kinds. The slots start zeroed, so a number without an
  // attribute reads as an empty span.
  m_rtpmap = new Span[256]();
  m_fmtp = new Span[256]();

  int kind = SM_MEDIA_SESSION;
  int word = SM_MLINE_UNUSED;
  int directions[2] = {SM_DIR_NONE, SM_DIR_NONE};
  int ptimes[2] = {0, 0};
  bool used[2] = {false, false};
  CKSString user;
  bool ok = true;
  {
    CKHdrIterator it(m_parse_text, &m_headers);
    for (int found = it.First(); found && ok; found = it.Next()) {
      const char* v = it.GetValue();
      int vlen = it.GetValueLength();
      switch (it.GetId()) {
        case 'o': {
          SdpSpan w0 = sdp_word_span(v, vlen, 0), w1 = sdp_word_span(v, vlen, 1), w2 = sdp_word_span(v, vlen, 2);
          user = span_text(w0.ptr, w0.len);
          m_session_id = strtoull(span_text(w1.ptr, w1.len), nullptr, 10);
          m_session_version = strtoull(span_text(w2.ptr, w2.len), nullptr, 10);
          break;
        }
        case 's': {
          SdpSpan w0 = sdp_word_span(v, vlen, 0);
          m_session_name = line_text(w0.ptr, w0.len);
          break;
        }
        case 'c':
          // Only the session's address is read here. A media section's c= line waits for the
          // second pass, when the entries it applies to exist.
          if (kind == SM_MEDIA_SESSION && !ParseConnection(v, vlen, &m_address)) ok = false;
          break;
        case 'm': {
          SdpSpan w0 = sdp_word_span(v, vlen, 0), w1 = sdp_word_span(v, vlen, 1), w2 = sdp_word_span(v, vlen, 2);
          kind = sdp_media_type_index(span_text(w0.ptr, w0.len));
          word = kind;
          bool pass = CheckMediaProfile(&word, kind, span_text(w2.ptr, w2.len), srtp_mode);
          int port = atoi(span_text(w1.ptr, w1.len));
          // The first acceptable line of kind 0 or 1 is used. A second one of the same kind, a
          // port of 0 or a refused profile marks the line unused, yet it is still recorded, so
          // that Print writes a line for it in its place.
          if (pass && port >= 1 && (kind == 0 || kind == 1) && !used[kind]) used[kind] = true;
          else word |= SM_MLINE_UNUSED;
          if (m_mline_count < SM_SDP_MAX_MLINES) m_mlines[m_mline_count++] = word;
          else kind = SM_MEDIA_SESSION;
          break;
        }
        case 'a': {
          // No attribute holds a NUL; its texts would be kept cut there, and printed
          // again it would say something else ("rtpmap\0x:97 VP8" as an rtpmap line).
          if (memchr(v, '\0', static_cast<size_t>(vlen))) break;
          SdpSpan w0 = sdp_word_span(v, vlen, 0);
          CKSString name = span_text(w0.ptr, w0.len);
          int direction = sdp_direction_value(name);
          if (direction != SM_DIR_NONE) {
            // A session-level direction sets both kinds as a default; one inside a used media
            // section then overrides its own kind.
            if (kind == SM_MEDIA_SESSION) directions[0] = directions[1] = direction;
            else if (!(word & SM_MLINE_UNUSED) && kind <= 1) directions[kind & 1] = direction;
            break;
          }
          // Taken at any level of the description. 11 is the length of "x-media-op" plus its
          // colon, and the value ends at the first blank.
          if (starts_with(w0.ptr, w0.len, "x-media-op")) {
            m_x_media_op = w0.len > 11 ? CKSString(w0.ptr + 11, w0.len - 11) : CKSString();
            break;
          }
          if (kind == SM_MEDIA_SESSION) {
            AddAttrLine(kind, v, vlen);
            break;
          }
          // Attributes of an unused m= line are dropped here, or they would mix with those of the
          // used line of the same kind.
          if (word & SM_MLINE_UNUSED) break;
          int media = kind & 1;
          if (starts_with(w0.ptr, w0.len, "ptime:")) {
            ptimes[media] = atoi(name.GetString() + 6);
          } else if (starts_with(w0.ptr, w0.len, "maxptime:")) {
            // maxptime only fills a gap, and ptime overwrites, so ptime wins in either order.
            if (ptimes[media] == 0) ptimes[media] = atoi(name.GetString() + 9);
          } else if (starts_with(w0.ptr, w0.len, "rtpmap:") || starts_with(w0.ptr, w0.len, "fmtp:")) {
            bool is_rtpmap = w0.ptr[0] == 'r';
            int pt = atoi(name.GetString() + (is_rtpmap ? 7 : 5));
            // The number comes from the sender and indexes the table below; 128 with kind 0 would
            // land in the slots of kind 1.
            if (pt < 0 || pt > 127) break;
            int rest = 0;
            SdpSpan w1 = sdp_word_span(v, vlen, 1, &rest);
            Span* table = is_rtpmap ? m_rtpmap : m_fmtp;
            // Keeps everything from word 1 to the end of the line, blanks included: "fmtp:97 a=1;
            // b=2" stores "a=1; b=2". A repeated line for the same number replaces the earlier
            // one.
            table[media * 128 + pt] = Span{w1.ptr, rest};
          } else if (starts_with(w0.ptr, w0.len, "crypto:")) {
            ReadCrypto(kind, &word, name, v, vlen, 0);
          } else if (starts_with(w0.ptr, w0.len, "acap:") && starts_with(sdp_word_span(v, vlen, 1).ptr,
                                                                         sdp_word_span(v, vlen, 1).len, "crypto:")) {
            // The check ORs profile bits into the word it is given, so it works on a copy and the
            // line's own word stays unchanged if SRTP is refused.
            int probe = kind;
            if (CheckMediaProfile(&probe, kind, "RTP/SAVP", srtp_mode)) {
              word |= SM_MLINE_SAVP;
              // The word was stored when the m= line was read, so the added SAVP bit must be
              // written back for the second pass and Print to see it.
              if (m_mline_count > 0 && m_mline_count <= SM_SDP_MAX_MLINES) m_mlines[m_mline_count - 1] = word;
              ReadCrypto(kind, &word, name, v, vlen, 1);
            } else {
              AddAttrLine(kind, v, vlen);
            }
          } else {
            AddAttrLine(kind, v, vlen);
          }
          break;
        }
        default:
          break;
      }
    }
  }
  // The payload tables are still allocated on this path; the destructor releases them.
  if (!ok) return;
  m_origin = user + "/" + m_session_name;

  // Second pass: connection addresses of the media and the payload formats.
  {
    CKHdrIterator it(m_parse_text, &m_headers);
    int line = 0;
    kind = SM_MEDIA_SESSION;
    word = SM_MLINE_UNUSED;
    for (int found = it.First(); found; found = it.Next()) {
      const char* v = it.GetValue();
      int vlen = it.GetValueLength();
      if (it.GetId() == 'c') {
        // Before the first m= line this is the session's c= line, which the first pass has
        // handled.
        if (line == 0 || (word & SM_MLINE_UNUSED)) continue;
        SmIPaddr scratch;
        if (!ParseConnection(v, vlen, &scratch)) return;
        // At most one line of each kind is in use, so all entries of this kind belong to the
        // current section.
        for (int i = 0; i < m_codec_count; i++)
          if (m_codecs[i].kind == kind) m_codecs[i].address = scratch;
        continue;
      }
      if (it.GetId() != 'm') continue;
      // Lines are matched to the stored words by position. Those beyond SM_SDP_MAX_MLINES have no
      // word and count as unused.
      word = line < m_mline_count ? m_mlines[line] : SM_MLINE_UNUSED;
      line++;
      kind = word & 0xF;
      if (word & SM_MLINE_UNUSED) {
        cmn_log(0, "  m=%s -- not used\n", CKSString(v, vlen).GetString());
        continue;
      }
      int media = kind & 1;
      if (word & SM_MLINE_SAVP) ReadDtls(kind);
      SdpSpan w1 = sdp_word_span(v, vlen, 1);
      int port = atoi(span_text(w1.ptr, w1.len));
      char buffer[160];
      snprintf(buffer, sizeof buffer, "  m=%s RTPport=%d", MediaTypeName(kind), port);
      CKSString summary = buffer;
      if (ptimes[media]) {
        snprintf(buffer, sizeof buffer, " ptime=%d", ptimes[media]);
        summary += buffer;
      }
      if (word & SM_MLINE_SAVP) {
        const SmCryptoDescr& d = m_crypto[media];
        if (d.m_flags == SM_CRYPTO_DTLS) snprintf(buffer, sizeof buffer, " crypto:%d(dtls)", d.m_tag);
        else snprintf(buffer, sizeof buffer, " crypto:%d(%x)", d.m_tag, d.m_flags);
        summary += buffer;
      }
      summary += " ";
      summary += sdp_direction_attr(directions[media]);
      cmn_log(0, "%s\n", summary.GetString());
      // Formats start at word 3, after media, port and proto: "audio 5004 RTP/AVP 0 8" tries 0,
      // then 8, and stops at the empty word 5.
      for (int n = 3;; n++) {
        SdpSpan w = sdp_word_span(v, vlen, n);
        if (w.len < 1) break;
        int pt = atoi(CKSString(w.ptr, w.len));
        if (pt < 0 || pt > 127) {
          cmn_log(0, "    pt=%d must be in 0..127 range\n", pt);
          continue;
        }
        CKSString log;
        CheckCodecLine(kind, pt, &log, port, ptimes[media], directions[media]);
        cmn_log(0, "%s\n", log.GetString());
      }
    }
  }

  // With both present, each other video entry points to the RED entry and RED points to the ULPFEC
  // one, so a user of a video codec can follow the chain. With only one of them no links are made.
  SmSDPcodec* red = FindCodec(SM_CODEC_RED_VIDEO);
  SmSDPcodec* fec = FindCodec(SM_CODEC_ULPFEC);
  if (red && fec) {
    for (int i = 0; i < m_codec_count; i++)
      if (m_codecs[i].kind == SM_MEDIA_VIDEO && &m_codecs[i] != red && &m_codecs[i] != fec) m_codecs[i].supplement = red;
    red->supplement = fec;
    fec->supplement = nullptr;
  }
  // Done last, since the telephone-event number is known only after the whole m= line has been
  // read.
  for (int i = 0; i < m_codec_count; i++)
    if (m_codecs[i].kind <= 1) m_codecs[i].nte_payload_type = m_nte[m_codecs[i].kind];
  delete[] m_rtpmap;
  delete[] m_fmtp;
  // Nulled so that the destructor's delete[] has nothing left to free.
  m_rtpmap = m_fmtp = nullptr;
  if (m_codec_count == 0) {
    cmn_log(0, "SmSDP: no acceptable media streams\n");
    m_status = -1;
  } else {
    m_status = 1;
  }
}

// ---------------------------------------------------------------------------------------
// Printing.

void SmSDP::PrintAttrs(CKSString* out, int kind, const DtlsPrinted& skip) const {
  XKVList* list = m_attrs[kind];
  if (!list) return;
  for (XKVPair* p = list->first; p; p = p->next) {
    // An empty name would print as a bare "a=", which AddAttrLine ignores when read back.
    if (xkvpair_key_kind(p) != XKV_KEY_TEXT || !*xkvpair_key(p)) continue;
    // The crypto block writes these from the descriptor: the list's copies would repeat
    // them, one more each time a description is read and printed again.
    if ((skip.fingerprint && strcmp(xkvpair_key(p), "fingerprint") == 0) ||
        (skip.setup && strcmp(xkvpair_key(p), "setup") == 0))
      continue;
    *out += "a=";
    *out += line_text(xkvpair_key(p));
    if (xkvpair_type(p) == XKV_STRING) {
      *out += ":";
      *out += line_text(xkvpair_string(p));
    }
    *out += "\r\n";
  }
}

// Tells which DTLS lines the crypto block of this m= line will write, so that PrintAttrs can leave
// out the list's copies. Its conditions mirror those in Print and PrintCrypto; changing one side
// alone would repeat a line or lose it.
SmSDP::DtlsPrinted SmSDP::CryptoPrints(int word) const {
  DtlsPrinted printed;
  const int kind = word & 0xF;
  if ((word & SM_MLINE_UNUSED) || !FindMedia(kind, 0xFFFFFFFFu)) return printed;
  const SmCryptoDescr& d = m_crypto[kind & 1];
  if (!(word & SM_MLINE_SAVP) && !(d.m_flags & SM_CRYPTO_CAPNEG)) return printed;
  printed.fingerprint = (d.m_flags & SM_CRYPTO_DTLS) && d.m_fingerprint_length > 0;
  printed.setup = printed.fingerprint && d.m_setup > 0 && d.m_setup <= 4;
  return printed;
}

void SmSDP::PrintCrypto(CKSString* out, int index) const {
  const SmCryptoDescr& d = m_crypto[index];
  char buffer[256];
  if ((d.m_flags & SM_CRYPTO_DTLS) && d.m_fingerprint_length > 0) {
    char text[192];
    d.FingerprintText(text, sizeof text);
    snprintf(buffer, sizeof buffer, "a=fingerprint:sha-%d %s\r\n", d.m_hash_size, text);
    *out += buffer;
    static const char* const kRoles[] = {"", "a=setup:active\r\n", "a=setup:passive\r\n", "a=setup:actpass\r\n",
                                         "a=setup:holdconn\r\n"};
    if (d.m_setup > 0 && d.m_setup <= 4) *out += kRoles[d.m_setup];
  }
  if (d.m_flags & SM_CRYPTO_SDES) {
    char key[SM_CRYPTO_KEY_TEXT_LENGTH + 8];
    d.GetKeyBase64(key);
    bool capneg = (d.m_flags & SM_CRYPTO_CAPNEG) != 0;
    // Capability negotiation: the m= line keeps its plain profile, tcap offers RTP/SAVP, acap
    // carries the crypto line, and the pcfg line at the end joins the two, with t=1 and a=1 naming
    // their numbers.
    if (capneg) *out += "a=tcap:1 RTP/SAVP\r\n";
    snprintf(buffer, sizeof buffer, "%scrypto:%d %s inline:%s%s\r\n", capneg ? "a=acap:1 " : "a=", d.m_tag, kSuite, key,
             (d.m_flags & SM_CRYPTO_UNENCRYPTED_SRTCP) ? " UNENCRYPTED_SRTCP" : "");
    *out += buffer;
    memset(key, 0, sizeof key);
    memset(buffer, 0, sizeof buffer);
    if (capneg) *out += "a=pcfg:1 t=1 a=1\r\n";
  }
}

CKSString SmSDP::Print() {
  // While m_raw holds text, later changes to the members do not show in the result; Reset empties
  // it.
  if (!m_raw.IsEmpty()) return m_raw;
  CKSString out = "v=0\r\n";
  char buffer[512];
  CKSString product, version;
  sdp_identity(&product, &version);
  int local = sdp_local_index();
  const CKSString& advertised = sipconn_local[local].rtp_text;
  snprintf(buffer, sizeof buffer, "o=%s %llu %llu IN IP%d %s\r\n", product.GetString(),
           static_cast<unsigned long long>(m_session_id), static_cast<unsigned long long>(m_session_version),
           local == 0 ? 4 : 6,
           advertised.IsEmpty() ? (local == 0 ? "0.0.0.0" : "::") : advertised.GetString());
  out += buffer;
  // A session name from a received line, or set by anyone: printed as one line.
  const CKSString session_name = line_text(m_session_name);
  out += "s=";
  out += session_name.IsEmpty() ? CKSString("-") : session_name;
  out += "\r\n";
  int version_number = m_address.GetVersion();
  CKSString address = m_address.ToString(false);
  if (version_number == 0) {  // no address known: say so rather than print an invalid line
    version_number = local == 0 ? 4 : 6;
    address = local == 0 ? "0.0.0.0" : "::";
  }
  snprintf(buffer, sizeof buffer, "c=IN IP%d %s\r\nt=0 0\r\n", version_number, address.GetString());
  out += buffer;
  // Gathered over all m= lines in advance, because the session's attributes are printed before any
  // media section.
  DtlsPrinted in_media;  // what the media lines' crypto blocks write
  for (int i = 0; i < m_mline_count; i++) {
    const DtlsPrinted d = CryptoPrints(m_mlines[i]);
    in_media.fingerprint = in_media.fingerprint || d.fingerprint;
    in_media.setup = in_media.setup || d.setup;
  }
  PrintAttrs(&out, 2, in_media);
  for (int i = 0; i < m_mline_count; i++) {
    int word = m_mlines[i];
    int kind = word & 0xF;
    const SmSDPcodec* first = FindMedia(kind, 0xFFFFFFFFu);
    // An unused line keeps its place with port 0 and one filler format, because an m= line needs
    // at least one and an answer must have as many m= lines as its offer.
    if ((word & SM_MLINE_UNUSED) || !first) {
      snprintf(buffer, sizeof buffer, "m=%s 0 %s %s\r\n", MediaTypeName(kind), sdp_profile_name(word),
               kind == SM_MEDIA_VIDEO ? "34" : (word & SM_MLINE_UDPTL) ? "t38" : "0");
      out += buffer;
      continue;
    }
    snprintf(buffer, sizeof buffer, "m=%s %d %s", MediaTypeName(kind), first->port, sdp_profile_name(word));
    out += buffer;
    for (int n = 0; n < m_codec_count; n++) {
      if (m_codecs[n].kind != kind) continue;
      snprintf(buffer, sizeof buffer, " %d", m_codecs[n].payload_type);
      out += buffer;
    }
    // Stands last in the format list, and 0 means none. The first entry can speak for the kind, as
    // ParseBody gives all its entries the same number.
    int nte = first->nte_payload_type;
    if (nte) {
      snprintf(buffer, sizeof buffer, " %d", nte);
      out += buffer;
    }
    out += "\r\n";
    if (first->direction != SM_DIR_NONE) {
      out += sdp_direction_attr(first->direction);
      out += "\r\n";
    }
    PrintAttrs(&out, sdp_list_index(kind), CryptoPrints(word));
    for (int n = 0; n < m_codec_count; n++) {
      const SmSDPcodec& c = m_codecs[n];
      if (c.kind != kind) continue;
      // Written for static payload numbers as well, so a reader need not know their fixed meaning.
      snprintf(buffer, sizeof buffer, "a=rtpmap:%d %s\r\n", c.payload_type, sm_codec_rtpmap(c.codec_id).GetString());
      out += buffer;
      if (c.fmtp && *c.fmtp) {
        snprintf(buffer, sizeof buffer, "a=fmtp:%d ", c.payload_type);
        out += buffer;
        out += line_text(c.fmtp);
        out += "\r\n";
      }
    }
    if (nte) {
      // Events 0 to 15 are the DTMF digits 0-9, *, # and A-D.
      snprintf(buffer, sizeof buffer, "a=rtpmap:%d telephone-event/8000\r\na=fmtp:%d 0-15\r\n", nte, nte);
      out += buffer;
    }
    // An offer by capability has no SAVP bit in its word, so the descriptor's flag is asked too.
    if ((word & SM_MLINE_SAVP) || (m_crypto[kind & 1].m_flags & SM_CRYPTO_CAPNEG)) PrintCrypto(&out, kind & 1);
  }
  if (!m_x_media_op.IsEmpty()) {
    out += "a=x-media-op:";
    out += line_text(m_x_media_op);
    out += "\r\n";
  }
  // Kept so that repeated calls give the same text.
  m_raw = out;
  return out;
}
