// Codec objects: a codec id with the engines' own records of that codec, their payload
// types set to what the offer/answer agreed on. Made by the call leg's codec factory
// (KSeptSIPconn::CreateCodec), handed to a media leg, used on the main-loop thread.
#pragma once
#include <stdint.h>

#include <atomic>
#include <memory>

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

// G.729 in the packet path: the engine runs L16 under the G.729 payload type and the
// media leg converts each packet with Encode and Decode.
class KSeptG729codec : public KSeptCodec {
 public:
  KSeptG729codec();
  ~KSeptG729codec() override;
  // Annex B off when the remote fmtp says "annexb=no"; then the payload types.
  int Configure(int pt_in, int pt_out, const char* fmtp) override;
  // 10, 20, 30 or 40 ms; -1 for anything else.
  int SetPtime(int ptime_ms) override;
  // The payload steps of the media leg: the engine's PCM to G.729 frames on the send
  // thread, G.729 to PCM on the receive path; 0 when the payload was replaced, -1 when
  // the packet holds no whole frame and must be dropped.
  virtual int Encode(RTPpacket* packet);
  virtual int Decode(RTPpacket* packet);
  bool AnnexB() const { return m_annexb.load() != 0; }

 private:
  std::unique_ptr<uint64_t[]> m_encoder;
  std::unique_ptr<uint64_t[]> m_decoder;
  std::atomic<int32_t> m_annexb;
  uint8_t m_last_sid[2] = {0, 0};
};

// Text for logs: up to 12 lines of 16 bytes, as the packet dumps write them.
CKSString ksept_hex_text(const void* bytes, int length);
