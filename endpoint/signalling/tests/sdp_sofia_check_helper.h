// The outside parser's view of a printed description against our model: media lines,
// ports, payload types, rtpmaps, fmtp texts, directions and crypto attributes.
#pragma once
#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>
#include <strings.h>

#include <string>

#include "media/sm_codec.h"
#include "signalling/SmSDP.h"

namespace sdptest {

// Checks a printed SDP text by reducing it and the SmSDP it came from to the same compact notation
// and comparing the two strings. sofia_view builds its string from what the Sofia-SIP parser read,
// model_view from the model's own media lines, codecs and crypto entries, and expect_sofia_agrees
// prints the model and compares them. The two builders must therefore keep the same field order,
// spacing and lower-cased codec names; a change to the notation in one needs the same change in
// the other.
inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns one line per media description. When there is no session or the sanity check fails, it
// sets error and returns an empty string; otherwise error is left untouched, so the caller passes
// it in empty.
inline std::string sofia_view(const std::string& text, std::string* error) {
  su_home_t home[1] = {SU_HOME_INIT(home)};
  sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), 0);
  std::string out;
  sdp_session_t* session = sdp_session(parser);
  if (!session) {
    *error = sdp_parsing_error(parser) ? sdp_parsing_error(parser) : "no session";
  } else if (sdp_sanity_check(parser) != 0) {
    *error = sdp_parsing_error(parser) ? sdp_parsing_error(parser) : "sanity check";
  } else {
    for (sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
      out += std::string("m=") + m->m_type_name + " " + std::to_string(m->m_port) + " " + m->m_proto_name;
      if (m->m_port == 0) {
        out += "\n";
        continue;
      }
      // Profiles the outside parser does not treat as RTP keep formats and maps as text.
      if (!m->m_rtpmaps) {
        for (sdp_list_t* f = m->m_format; f; f = f->l_next) {
          std::string pt = f->l_text, map, fmtp;
          for (sdp_attribute_t* a = m->m_attributes; a; a = a->a_next) {
            std::string value = a->a_value ? a->a_value : "";
            // The space is part of the compared prefix, so payload type "8" matches "8 PCMA/8000"
            // but not "80 ...". The same test drops attributes without a value.
            if (value.compare(0, pt.size() + 1, pt + " ") != 0) continue;
            if (strcasecmp(a->a_name, "rtpmap") == 0) map = lower(value.substr(pt.size() + 1));
            if (strcasecmp(a->a_name, "fmtp") == 0) fmtp = value.substr(pt.size() + 1);
          }
          out += " " + pt + ":" + map;
          if (!fmtp.empty()) out += "[" + fmtp + "]";
        }
      }
      for (sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next) {
        out += " " + std::to_string(r->rm_pt) + ":" + lower(r->rm_encoding) + "/" + std::to_string(r->rm_rate);
        if (r->rm_params) out += std::string("/") + r->rm_params;
        if (r->rm_fmtp) out += std::string("[") + r->rm_fmtp + "]";
      }
      out += " mode=" + std::to_string(static_cast<int>(m->m_mode));
      for (sdp_attribute_t* a = m->m_attributes; a; a = a->a_next)
        if (strcasecmp(a->a_name, "crypto") == 0) out += std::string(" crypto=") + (a->a_value ? a->a_value : "");
      out += "\n";
    }
  }
  // The result and the error text are std::string copies by now, so they outlive the parser and
  // its memory home.
  sdp_parser_free(parser);
  su_home_deinit(home);
  return out;
}

// The mask keeps bits 5 to 8 of the media line word, so the media kind in the low four bits has no
// influence: 0x42 gives 0x40 and "RTP/SAVP". A combination not listed, such as 0xA0, falls to
// "udp".
inline const char* sdp_proto_text(int word) {
  switch (word & 0x1E0) {
    case 0x00: return "RTP/AVP";
    case 0x20: return "RTP/AVPF";
    case 0x40: return "RTP/SAVP";
    case 0x60: return "RTP/SAVPF";
    case 0x80: return "udptl";
    default: return "udp";
  }
}

inline std::string model_view(const SmSDP& sdp) {
  std::string out;
  for (int i = 0; i < sdp.m_mline_count; i++) {
    int word = sdp.m_mlines[i];
    int kind = word & 0xF;
    const SmSDPcodec* first = sdp.FindMedia(kind, 0xFFFFFFFFu);
    // A line without a matching codec counts as unused too, which also guards the uses of first
    // below. Such a line shows port 0 and nothing after the protocol, as sofia_view does for port
    // 0.
    bool unused = (word & SM_MLINE_UNUSED) || !first;
    out += std::string("m=") + SmSDP::MediaTypeName(kind) + " " + std::to_string(unused ? 0 : first->port) + " " +
           sdp_proto_text(word);
    if (unused) {
      out += "\n";
      continue;
    }
    for (int n = 0; n < sdp.m_codec_count; n++) {
      const SmSDPcodec& c = sdp.m_codecs[n];
      if (c.kind != kind) continue;
      out += " " + std::to_string(c.payload_type) + ":" + lower(sm_codec_rtpmap(c.codec_id).GetString());
      if (c.fmtp) out += std::string("[") + c.fmtp + "]";
    }
    // The event payload type is kept beside the codecs, not among them, so it is appended last,
    // and zero means there is none.
    if (first->nte_payload_type)
      out += " " + std::to_string(first->nte_payload_type) + ":telephone-event/8000[0-15]";
    // The numbers are those of Sofia's sdp_mode_t: 0 inactive, 1 sendonly, 2 recvonly, 3 sendrecv,
    // which stays the default.
    int mode = 3;
    if (first->direction == SM_DIR_INACTIVE) mode = 0;
    if (first->direction == SM_DIR_SENDONLY) mode = 1;
    if (first->direction == SM_DIR_RECVONLY) mode = 2;
    out += " mode=" + std::to_string(mode);
    // The lowest bit of the kind picks one of two crypto entries. A key is expected only on an
    // SAVP line whose entry has SDES set and is not marked as capability negotiation.
    const SmCryptoDescr& d = sdp.m_crypto[kind & 1];
    if ((word & SM_MLINE_SAVP) && (d.m_flags & SM_CRYPTO_SDES) && !(d.m_flags & SM_CRYPTO_CAPNEG)) {
      char key[48];
      d.GetKeyBase64(key);
      out += " crypto=" + std::to_string(d.m_tag) + " AES_CM_128_HMAC_SHA1_80 inline:" + key +
             ((d.m_flags & SM_CRYPTO_UNENCRYPTED_SRTCP) ? " UNENCRYPTED_SRTCP" : "");
    }
    out += "\n";
  }
  return out;
}

// Prints the description (from the model) and checks the outside parser's view of it.
inline void expect_sofia_agrees(SmSDP* sdp) {
  sdp->m_raw.Empty();
  std::string text = sdp->Print().GetString();
  std::string error;
  std::string theirs = sofia_view(text, &error);
  // Both checks are non-fatal, so a rejected text reports the parser's error and then the empty
  // view against the model's.
  EXPECT_EQ("", error) << text;
  EXPECT_EQ(model_view(*sdp), theirs) << text;
}

}  // namespace sdptest
