// H.264 video (RFC 6184 payloads) through the codec kit of platform/h264kit: the local
// H.264 settings with the fmtp parse, score and answer text; the codec object of id 14
// with its own engine records, which registers its encoder and decoder with a video
// channel as external codecs; the encoder, which hands the engine one RTP payload per
// image (single NAL units or FU-A fragments); the decoder, which turns one access unit's
// payloads (each behind a start code) back into an Annex B stream for the kit.
//
// The codec object lives on the main-loop thread; the engine calls the encoder on its
// encoding thread and the decoder on its receiving thread. Closing a kit encoder or
// decoder holds the process-wide H.264 lock.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "common2/src/base/CKMutex.h"
#include "KSeptCodec.h"
#include "platform/h264kit/h264kit.h"

class RTPpacket;
class KSeptH264codec;

// The local H.264 settings (process-wide; set by ksept_h264_config).
struct KSeptH264local {
  int payload_type = 108;
  int profile = 66;
  int constraints = 0;  // only 0x40 is kept
  int level = 40;
  int mode = 0;
  int mode_configured = 0;
};
KSeptH264local ksept_h264_local();
void ksept_h264_set_local(const KSeptH264local& local);

// profile-level-id and packetization-mode of an fmtp: 0 without a (whole) profile-level-id
// (profile 66, constraints 0, level 10), 4 with one, 5 with a mode too. A constraint byte
// with constraint_set0 makes the profile Baseline; only bit 0x40 of it is kept.
int ksept_h264_parse_fmtp(const char* fmtp, int* profile, int* constraints, int* level, int* mode);
// The object's receive and send record before the caps size it: 352x288, 100 kbps.
void ksept_h264_default_codec(webrtc::VideoCodec* codec);

// The NAL facts of an H.264 RTP payload (from its first bytes): the type (for FU-A and
// FU-B the inner type), whether a NAL unit starts here, whether it is an IDR picture, and
// whether every trace shows the packet.
struct KSeptH264nal {
  int type = 0;
  bool start = false;
  bool key = false;
  bool trace_always = false;
};
KSeptH264nal ksept_h264_nal_info(const uint8_t* payload, int length, bool marker);
// The same of a packet's payload; sets the packet's trace-always flag.
KSeptH264nal ksept_h264_nal_info(RTPpacket* packet);

// Held while a kit encoder or decoder closes.
CKMutex& ksept_h264_lock();

class KSeptH264encoder : public webrtc::VideoEncoder {
 public:
  explicit KSeptH264encoder(KSeptH264codec* owner);
  ~KSeptH264encoder() override;
  int32_t InitEncode(const webrtc::VideoCodec* codec, int32_t cores, uint32_t max_payload) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::I420VideoFrame& frame, const webrtc::CodecSpecificInfo* info,
                 const std::vector<webrtc::FrameType>* frame_types) override;
  int32_t SetChannelParameters(uint32_t packet_loss, int rtt) override;
  int32_t SetRates(uint32_t bit_rate, uint32_t frame_rate) override;
  int32_t SetPeriodicKeyFrames(bool enable) override;
  int32_t CodecConfigParameters(uint8_t* buffer, int32_t size) override;

  // The next frame is a key frame; output is discarded until the next SPS.
  void SetReset() { m_reset = true; }
  bool ResetPending() const { return m_reset; }
  const h264kit::EncSettings& Settings() const { return m_settings; }

  // One NAL unit of the kit (no start code): payloads to the encode-complete callback.
  // Public for the tests, which drive it with units of chosen sizes.
  void Packetize(const uint8_t* nal, size_t size, uint32_t timestamp, int last);

 private:
  void Deliver(const uint8_t* data, size_t length, uint32_t timestamp, bool key);
  void FreePicture();

  h264kit::Encoder* m_kit = nullptr;
  KSeptH264codec* m_owner;
  h264kit::EncSettings m_settings;
  webrtc::EncodedImageCallback* m_callback = nullptr;
  std::atomic<bool> m_reset{false};
  std::vector<uint8_t> m_plane[3];
  int m_stride[3] = {0, 0, 0};
  std::vector<uint8_t> m_payload;
};

class KSeptH264decoder : public webrtc::VideoDecoder {
 public:
  // Largest reframed access unit.
  static constexpr size_t kMaxOutput = 2u << 20;

  KSeptH264decoder();
  ~KSeptH264decoder() override;
  int32_t InitDecode(const webrtc::VideoCodec* codec, int32_t cores) override;
  int32_t Decode(const webrtc::EncodedImage& input, bool missing_frames, const webrtc::CodecSpecificInfo* info,
                 int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Reset() override;
  int32_t SetCodecConfigParameters(const uint8_t* buffer, int32_t size) override;
  webrtc::VideoDecoder* Copy() override;

  // Position of the next 00 00 00 01 at or after from, searched up to 5 bytes before
  // the end; length when none.
  static size_t FindStartCode(const uint8_t* data, size_t length, size_t from);
  // The access unit (payloads behind start codes) as an Annex B stream into m_out: FU-A
  // fragments joined with their rebuilt header, STAP-A units each behind a start code.
  // Output is bounded by kMaxOutput and by the input plus two bytes per aggregated
  // unit; a unit that would pass it is dropped whole. The output's length.
  size_t Reframe(const uint8_t* data, size_t length);
  const std::vector<uint8_t>& Output() const { return m_out; }
  int DroppedUnits() const { return m_dropped.load(); }

  // ms, as the codec object's DecoderDelay describes.
  long Delay(int64_t now) const;

  void OnPicture(const h264kit::Picture& picture);

 private:
  // Appends n bytes when the bound allows; false otherwise.
  bool Put(const uint8_t* bytes, size_t n);
  void Dropped(int type, size_t size);

  h264kit::Decoder* m_kit = nullptr;
  std::atomic<int64_t> m_last_input{0};
  std::atomic<int64_t> m_last_picture{0};
  webrtc::DecodedImageCallback* m_callback = nullptr;
  std::vector<uint8_t> m_out;
  size_t m_bound = 0;
  std::atomic<int> m_dropped{0};
  int64_t m_drop_trace = 0;
};

class KSeptH264codec : public KSeptCodec {
 public:
  KSeptH264codec();
  ~KSeptH264codec() override;

  // Checks the remote fmtp against the local settings (-1 when incompatible) and takes
  // its packetization mode; the payload types as every codec object sets them.
  int Configure(int pt_in, int pt_out, const char* fmtp) override;
  // The next frame is an IDR picture; nothing goes out before its SPS.
  void Reset() override;

  // How far the decoder lags behind what arrived, in ms (the leg asks for a key frame
  // when it grows too large).
  virtual long DecoderDelay();
  // The decoder and encoder as the channel's external codecs of the receive and send
  // payload types, before the channel gets the records; 0 or below 0.
  virtual int RegisterRecvCodec(webrtc::ViEExternalCodec* external, int channel);
  virtual int RegisterSendCodec(webrtc::ViEExternalCodec* external, int channel);
  virtual void DeregisterRecvCodec(webrtc::ViEExternalCodec* external, int channel);
  virtual void DeregisterSendCodec(webrtc::ViEExternalCodec* external, int channel);

  int PacketizationMode() const { return m_mode; }
  int RemoteLevel() const { return m_remote_level; }
  KSeptH264encoder* Encoder() { return &m_encoder; }
  KSeptH264decoder* Decoder() { return &m_decoder; }

 private:
  KSeptH264encoder m_encoder;
  KSeptH264decoder m_decoder;
  int m_remote_level = 0;
  int m_mode = 0;
};
