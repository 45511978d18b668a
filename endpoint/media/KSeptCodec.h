// Codec objects: a codec id with the engines' own records of that codec, their payload
// types set to what the offer/answer agreed on. Made by the call leg's codec factory
// (KSeptSIPconn::CreateCodec), handed to a media leg, used on the main-loop thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/SmDoNotCopy.h"
#include "media/SMcodecBase.h"
#include "platform/video/webrtc_video.h"
#include "platform/voice/webrtc_voice.h"

class RTPpacket;

class KSeptCodec : public SMcodecBase, public SmDoNotCopy {
 public:
  // Copies the engine entries of the id (none for an id the engines lack).
  explicit KSeptCodec(int32_t codec_id);
  ~KSeptCodec() override;

  // Receive records get the local payload type, send records the remote one; 0.
  int Configure(int pt_in, int pt_out, const char* fmtp) override;
  virtual void Reset() {}

  // Of the audio record, else the video record, else what Configure was given (255
  // before): telephone events have no engine record, yet the legs filter by their types.
  int RecvPayloadType() const;
  int SendPayloadType() const;
  // 8 for another id; else the OR of 1 (receive types differ), 2 (send types differ),
  // 4 (fmtp texts differ); 0 when equal.
  int Compare(const KSeptCodec* other) const;

  const webrtc::CodecInst* AudioRecv() const { return m_audio_recv; }
  const webrtc::CodecInst* AudioSend() const { return m_audio_send; }
  const webrtc::CodecInst* CnRecord() const { return m_cn; }
  const webrtc::VideoCodec* VideoRecv() const { return m_video_recv; }
  const webrtc::VideoCodec* VideoSend() const { return m_video_send; }
  // The video glue sizes the send record to the camera before the engine gets it.
  webrtc::VideoCodec* MutableVideoSend() { return m_video_send; }
  const CKSString& Fmtp() const { return m_fmtp; }

 protected:
  webrtc::CodecInst* m_audio_recv;
  webrtc::CodecInst* m_audio_send;
  webrtc::VideoCodec* m_video_recv;
  webrtc::VideoCodec* m_video_send;
  webrtc::CodecInst* m_cn;
  CKSString m_fmtp;
  int m_pt_in = 255;
  int m_pt_out = 255;
};

// Opus: the send bit rate is the remote maxaveragebitrate, capped by the configured one.
class KSeptOpusCodec : public KSeptCodec {
 public:
  KSeptOpusCodec() : KSeptCodec(7) {}
  int Configure(int pt_in, int pt_out, const char* fmtp) override;
};

// G.729 keeps its own state in an object of its own; until then it carries the engine
// records like every other codec.
class KSeptG729codec : public KSeptCodec {
 public:
  KSeptG729codec() : KSeptCodec(6) {}
  // The payload steps of the media leg: G.729 frames to the engine's linear samples on
  // receive, back on send; 0 when the payload was replaced. Nothing to convert yet.
  virtual int Decode(RTPpacket* packet) {
    (void)packet;
    return -1;
  }
  virtual int Encode(RTPpacket* packet) {
    (void)packet;
    return -1;
  }
};

// Text for logs: up to 12 lines of 16 bytes, as the packet dumps write them.
CKSString ksept_hex_text(const void* bytes, int length);
