// The engines' codec lists and the codec settings that the configured codec list hands
// down: default payload types and the Opus, G.729 and H.264 settings. The lists are built
// once, from the engines the glue objects registered; any thread may read them after.
#pragma once

#include "common2/src/base/CKSString.h"
#include "platform/video/webrtc_video.h"
#include "platform/voice/webrtc_voice.h"

extern "C" {

// Builds the engines' codec lists the first time engines exist; later calls do nothing.
void ksept_engine_codecs_init(void);
// Builds the lists and the id-to-entry index again from the registered engines.
void ksept_engine_codecs_build(void);
// The maxaveragebitrate of an fmtp (blanks ignored), 0 without one.
int ksept_opus_maxaveragebitrate(const char* fmtp);
// The engine's default payload type of a codec id, -1 when the engines lack it.
int ksept_engine_codec_pt(int id);
// The configured Opus fmtp: its maxaveragebitrate caps the send rate (6000..64000). 0.
int ksept_opus_config(int payload_type, const char* fmtp);
// The Opus cap in bit/s (20000 until configured).
int ksept_opus_bitrate_cap(void);
// The configured G.729 fmtp: "annexb=no" turns Annex B off by default. 0.
int ksept_g729_config(int payload_type, const char* fmtp);
// 1 when G.729 starts with Annex B, 0 when the configuration turned it off.
int ksept_g729_annexb_default(void);
// The configured H.264 entry; 0, or -1 when the fmtp is not usable here.
int ksept_h264_config(int payload_type, const char* fmtp);
// How well an offered H.264 fmtp fits the local settings: 2 x level plus the mode; -1
// for another profile or constraint flags, a mode above 1 or one other than a configured
// local mode.
int ksept_h264_score(const char* fmtp);

}  // extern "C"

// The answer's H.264 fmtp from the chosen offer entry's: its profile-level-id after the
// parse's normalisation, and its packetization mode when it gives one (empty without a
// source).
CKSString ksept_h264_fmtp(const char* offer_fmtp);

// True when the fmtp, with its spaces removed, holds "annexb=no".
bool ksept_g729_annexb_off(const char* fmtp);

// The engine entries of a codec id (audio ids from the audio list, other ids from the video
// list), null when the engines lack it; entries stay valid for the process.
const webrtc::CodecInst* ksept_engine_audio_codec(int id);
const webrtc::VideoCodec* ksept_engine_video_codec(int id);
// The position of the id's entry in its list, -1 when unsupported.
int32_t ksept_engine_codec_index(int id);

// The engines whose codec lists ksept_engine_codecs_init reads; set by the glue objects.
void ksept_engine_register(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video);
// Forgets an engine that goes away (only when it is the registered one).
void ksept_engine_unregister(webrtc::VoiceEngine* voice, webrtc::VideoEngine* video);
