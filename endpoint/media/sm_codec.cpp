/*
 * Answers questions about codecs from constant tables: names, payload types, clocks, packet times,
 * quality figures and the SRTP setting. Most answers index the table by codec id, while the name
 * lookup walks its rows from the top to the row of nulls. Bad input yields a fixed fallback such
 * as "?", 0 or -1 and is not reported otherwise. Nothing here changes after start, so calls need
 * no order.
 */
#include "sm_codec.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/cmn_text.h"

// The position of a row matters, because the accessors use the id as index. Where two rows share
// an SDP name, the earlier one wins a lookup without a clock: "red" gives 17, "red/90000" gives
// 18. Row 21 is reached by the name lookup, which returns its id 22; an index of 22 lands on the
// 8000 Hz row.
const SMcodecInfo sm_codec_table[33] = {
    {"?unknown", nullptr, nullptr, 0, 0, 0, 10, 0},
    {"PCM-8", nullptr, nullptr, 8000, 1, 160, 20, 20},
    {"PCM-16", "L16", nullptr, 8000, 2, 320, 20, 20},
    {"G.711/mu-law", "pcmu", "mulaw", 8000, 3, 160, 20, 20},
    {"G.711/A-law", "pcma", "alaw", 8000, 4, 160, 20, 20},
    {"G.723.1", "g723", "g7231", 8000, 5, 24, 30, 30},
    {"G.729", "g729", "g729a", 8000, 6, 10, 10, 20},
    {"Opus", "opus", nullptr, 48000, 7, -2, 20, 20},
    {"ComfortNoise", "CN", nullptr, 8000, 8, -2, 20, 20},
    {"iLBC", "iLBC", nullptr, 8000, 9, 50, 30, 30},
    {"GSM", "gsm", "gsmFR", 8000, 10, 33, 20, 20},
    {"MS-GSM", "msgsm", "gsmF", 8000, 11, 65, 40, 40},
    {"H.261", "h261", nullptr, 90000, 12, -1, -1, -1},
    {"H.263", "h263", nullptr, 90000, 13, -1, -1, -1},
    {"H.264", "h264", nullptr, 90000, 14, -1, -1, -1},
    {"VP8", "vp8", nullptr, 90000, 15, -1, -1, -1},
    {"VP9", "vp9", nullptr, 90000, 16, -1, -1, -1},
    {"RED/audio", "red", nullptr, 8000, 17, -2, 20, 20},
    {"RED/video", "red", nullptr, 90000, 18, -1, -1, -1},
    {"ulpfec", "ulpfec", nullptr, 90000, 19, -1, -1, -1},
    {"GenDATA", nullptr, nullptr, 1000, 20, -1, -1, -1},
    {"G.722", "g722", nullptr, 16000, 22, 160, 20, 20},
    {"G.722", "g722", nullptr, 8000, 22, 160, 20, 20},
    {"G.722.1", "g722.1", nullptr, 16000, 23, -1, 20, 20},
    {"G.722.1C", "g722.1c", nullptr, 32000, 24, -1, 20, 20},
    {"G.722.2", "AMR-WB", nullptr, 16000, 25, -1, 20, 20},
    {"AMR(NB)", "AMR", nullptr, 8000, 26, -1, 20, 20},
    {"iSAC/16kHz", "iSAC", nullptr, 16000, 27, -2, 30, 30},
    {"iSAC/32kHz", "iSAC", nullptr, 32000, 28, -2, 30, 30},
    {"reserved", nullptr, nullptr, 1000, 29, 0, 1, -1},
    {"RTP/(S)AVPF", nullptr, nullptr, 1000, 30, 0, 1, -1},
    {"NTE", "telephone-event", nullptr, 8000, 31, 0, 1, -1},
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
};

namespace {

// Static payload type of each id; -1 dynamic.
const int8_t kStaticPt[32] = {-1, -1, -1, 0,  8,  4,  18, -1, 13, -1, 3,  3,  31, 34, -1, -1,
                              -1, -1, -1, -1, -1, -1, 9,  -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Keeps row 0 and the terminating row out of the accessors.
bool in_range(int id) { return id >= 1 && id <= 31; }

}  // namespace

extern "C" const char* sm_codec_display_name(int id) {
  return in_range(id) ? sm_codec_table[id].display_name : "?";
}

extern "C" const char* sm_codec_sdp_name(int id) { return in_range(id) ? sm_codec_table[id].sdp_name : "?"; }

extern "C" const char* sm_codec_alias_name(int id) {
  return in_range(id) ? sm_codec_table[id].alternate_name : "?";
}

extern "C" int sm_codec_id_by_name(const char* text) {
  if (!text) return 0;
  const char* slash = strchr(text, '/');
  char name[64];
  int clock = 0;
  if (slash) {
    size_t n = static_cast<size_t>(slash - text);
    // The name must fit with its terminator, so 63 characters are the limit; a longer one is
    // refused, not cut.
    if (n >= sizeof(name)) return 0;
    memcpy(name, text, n);
    name[n] = 0;
    // atoi stops at the next slash, so "opus/48000/2" compares 48000. Text that is no number gives
    // 0, which accepts a row of any clock.
    clock = atoi(slash + 1);
  } else {
    if (strlen(text) >= sizeof(name)) return 0;
    strcpy(name, text);
  }
  for (const SMcodecInfo* row = sm_codec_table; row->display_name; ++row) {
    // Alternate names are not consulted: "pcmu" is found, "mulaw" is not.
    if (!row->sdp_name || cmn_stricmp(row->sdp_name, name) != 0) continue;
    if (clock != 0 && row->clock_rate != clock) continue;
    return row->id;
  }
  return 0;
}

extern "C" int sm_codec_id_by_static_pt(int pt) {
  // Tested first because the range check below would refuse 108.
  if (pt == 108) return SM_CODEC_H264;
  // Refusing negative values also keeps -1 from matching the dynamic entries of the map.
  if (pt < 0 || pt > 95) return 0;
  for (int id = 0; id < 32; ++id) {
    // Both GSM rows carry 3; the map answers GSM.
    if (kStaticPt[id] == pt) return id;
  }
  return 0;
}

extern "C" int sm_codec_static_pt(int id) { return id >= 0 && id <= 31 ? kStaticPt[id] : -1; }

// These names stand apart from the codec table; 15 has one although no id maps to it.
extern "C" const char* sm_static_pt_name(int pt) {
  switch (pt) {
    case 0: return "PCMU";
    case 3: return "GSM";
    case 4: return "G.723.1";
    case 8: return "PCMA";
    case 9: return "G.722";
    case 13: return "ComfortNoise";
    case 15: return "G.728";
    case 18: return "G.729";
    case 31: return "H.261";
    case 34: return "H.263";
    default: return pt >= 96 && pt <= 127 ? "dyn" : "?";
  }
}

// The result is the packet time itself, not a flag. A codec without a case here, Opus for
// instance, gets 0 for every time.
extern "C" int sm_codec_valid_ptime(int id, int ptime_ms) {
  switch (id) {
    case SM_CODEC_PCMU:
    case SM_CODEC_PCMA:
    case SM_CODEC_G729:
      return ptime_ms == 10 || ptime_ms == 20 || ptime_ms == 30 || ptime_ms == 40 ? ptime_ms : 0;
    case SM_CODEC_G723:
      return ptime_ms == 30 || ptime_ms == 60 ? ptime_ms : 0;
    case SM_CODEC_GSM:
    case SM_CODEC_MSGSM:
      return ptime_ms == 20 || ptime_ms == 40 ? ptime_ms : 0;
    default:
      return 0;
  }
}

extern "C" int sm_codec_is_wideband(int id) {
  // G.722 runs an 8000 Hz RTP clock over 16 kHz audio.
  if (id == SM_CODEC_G722) return 1;
  // The range check must come before the shift. The mask then keeps out video rows, whose 90000 Hz
  // clock would otherwise pass as wideband.
  if (!in_range(id) || !(SM_AUDIO_CODEC_MASK & (1u << id))) return 0;
  return sm_codec_table[id].clock_rate > 8000;
}

extern "C" void sm_codec_emodel_params(int id, int32_t* ie, float* bpl) {
  struct Row {
    int id;
    int32_t ie;
    float bpl;
  };
  static const Row kRows[] = {
      {SM_CODEC_PCMU, 0, 4.3f},    {SM_CODEC_PCMA, 0, 4.3f},  {SM_CODEC_G723, 15, 16.0f},
      {SM_CODEC_G729, 10, 19.0f},  {SM_CODEC_ILBC, 10, 5.0f}, {SM_CODEC_GSM, 20, 10.0f},
      {SM_CODEC_MSGSM, 20, 10.0f}, {SM_CODEC_G722, 5, 7.1f},  {SM_CODEC_ISAC16, 7, 5.0f},
      {SM_CODEC_ISAC32, 5, 5.0f},
  };
  // Values for a codec without a row in the list, such as AMR; either output pointer may be null.
  int32_t value_ie = 15;
  float value_bpl = 1.0f;
  for (const Row& row : kRows) {
    if (row.id == id) {
      value_ie = row.ie;
      value_bpl = row.bpl;
      break;
    }
  }
  if (ie) *ie = value_ie;
  if (bpl) *bpl = value_bpl;
}

CKSString sm_codec_rtpmap(int id) {
  if (id < 0 || id > 31) return CKSString("?");
  const SMcodecInfo& row = sm_codec_table[id == SM_CODEC_MSGSM ? SM_CODEC_GSM : id];
  if (!row.sdp_name) return CKSString("?");
  CKSString text;
  // Opus carries its channel count in SDP, so it reads "opus/48000/2".
  text.Format("%s/%d%s", row.sdp_name, row.clock_rate, id == SM_CODEC_OPUS ? "/2" : "");
  return text;
}

CKSString sm_media_opts_text(uint32_t mask) {
  if (mask == 0) return CKSString("0");
  if (mask == 0xFFFFFFFFu) return CKSString("-");
  auto has = [mask](int id) { return (mask & (1u << id)) != 0; };
  // Folds two codecs into one character, with a separate one for neither, so each position in the
  // text stays fixed.
  auto pick = [&has](int a, int b, char only_a, char only_b, char both, char neither) {
    return has(a) ? (has(b) ? both : only_a) : (has(b) ? only_b : neither);
  };
  // Traced for PCMU, PCMA and G.729 (mask 0x58): '7', then 9, then '-', '.', '.' and no video,
  // which reads "79-..;00".
  const char g711 = pick(SM_CODEC_PCMU, SM_CODEC_PCMA, 'u', 'a', '7', ':');
  // The weights 2, 3 and 9 give a different sum for every combination, at most 14, so one hex
  // digit tells them apart: G.722 with G.729 is B.
  const int g72x = (has(SM_CODEC_G722) ? 2 : 0) + (has(SM_CODEC_G723) ? 3 : 0) + (has(SM_CODEC_G729) ? 9 : 0);
  const char gsm = pick(SM_CODEC_GSM, SM_CODEC_MSGSM, 'f', 'm', 'g', '-');
  const char opus = pick(SM_CODEC_OPUS, SM_CODEC_ILBC, 'o', 'i', '$', '.');
  const char isac = pick(SM_CODEC_ISAC16, SM_CODEC_ISAC32, 's', 'S', '$', '.');
  // Each video codec has its own bit; all five together make 0x97, which fits the two digits.
  const int video = (has(SM_CODEC_H261) ? 1 : 0) + (has(SM_CODEC_H263) ? 2 : 0) + (has(SM_CODEC_H264) ? 4 : 0) +
                    (has(SM_CODEC_VP9) ? 16 : 0) + (has(SM_CODEC_VP8) ? 128 : 0);
  CKSString text;
  text.Format("%c%X%c%c%c;%02X", g711, g72x, gsm, opus, isac, video);
  return text;
}

extern "C" int sm_srtp_mode_from_config(const char* text) {
  if (!text) return 0xA;
  struct Word {
    const char* word;
    int value;
  };
  static const Word kWords[] = {
      {"disabled", 0x0}, {"disable", 0x0}, {"false", 0x0},    {"off", 0x0},       {"0", 0x0},
      {"enabled", 0xE},  {"enable", 0xE},  {"true", 0xE},     {"1", 0xE},         {"force", 0xF},
      {"forced", 0xF},   {"mandatory", 0xF}, {"allow", 0xA},  {"allowed", 0xA},   {"optional", 0xA},
      {"rfc5939", 0x5},  {"elective", 0xB}, {"both", 0xB},    {"DTLS", 0xD},
  };
  int flag = 0;
  CKSString word(text);
  const char* comma = strchr(text, ',');
  // A comma in first place is not split off, so the whole text is compared and ends at the
  // default.
  if (comma && comma > text) {
    const char* suffix = comma + 1;
    // "force,UEC" becomes 0x1F. An unknown suffix is ignored, so "force,x" is 0xF.
    if (cmn_stricmp(suffix, "UEC") == 0 || cmn_stricmp(suffix, "UNENCRYPTED_SRTCP") == 0) flag = 0x10;
    word = CKSString(text, static_cast<int>(comma - text));
  }
  for (const Word& w : kWords) {
    if (cmn_stricmp(word.GetString(), w.word) == 0) return flag | w.value;
  }
  // The flag is dropped along with an unknown word: "x,UEC" gives plain 0xA.
  return 0xA;
}
