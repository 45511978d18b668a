// The codec list: built from the configuration's codecs domain, replaced by a list text,
// kept by the engine with the mask of the enabled codec ids.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "KSeptBase.h"
#include "KsEndpointCore.h"
#include "KsEpConfig.h"
#include "KsLogger.h"
#include "KsXML.h"
#include "common2/src/base/xkvlist.h"
#include "common2/src/base/xkvlist_text.h"
#include "media/sm_codec.h"

namespace {

// The fmtp pointer is the one GetValue returned, not a copy, so it is used only while
// SetCodecsFromConfig works on the tree.
struct SectionCodec {
  int payload_type;
  const char* fmtp;
};

// Accepts a list with or without its outer parentheses: "pcmu,pcma" is parsed as "(pcmu,pcma)".
// Null gives an empty list. The caller frees the result.
XKVList* parse_list(const char* text) {
  if (!text) return xkvlist_new();
  while (*text == ' ') ++text;
  if (*text == '(') return xkvlist_from_text(text);
  std::string wrapped = std::string("(") + text + ")";
  return xkvlist_from_text(wrapped.c_str());
}

// Reads a number stored as an integer or as text, so "101" gives 101. A pair of another type
// counts as present with value 0.
int pair_int(XKVList* list, const char* key, bool* present) {
  int flag = 0;
  *present = false;
  XKVPair* p = list ? xkvlist_find(list, key, &flag) : nullptr;
  if (!p) return 0;
  *present = true;
  if (xkvpair_type(p) == XKV_INT) return xkvpair_int(p);
  if (xkvpair_type(p) == XKV_STRING) return atoi(xkvpair_string(p));
  return 0;
}

const char* pair_text(XKVList* list, const char* key) {
  int flag = 0;
  XKVPair* p = list ? xkvlist_find(list, key, &flag) : nullptr;
  return p && xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : nullptr;
}

// Replaces the value of a key, or appends the pair.
void put_int(XKVList* list, const char* key, int value) {
  int flag = 0;
  if (XKVPair* p = xkvlist_find(list, key, &flag)) xkvlist_remove_pair(list, p);
  xkvlist_add_int(list, key, value);
}

void put_string(XKVList* list, const char* key, const char* value) {
  int flag = 0;
  if (XKVPair* p = xkvlist_find(list, key, &flag)) xkvlist_remove_pair(list, p);
  xkvlist_add_string(list, key, value);
}

}  // namespace

// A payload type of 0 means not given. 111 with fmtp "x=1" appends "=(pt=111,fmtp='x=1')"; with
// neither, nothing is appended and the codec name stands alone.
void ks_codec_params_text(CKSString* out, int pt, const char* fmtp) {
  if (!out) return;
  const bool has_fmtp = fmtp && *fmtp;
  if (pt != 0 && has_fmtp)
    *out += CKSString::Sprintf("=(pt=%d,fmtp='%s')", pt, fmtp);
  else if (pt != 0)
    *out += CKSString::Sprintf("=(pt=%d)", pt);
  else if (has_fmtp)
    *out += CKSString::Sprintf("=(fmtp='%s')", fmtp);
}

int KsEndpointCore::SetCodecs(const char* text) {
  if (!m_engine) return KS_FAILURE;
  return m_engine->SetCodecs(text) < 0 ? KS_FAILURE : KS_SUCCESS;
}

// Turns the configuration into the same list text that callers of SetCodecs pass, so both ways
// share the engine's checks. A null config means the core's own.
int KsEndpointCore::SetCodecsFromConfig(KsEpConfig* config) {
  if (!config) config = m_config;
  if (!config || !m_engine) return KS_FAILURE;
  KsXML* domain = KsXML::FindChild(KsXML::FindSibling(config->Tree(), "Korvane"), "codecs");
  CKSString text;
  if (!domain) {
    text = "pcmu,pcma";
  } else {
    KsXML* enabled = KsXML::FindChild(domain, "enabled");
    const char* audio = KsXML::GetValue(enabled, "audio");
    const char* video = KsXML::GetValue(enabled, "video");
    // With neither an audio nor a video list, every named section counts as enabled, in file
    // order.
    if ((!audio || !*audio) && (!video || !*video)) {
      for (KsXML* s = domain->child; s; s = s->next) {
        if (s->kind != KsXML::kSection || !s->name || !*s->name) continue;
        if (!text.IsEmpty()) text += ",";
        text += s->name;
        ks_codec_params_text(&text, KsXML::GetInt(s, "payload_type", 0), KsXML::GetValue(s, "fmtp"));
      }
    } else {
      // Keyed by codec id, so a section matches a list entry even when the two names differ but
      // give the same id. A later section with the same id replaces an earlier one.
      std::map<int, SectionCodec> sections;
      for (KsXML* s = domain->child; s; s = s->next) {
        if (s->kind != KsXML::kSection || !s->name) continue;
        const int id = sm_codec_id_by_name(s->name);
        if (id) sections[id] = SectionCodec{KsXML::GetInt(s, "payload_type", 0), KsXML::GetValue(s, "fmtp")};
      }
      // With one half missing, the comma stands at the start or end; entries without a name are
      // skipped below.
      std::string joined = std::string(audio ? audio : "") + "," + (video ? video : "");
      XKVList* list = parse_list(joined.c_str());
      xkvlist_rewind(list);
      while (XKVPair* p = xkvlist_next(list)) {
        const char* name = xkvpair_key_kind(p) == XKV_KEY_TEXT ? xkvpair_key(p) : nullptr;
        if (!name || !*name) continue;
        const int id = sm_codec_id_by_name(name);
        if (!id) continue;
        int pt = 0;
        const char* fmtp = nullptr;
        bool have_pt = false;
        if (xkvpair_type(p) == XKV_LIST) {
          XKVList* value = xkvpair_list(p);
          pt = pair_int(value, "pt", &have_pt);
          if (!have_pt) pt = pair_int(value, "payload_type", &have_pt);
          fmtp = pair_text(value, "fmtp");
        }
        auto section = sections.find(id);
        // Values written in the list win over the section's. With payload_type 111 in the section,
        // a bare entry gets 111, while one with pt=96 keeps 96.
        if (pt <= 0) pt = section != sections.end() ? section->second.payload_type : 0;
        if (!fmtp && section != sections.end()) fmtp = section->second.fmtp;
        if (!text.IsEmpty()) text += ",";
        text += name;
        ks_codec_params_text(&text, pt, fmtp);
      }
      // Names and fmtp texts may point into this list, so it is freed only once the text is
      // complete.
      xkvlist_free(list);
    }
  }
  return m_engine->SetCodecs(text) < 0 ? KS_FAILURE : KS_SUCCESS;
}

// Rebuilds m_codecs and m_codec_mask from nothing, so codecs left out of the text are dropped.
// Returns the number of accepted entries, or -4 when none of them is audio.
int KSeptBase::SetCodecs(const char* text) {
  ksept_engine_codecs_init();
  if (m_codecs) xkvlist_free(m_codecs);
  m_codecs = xkvlist_new();
  ks_log(KS_LOG_INFO, "KSept:SetCodecs(%s)\n", text ? text : "NULL");
  XKVList* input = parse_list(text);
  m_codec_mask = 0;
  int count = 0;
  xkvlist_rewind(input);
  while (XKVPair* p = xkvlist_next(input)) {
    const char* name = xkvpair_key_kind(p) == XKV_KEY_TEXT ? xkvpair_key(p) : nullptr;
    if (!name || !*name) continue;
    const int id = sm_codec_id_by_name(name);
    // Id 0 is an unknown name. An unsupported codec is logged and skipped, and the rest of the
    // list still counts.
    if (id == 0 || !(SM_CONFIGURABLE_CODEC_MASK & (1u << id))) {
      ks_log(KS_LOG_WARN, "KSeptCodec(%s) NOT SUPPORTED\n", name);
      continue;
    }
    // Copied because the input list is freed after the loop. The copy then goes into m_codecs,
    // except for telephone-event, where it is freed.
    XKVList* value = xkvpair_type(p) == XKV_LIST ? xkvlist_copy(xkvpair_list(p)) : nullptr;
    bool have = false;
    int pt = value ? pair_int(value, "pt", &have) : 0;
    const char* fmtp_in = value ? pair_text(value, "fmtp") : nullptr;
    CKSString fmtp(fmtp_in ? fmtp_in : "");
    // Codecs without a fixed payload type need one from the dynamic range 96 to 127. A missing pt
    // reads as 0 and is replaced, as 35 would be; the new number is written back so that m_codecs
    // shows the one in use.
    if (!(SM_FIXED_PT_MASK & (1u << id)) && (pt < 96 || pt > 127)) {
      pt = id == SM_CODEC_H264 ? 108 : ksept_engine_codec_pt(id);
      if (!value) value = xkvlist_new();
      put_int(value, "pt", pt);
    }
    if (id == SM_CODEC_OPUS) ksept_opus_config(pt, fmtp);
    if (id == SM_CODEC_G729) ksept_g729_config(pt, fmtp);
    // An empty or refused fmtp gives way to the default, which is configured and stored too, so
    // the codec settings and m_codecs agree.
    if (id == SM_CODEC_H264 && (fmtp.IsEmpty() || ksept_h264_config(pt, fmtp) < 0)) {
      fmtp = "profile-level-id=420028";
      ksept_h264_config(pt, fmtp);
      if (!value) value = xkvlist_new();
      put_string(value, "fmtp", fmtp);
    }
    // Stored as a plain number, not as a parameter list, so an fmtp given for it is not kept.
    if (id == SM_CODEC_NTE) {
      if (pt > 0)
        xkvlist_add_int(m_codecs, "telephone-event", pt);
      else
        xkvlist_add_empty(m_codecs, "telephone-event");
      if (value) xkvlist_free(value);
    } else {
      CKSString key = sm_codec_rtpmap(id);
      if (value)
        xkvlist_add_list_ref(m_codecs, key, value);
      else
        xkvlist_add_empty(m_codecs, key);
    }
    // ULPFEC brings in the video RED codec when the engine has a payload type for it. RED joins
    // the mask and the list but is not counted.
    if (id == SM_CODEC_ULPFEC) {
      const int red = ksept_engine_codec_pt(SM_CODEC_RED_VIDEO);
      if (red >= 0) {
        m_codec_mask |= 1u << SM_CODEC_RED_VIDEO;
        XKVList* red_value = xkvlist_new();
        xkvlist_add_int(red_value, "pt", red);
        xkvlist_add_list_ref(m_codecs, sm_codec_rtpmap(SM_CODEC_RED_VIDEO), red_value);
      }
    }
    m_codec_mask |= 1u << id;
    ++count;
  }
  xkvlist_free(input);
  CKSString summary;
  // Audio is required: a list with only video gives -4, though its codecs stay in m_codecs and the
  // mask.
  if (m_codec_mask & SM_AUDIO_CODEC_MASK)
    summary += ",audio";
  else
    count = -4;
  if (m_codec_mask & SM_VIDEO_CODEC_MASK) summary += ",video";
  const int dtmf_method = m_options ? m_options->GetEndpointOption(0) : -1;
  // Unless option 0 is 1, the list must hold a telephone-event entry. Without m_options the method
  // is -1, so the entry is required then too.
  if (dtmf_method != 1) {
    int flag = 0;
    XKVPair* nte = xkvlist_find(m_codecs, "telephone-event", &flag);
    int pt = -1;
    if (nte && xkvpair_type(nte) == XKV_INT) pt = xkvpair_int(nte);
    if (nte && xkvpair_type(nte) == XKV_LIST) {
      bool have = false;
      pt = pair_int(xkvpair_list(nte), "pt", &have);
      if (!have) pt = -1;
    }
    // An entry without a usable number is removed before the new one goes in, so the key is not
    // left there twice. The replacement has payload type 0.
    if (!nte || pt < 0) {
      if (nte) xkvlist_remove_pair(m_codecs, nte);
      pt = 0;
      xkvlist_add_int(m_codecs, "telephone-event", 0);
    }
    summary += CKSString::Sprintf(",NTE=%d", pt);
  }
  ks_log(KS_LOG_INFO, "codecs=%s(%d)%s\n", sm_media_opts_text(m_codec_mask).GetString(), count,
         summary.GetString());
  char* params = xkvlist_to_text(m_codecs);
  ks_log(KS_LOG_INFO, "params=%s\n", params ? params : "NULL");
  free(params);
  // Only the missing audio codec makes count negative, so an unsupported entry alone does not
  // cause this state.
  if (count < 0) m_state = KSEPT_CONFIG_FAILURE;
  return count;
}
