// The glue to the video engine that the endpoint engine embeds. The engine comes from
// platform/video: the capture engine (a machine without a camera lists none and captures
// nothing; calls then send no local picture), or the null one where
// ksept_video_use_real_engine(false) asked for it. Created and deleted on the thread that
// initialises and stops the endpoint.
//
// A video media leg gets its channel here: created with the leg as its send transport,
// the receive codecs and the send codec from the leg's codec objects (the send codec
// sized to the camera), FEC, the camera, key-frame requests over RTCP, receive and send;
// and stopped and deleted again. Channel start and stop run on the main-loop thread; the
// codec observer is called on the engine's threads.
#pragma once

#include "common2/src/base/CKSString.h"
#include "platform/video/webrtc_video.h"

class KSeptCodec;
class KSeptRTPconn;
struct KSeptVideoLeg;

// The capture engine (true, the default) or the null one (false: tests that want no camera
// and no capture threads) for engines created later.
void ksept_video_use_real_engine(bool real);

// Sizes a codec object's send record for a camera format (null: no camera, the record's
// size at 30 fps) under a bit-rate limit (kbps, -1 none): frame-rate cap, start and
// maximum bit rate, key-frame interval (three seconds of frames). Appends ",<n>kbps" to
// text. 0, or -1 for an object without a send record.
int set_video_codec_caps(KSeptCodec* codec, CKSString* text, const webrtc::CaptureCapability* capture,
                         int max_kbps);

// Watches every channel's encoder and decoder: rates to the video statistics line, codec
// changes and key-frame requests to the log.
class KSeptViCodecObserver : public webrtc::ViEEncoderObserver, public webrtc::ViEDecoderObserver {
 public:
  void OutgoingRate(int channel, unsigned int frame_rate, unsigned int bit_rate) override;
  void SuspendChange(int channel, bool suspended) override;
  void IncomingCodecChanged(int channel, const webrtc::VideoCodec& codec) override;
  void IncomingRate(int channel, unsigned int frame_rate, unsigned int bit_rate) override;
  void DecoderTiming(int decode_ms, int max_decode_ms, int current_delay_ms, int target_delay_ms,
                     int jitter_buffer_ms, int min_playout_delay_ms, int render_delay_ms) override;
  void RequestNewKeyFrame(int channel) override;
  virtual ~KSeptViCodecObserver() = default;
  static KSeptViCodecObserver* Instance();
};

class KSeptVideoEngine {
 public:
  KSeptVideoEngine();
  ~KSeptVideoEngine();
  KSeptVideoEngine(const KSeptVideoEngine&) = delete;
  KSeptVideoEngine& operator=(const KSeptVideoEngine&) = delete;

  // Creates the engine and takes its interfaces (0, or -1 when it cannot be created);
  // Delete releases them and ends it.
  int Create();
  void Delete();
  webrtc::VideoEngine* Engine() const { return m_engine; }
  webrtc::ViEBase* Base() const { return m_base; }
  webrtc::ViECodec* Codec() const { return m_codec; }
  webrtc::ViEExternalCodec* External() const { return m_external; }
  webrtc::ViENetwork* Network() const { return m_network; }
  webrtc::ViERTP_RTCP* RtpRtcp() const { return m_rtp; }
  // The engine's last error, -1 without an engine.
  int LastError() const;

  // The leg's channel, started: 0 with the id in *channel, or -1 with no channel left.
  int StartChannel(int* channel, KSeptRTPconn* leg);
  // A new channel sending through the leg; its id, or -1.
  int CreateChannel(KSeptRTPconn* leg);
  void SetRecvCodec(int channel, KSeptCodec* codec, KSeptRTPconn* leg);
  // The leg's send codec for the active capture capability; 0, or -1 when the leg's codec
  // has no send record. A leg that is not a media leg keeps the channel's send codec and
  // only takes the capability's size and rate.
  int UpdateSendCodec(int channel, KSeptVideoLeg* leg);
  int SetSendCodec(int channel, KSeptCodec* codec, KSeptRTPconn* leg, const char* bitrate_text);
  // Stops and deletes the channel; *channel becomes -1.
  void StopChannel(int* channel, KSeptVideoLeg* leg);

 private:
  void FollowCapture(int channel, KSeptVideoLeg* leg);
  void ReleaseInterfaces();

  webrtc::VideoEngine* m_engine;
  webrtc::ViEBase* m_base = nullptr;
  webrtc::ViECodec* m_codec = nullptr;
  webrtc::ViEExternalCodec* m_external = nullptr;
  webrtc::ViENetwork* m_network = nullptr;
  webrtc::ViERTP_RTCP* m_rtp = nullptr;
};
