// The engines' codec lists and the codec settings that the configured list hands down.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ksept_codecs.h"
#include "KSeptH264codec.h"
#include "core/KsLogger.h"
#include "sm_codec.h"

namespace {

// Registration changes these without g_lists_lock, hence the atomics.
std::atomic<webrtc::VoiceEngine*> g_voice{nullptr};
std::atomic<webrtc::VideoEngine*> g_video{nullptr};

// Guards the built flag, the index, and both arrays with their counts.
std::mutex g_lists_lock;
// Until this is set, the lookups report every codec as unsupported.
bool g_lists_built = false;
// Position of each codec id's entry in the audio or video list; -1 when unsupported.
int32_t g_index[32];
webrtc::CodecInst* g_audio = nullptr;
int g_audio_count = 0;
webrtc::VideoCodec* g_video_list = nullptr;
int g_video_count = 0;
// Arrays a rebuild replaced, kept (and reachable) for the process's life.
std::vector<std::unique_ptr<webrtc::CodecInst[]>> g_retired_audio;
std::vector<std::unique_ptr<webrtc::VideoCodec[]>> g_retired_video;

std::atomic<int> g_opus_cap{20000};
std::atomic<int> g_g729_annexb{1};

// Which list an id's index entry points into: video ids the video list, every other id
// (CN, RED/audio and the rest) the audio list.
bool in_video_list(int id) { return id > 0 && id < 32 && (SM_VIDEO_CODEC_MASK & (1u << id)) != 0; }

// The caller must hold g_lists_lock. The engines' entries are copied into fresh arrays, and the
// index is refilled from scratch.
void build_lists() {
  for (int32_t& i : g_index) i = -1;
  webrtc::VoECodec* codec = g_voice ? webrtc::VoECodec::GetInterface(g_voice) : nullptr;
  webrtc::ViECodec* vcodec = g_video ? webrtc::ViECodec::GetInterface(g_video) : nullptr;
  int audio = codec ? codec->NumOfCodecs() : 0;
  int video = vcodec ? vcodec->NumberOfCodecs() : 0;
  // A negative count is an engine error and is treated as an empty list, so the other list can
  // still be built.
  if (audio < 0) {
    ks_log(KS_LOG_ERROR, "VoECodec:%s error %d\n", "NumOfCodecs", codec->LastError());
    audio = 0;
  }
  if (video < 0) {
    ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "NumOfCodecs", vcodec->LastError());
    video = 0;
  }
  ks_log(KS_LOG_INFO, "webrtc-audio/video-codecs=%d/%d\n", audio, video);
  // A rebuild keeps the old arrays: readers on other threads may still hold entries.
  if (g_audio) g_retired_audio.emplace_back(g_audio);
  g_audio = audio ? new webrtc::CodecInst[audio]() : nullptr;
  g_audio_count = audio;
  for (int i = 0; i < audio; ++i) {
    webrtc::CodecInst& c = g_audio[i];
    if (codec->GetCodec(i, c) != 0) {
      ks_log(KS_LOG_ERROR, "VoECodec:%s error %d\n", "GetCodec", codec->LastError());
      // A failed entry stays as a blank, so later entries keep their positions. Its empty name
      // then yields id 0, which leaves it out of the index.
      c = webrtc::CodecInst();
    }
    // The name is printed with %s and looked up below, so it must be terminated whatever the
    // engine wrote.
    c.plname[sizeof(c.plname) - 1] = 0;
    char text[64];
    snprintf(text, sizeof(text), "%s/%d", c.plname, c.plfreq);
    // The lookup key is name and clock rate, in the form "opus/48000".
    const int id = c.plname[0] ? sm_codec_id_by_name(text) : 0;
    char verdict[64] = "unsupported";
    // Nothing to do here: the verdict stays "unsupported" and the id gets no index entry.
    if (id == 0 || (id == 2 && c.channels > 1)) {
    } else if (id == SM_CODEC_NTE) {
      // The legs register telephone events themselves.
      snprintf(verdict, sizeof(verdict), "skipped");
    } else if (sm_codec_static_pt(id) == -1 || sm_codec_static_pt(id) == c.pltype) {
      // Reached when the table gives -1 as the static payload type, or when the engine's default
      // equals it. If two entries map to one id, the later one wins.
      g_index[id] = i;
      snprintf(verdict, sizeof(verdict), "> %d(%s)", id, sm_codec_display_name(id));
    } else {
      snprintf(verdict, sizeof(verdict), "skipped");
    }
    ks_log(KS_LOG_INFO, "audio-%d(pt=%d): %s (pkt=%d,%srate=%d) %s\n", i, c.pltype, text, c.pacsize,
           c.channels == 2 ? "stereo," : "", c.rate, verdict);
  }
  if (g_video_list) g_retired_video.emplace_back(g_video_list);
  g_video_list = video ? new webrtc::VideoCodec[video]() : nullptr;
  g_video_count = video;
  for (int i = 0; i < video; ++i) {
    webrtc::VideoCodec& v = g_video_list[i];
    if (vcodec->GetCodec(i, v) != 0) {
      ks_log(KS_LOG_ERROR, "ViECodec:%s error %d\n", "GetCodec", vcodec->LastError());
      v = webrtc::VideoCodec();
    }
    v.plName[sizeof(v.plName) - 1] = 0;
    char text[64];
    // Video entries are looked up at a fixed 90000 clock, the usual RTP rate for video.
    snprintf(text, sizeof(text), "%s/90000", v.plName);
    const int id = v.plName[0] ? sm_codec_id_by_name(text) : 0;
    char verdict[64] = "unsupported";
    if (id != 0) {
      // Unlike audio, no payload type is compared; a later entry with the same id replaces the
      // earlier.
      g_index[id] = i;
      snprintf(verdict, sizeof(verdict), "> %d(%s)", id, sm_codec_display_name(id));
    }
    ks_log(KS_LOG_INFO, "video-%d(pt=%d): %s (%dx%d,%dkbps(%d-%d),%dfps) %s\n", i, v.plType, v.plName, v.width,
           v.height, v.startBitrate, v.minBitrate, v.maxBitrate, v.maxFramerate, verdict);
  }
  // The interfaces are reference counted, and the arrays hold copies, so both can be released now.
  if (codec) codec->Release();
  if (vcodec) vcodec->Release();
}

}  // namespace

void ksept_engine_register(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video) {
  if (voice) g_voice = voice;
  // A null argument leaves that engine's registration alone, so voice and video can register
  // separately.
  if (video) g_video = video;
}

void ksept_engine_unregister(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video) {
  webrtc::VoiceEngine* v = voice;
  // The exchange overwrites its expected value on failure, hence the local copy. An engine that
  // was replaced meanwhile stays registered, and lists already built are kept.
  if (voice) g_voice.compare_exchange_strong(v, nullptr);
  webrtc::VideoEngine* w = video;
  if (video) g_video.compare_exchange_strong(w, nullptr);
}

extern "C" void ksept_engine_codecs_init(void) {
  {
    std::lock_guard<std::mutex> lock(g_lists_lock);
    if (g_lists_built) return;
    // The built flag stays false here, so a call made after an engine registers still builds the
    // lists.
    if (!g_voice && !g_video) {
      for (int32_t& i : g_index) i = -1;
      return;
    }
  }
  // The lock has been released by now, because the build takes the same non-recursive mutex.
  ksept_engine_codecs_build();
}

extern "C" void ksept_engine_codecs_build(void) {
  std::lock_guard<std::mutex> lock(g_lists_lock);
  build_lists();
  g_lists_built = true;
}

extern "C" int ksept_engine_codec_pt(int id) {
  // An id belongs to just one list, so at most one of the two lookups can succeed.
  const webrtc::CodecInst* a = ksept_engine_audio_codec(id);
  if (a) return a->pltype;
  const webrtc::VideoCodec* v = ksept_engine_video_codec(id);
  return v ? v->plType : -1;
}

const webrtc::CodecInst* ksept_engine_audio_codec(int id) {
  // Video ids must be turned away, since their index counts positions in the other array.
  if (id <= 0 || id > 31 || in_video_list(id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_lists_lock);
  const int at = g_lists_built ? g_index[id] : -1;
  // The pointer outlives the lock because a rebuild retires the old array instead of freeing it.
  return at >= 0 && at < g_audio_count ? &g_audio[at] : nullptr;
}

const webrtc::VideoCodec* ksept_engine_video_codec(int id) {
  // This also limits the id to 1..31, which keeps the index access in range.
  if (!in_video_list(id)) return nullptr;
  std::lock_guard<std::mutex> lock(g_lists_lock);
  const int at = g_lists_built ? g_index[id] : -1;
  return at >= 0 && at < g_video_count ? &g_video_list[at] : nullptr;
}

int32_t ksept_engine_codec_index(int id) {
  if (id < 0 || id > 31) return -1;
  std::lock_guard<std::mutex> lock(g_lists_lock);
  // The position alone does not tell which list it belongs to. Id 0 is never indexed, so it gives
  // -1.
  return g_lists_built ? g_index[id] : -1;
}

extern "C" int ksept_opus_maxaveragebitrate(const char* fmtp) {
  if (!fmtp) return 0;
  CKSString text(fmtp);
  text.Remove(' ');
  const int at = text.Find("maxaveragebitrate=");
  if (at < 0) return 0;
  // The key with its equals sign is 18 characters long, and atoi stops at the first non-digit.
  // "maxaveragebitrate = 24000;stereo=1" gives 24000.
  return atoi(text.GetString() + at + 18);
}

extern "C" int ksept_opus_config(int, const char* fmtp) {
  const int value = ksept_opus_maxaveragebitrate(fmtp);
  // A missing or non-positive value keeps the earlier cap; 4000 is raised to 6000 and 510000
  // lowered to 64000.
  if (value > 0) g_opus_cap = value < 6000 ? 6000 : value > 64000 ? 64000 : value;
  ks_log(KS_LOG_INFO, "OpusCodec:config(bitrate=%.1fkbps)\n", value / 1000.0);
  return 0;
}

extern "C" int ksept_opus_bitrate_cap(void) { return g_opus_cap; }

extern "C" int ksept_g729_config(int, const char* fmtp) {
  // Each call decides anew, so an fmtp without "annexb=no", or a null one, turns Annex B back on.
  g_g729_annexb = ksept_g729_annexb_off(fmtp) ? 0 : 1;
  return 0;
}

extern "C" int ksept_g729_annexb_default(void) { return g_g729_annexb; }

bool ksept_g729_annexb_off(const char* fmtp) {
  if (!fmtp) return false;
  std::string packed;
  for (const char* c = fmtp; *c; ++c)
    if (*c != ' ') packed += *c;
  return packed.find("annexb=no") != std::string::npos;
}

extern "C" int ksept_h264_config(int payload_type, const char* fmtp) {
  KSeptH264local local;
  local.payload_type = payload_type;
  const int parsed = ksept_h264_parse_fmtp(fmtp, &local.profile, &local.constraints, &local.level, &local.mode);
  char reason[96] = "";
  // A parse result of 0 is rejected as lacking a profile, and only a result of 5 has its mode
  // checked and marked as configured. Other results go on with the mode left unconfigured.
  if (parsed == 0) {
    snprintf(reason, sizeof(reason), "profile-level-id MUST be specified");
  } else if (parsed == 5) {
    if (local.mode < 0 || local.mode > 2)
      snprintf(reason, sizeof(reason), "packetization-mode=%d not supported", local.mode);
    else
      local.mode_configured = 1;
  }
  // The first reason found is kept. Only profile 66 (0x42), Baseline, is accepted.
  if (!reason[0] && local.profile != 66)
    snprintf(reason, sizeof(reason), "profile=0x%x(%d) not supported", local.profile, local.profile);
  if (reason[0]) {
    ks_log(KS_LOG_ERROR, "H264:config(%d,%s) fails: %s\n", payload_type, fmtp ? fmtp : "", reason);
    return -1;
  }
  // Reached only after every check has passed, so a rejected fmtp leaves the earlier local
  // settings in force.
  ksept_h264_set_local(local);
  ks_log(KS_LOG_INFO, "H264:config(%d,%s) ok\n", payload_type, fmtp ? fmtp : "");
  return 0;
}
