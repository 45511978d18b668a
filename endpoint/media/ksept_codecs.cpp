// The engines' codec lists and the codec settings that the configured list hands down.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ksept_codecs.h"
#include "core/KsLogger.h"
#include "sm_codec.h"

namespace {

std::atomic<webrtc::VoiceEngine*> g_voice{nullptr};
std::atomic<webrtc::VideoEngine*> g_video{nullptr};

std::mutex g_lists_lock;
bool g_lists_built = false;
// Engine default payload type per codec id; -1 when unsupported.
int g_codec_pt[32];

std::atomic<int> g_opus_cap{20000};
std::atomic<int> g_g729_annexb{1};

// The local H.264 settings.
struct H264Local {
  int payload_type = 108;
  int profile = 66;
  int constraints = 0;
  int level = 40;
  int mode = 0;
  int mode_configured = 0;
};
H264Local g_h264;

void build_lists() {
  for (int& pt : g_codec_pt) pt = -1;
  webrtc::VoECodec* codec = g_voice ? webrtc::VoECodec::GetInterface(g_voice) : nullptr;
  webrtc::ViECodec* vcodec = g_video ? webrtc::ViECodec::GetInterface(g_video) : nullptr;
  const int audio = codec ? codec->NumOfCodecs() : 0;
  const int video = vcodec ? vcodec->NumberOfCodecs() : 0;
  ks_log(KS_LOG_INFO, "webrtc-audio/video-codecs=%d/%d\n", audio, video);
  for (int i = 0; i < audio; ++i) {
    webrtc::CodecInst c;
    if (codec->GetCodec(i, c) != 0) {
      ks_log(KS_LOG_ERROR, "VoECodec:%s error %d\n", "GetCodec", codec->LastError());
      continue;
    }
    char text[64];
    snprintf(text, sizeof(text), "%s/%d", c.plname, c.plfreq);
    const int id = sm_codec_id_by_name(text);
    const char* verdict = "unsupported";
    char mapped[64] = "";
    if (id == 0 || (id == 2 && c.channels > 1)) {
    } else if (id == SM_CODEC_NTE) {
      verdict = "skipped";
    } else if (sm_codec_static_pt(id) == -1 || sm_codec_static_pt(id) == c.pltype) {
      g_codec_pt[id] = c.pltype;
      snprintf(mapped, sizeof(mapped), "> %d(%s)", id, sm_codec_display_name(id));
      verdict = mapped;
    } else {
      verdict = "skipped";
    }
    ks_log(KS_LOG_DEBUG, "audio-%d(pt=%d): %s (pkt=%d,%srate=%d) %s\n", i, c.pltype, text, c.pacsize,
           c.channels == 2 ? "stereo," : "", c.rate, verdict);
  }
  for (int i = 0; i < video; ++i) {
    webrtc::VideoCodec v;
    if (vcodec->GetCodec(i, v) != 0) {
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "GetCodec", vcodec->LastError());
      continue;
    }
    char text[64];
    snprintf(text, sizeof(text), "%s/90000", v.plName);
    const int id = sm_codec_id_by_name(text);
    if (id != 0) g_codec_pt[id] = v.plType;
    ks_log(KS_LOG_DEBUG, "video-%d(pt=%d): %s %s\n", i, v.plType, v.plName, id ? sm_codec_display_name(id) : "unsupported");
  }
  if (codec) codec->Release();
  if (vcodec) vcodec->Release();
}

// profile-level-id and packetization-mode of an fmtp; 0 without a profile-level-id,
// 4 with one, 5 with a mode too.
int parse_h264_fmtp(const char* fmtp, int* profile, int* constraints, int* level, int* mode) {
  *profile = 66;
  *constraints = 0;
  *level = 10;
  *mode = 0;
  const char* p = fmtp ? strstr(fmtp, "profile-level-id=") : nullptr;
  unsigned a = 0, b = 0, c = 0;
  if (!p || sscanf(p + 17, "%2x%2x%2x", &a, &b, &c) != 3) return 0;
  *profile = (b & 0x80) ? 66 : static_cast<int>(a);
  *constraints = static_cast<int>(b & 0x40);
  *level = static_cast<int>(c);
  const char* m = strstr(fmtp, "packetization-mode=");
  if (!m) return 4;
  *mode = atoi(m + 19);
  return 5;
}

}  // namespace

void ksept_engine_register(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video) {
  if (voice) g_voice = voice;
  if (video) g_video = video;
}

extern "C" void ksept_engine_codecs_init(void) {
  std::lock_guard<std::mutex> lock(g_lists_lock);
  if (g_lists_built) return;
  if (!g_voice && !g_video) {
    for (int& pt : g_codec_pt) pt = -1;
    return;
  }
  build_lists();
  g_lists_built = true;
}

extern "C" int ksept_engine_codec_pt(int id) {
  if (id < 0 || id > 31) return -1;
  std::lock_guard<std::mutex> lock(g_lists_lock);
  return g_lists_built ? g_codec_pt[id] : -1;
}

extern "C" int ksept_opus_config(int, const char* fmtp) {
  if (!fmtp) return 0;
  CKSString text(fmtp);
  text.Remove(' ');
  const int at = text.Find("maxaveragebitrate=");
  if (at < 0) return 0;
  const int value = atoi(text.GetString() + at + 18);
  if (value > 0) {
    g_opus_cap = value < 6000 ? 6000 : value > 64000 ? 64000 : value;
    ks_log(KS_LOG_INFO, "OpusCodec:config(bitrate=%.1fkbps)\n", value / 1000.0);
  }
  return 0;
}

extern "C" int ksept_opus_bitrate_cap(void) { return g_opus_cap; }

extern "C" int ksept_g729_config(int, const char* fmtp) {
  g_g729_annexb = fmtp && strstr(fmtp, "annexb=no") ? 0 : 1;
  return 0;
}

extern "C" int ksept_g729_annexb_default(void) { return g_g729_annexb; }

extern "C" int ksept_h264_config(int payload_type, const char* fmtp) {
  H264Local local;
  local.payload_type = payload_type;
  const int parsed = parse_h264_fmtp(fmtp, &local.profile, &local.constraints, &local.level, &local.mode);
  char reason[96] = "";
  if (parsed == 0) {
    snprintf(reason, sizeof(reason), "profile-level-id MUST be specified");
  } else if (parsed == 5) {
    if (local.mode < 0 || local.mode > 2)
      snprintf(reason, sizeof(reason), "packetization-mode=%d not supported", local.mode);
    else
      local.mode_configured = 1;
  }
  if (!reason[0] && local.profile != 66)
    snprintf(reason, sizeof(reason), "profile=0x%x(%d) not supported", local.profile, local.profile);
  if (reason[0]) {
    ks_log(KS_LOG_ERROR, "H264:config(%d,%s) fails: %s\n", payload_type, fmtp ? fmtp : "", reason);
    return -1;
  }
  g_h264 = local;
  ks_log(KS_LOG_INFO, "H264:config(%d,%s) ok\n", payload_type, fmtp ? fmtp : "");
  return 0;
}
