// The video engine's interfaces as the endpoint uses them: the engine, its eight
// sub-interfaces (GetInterface / Release, each with the engine's last error), its codec
// records and the external encoder and decoder objects. Two engines stand behind them.
// The null one (VideoEngine::Create) has no cameras (the calls that need one fail),
// renders nothing, sends nothing and answers every other call with success. The real
// engine (VideoEngine::CreateReal) has V4L2 cameras (vie_v4l2.h) and, when switched on,
// the test-pattern camera, rendering and image processing, and channels: RTP senders and
// receivers with VP8 (libvpx) or an external codec, RTCP with PLI and FIR (vie_channel.h).
// The null engine offers the codec list that the endpoint's video payload-type defaults
// come from (VP8 100, VP9 101, RED 116, ulpfec 117); the real one leaves VP9 out.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/os/webrtc_transport.h"

namespace webrtc {

class VoiceEngine;

// Transport and TraceCallback: platform/os/webrtc_transport.h (shared with the voice engine).

// Codec types of VideoCodec (an external codec takes the generic type).
enum VideoCodecType {
  kVideoCodecVP8 = 0,
  kVideoCodecVP9 = 1,
  kVideoCodecH264 = 2,
  kVideoCodecRED = 3,
  kVideoCodecULPFEC = 4,
  kVideoCodecGeneric = 6,
};

// Settings of one codec that only it reads; the key-frame interval (frames, 0 for the
// codec's own choice) is the one every codec of this engine reads.
struct VideoCodecSpecific {
  int keyFrameInterval;
  bool denoisingOn;
  bool frameDroppingOn;
};

struct VideoCodec {
  int codecType;
  char plName[32];
  unsigned char plType;
  uint16_t width;
  uint16_t height;
  unsigned startBitrate;  // kbps
  unsigned maxBitrate;
  unsigned minBitrate;
  unsigned char maxFramerate;
  VideoCodecSpecific codecSpecific;
  unsigned qpMax;
};

class VideoEngine {
 public:
  // The null engine.
  static VideoEngine* Create();
  // The capture engine: cameras, rendering and image processing are real.
  static VideoEngine* CreateReal();
  static bool Delete(VideoEngine*& engine);
  static int SetTraceFilter(uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

  virtual ~VideoEngine() = default;
};

class ViEInterface {
 public:
  // The references left; -1 when more were released than taken.
  virtual int Release() = 0;
  virtual int LastError() = 0;

 protected:
  virtual ~ViEInterface() = default;
};

class ViEBase : public ViEInterface {
 public:
  static ViEBase* GetInterface(VideoEngine* engine);
  virtual int Init() = 0;
  // null detaches.
  virtual int SetVoiceEngine(VoiceEngine* voice) = 0;
  virtual int CreateChannel(int& channel) = 0;
  virtual int DeleteChannel(int channel) = 0;
  virtual int StartSend(int channel) = 0;
  virtual int StopSend(int channel) = 0;
  virtual int StartReceive(int channel) = 0;
  virtual int StopReceive(int channel) = 0;
  // Lip sync with a voice channel of the attached voice engine (kept; the delays of the
  // two are not aligned).
  virtual int ConnectAudioChannel(int video_channel, int audio_channel) = 0;
  virtual int DisconnectAudioChannel(int video_channel) = 0;
};

// Raw picture formats of cameras and external renderers. 0..13 are real formats; the
// capture interface maps each camera format onto one of them.
enum RawVideoType {
  kVideoI420 = 0,
  kVideoYV12 = 1,
  kVideoYUY2 = 2,
  kVideoUYVY = 3,
  kVideoIYUV = 4,
  kVideoARGB = 5,  // bytes B, G, R, A
  kVideoRGB24 = 6,  // bytes B, G, R
  kVideoRGB565 = 7,
  kVideoARGB4444 = 8,
  kVideoARGB1555 = 9,
  kVideoMJPEG = 10,
  kVideoNV12 = 11,
  kVideoNV21 = 12,
  kVideoBGRA = 13,  // bytes A, R, G, B
  kVideoUnknown = 99
};
const int kRawVideoTypeLast = kVideoBGRA;
// The codec type of capture capabilities: cameras here deliver raw pictures.
const int kVideoCodecTypeUnknown = 7;

// One way a camera can capture. All 0 (codec type unknown) asks the engine to choose.
struct CaptureCapability {
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxFPS = 0;
  int32_t rawType = kVideoI420;
  int32_t codecType = kVideoCodecTypeUnknown;
  int32_t expectedCaptureDelay = 0;  // ms
  int32_t interlaced = 0;
};

// Last-error values of the capture, render and image-process interfaces.
enum ViEError {
  kViENoError = 0,
  kViEBaseInvalidChannelId = 12050,
  kViEBaseInvalidArgument = 12051,
  kViEBaseNotInitialized = 12052,
  kViEBaseChannelCreationFailed = 12053,
  kViEBaseAudioChannelNotConnected = 12054,
  kViECaptureDeviceDoesNotExist = 12004,
  kViECaptureDeviceInvalidChannelId = 12005,
  kViECaptureDeviceNotConnected = 12006,
  kViECaptureDeviceNotStarted = 12007,
  kViECaptureDeviceAlreadyStarted = 12008,
  kViECaptureDeviceAlreadyConnected = 12009,
  kViECaptureDeviceCapabilityInvalid = 12010,
  kViECaptureObserverAlreadyRegistered = 12011,
  kViECaptureObserverNotRegistered = 12012,
  kViECaptureDeviceOpenFailed = 12013,
  kViECaptureInvalidArgument = 12014,
  kViECaptureDeviceAlreadyAllocated = 12015,
  kViERenderInvalidRenderId = 12100,
  kViERenderAlreadyExists = 12101,
  kViERenderInvalidFormat = 12102,
  kViEImageProcessInvalidId = 12400,
  kViEImageProcessFilterExists = 12401,
  kViEImageProcessFilterDoesNotExist = 12402,
  kViECodecInvalidChannelId = 12200,
  kViECodecInvalidCodec = 12201,
  kViECodecNotSupported = 12202,
  kViECodecObserverAlreadyRegistered = 12203,
  kViECodecObserverNotRegistered = 12204,
  kViECodecInvalidArgument = 12205,
  kViECodecEncoderFailed = 12206,
  kViENetworkInvalidChannelId = 12500,
  kViENetworkTransportAlreadyRegistered = 12501,
  kViENetworkTransportNotRegistered = 12502,
  kViENetworkInvalidArgument = 12503,
  kViENetworkNotReceiving = 12504,
  kViERtpRtcpInvalidChannelId = 12600,
  kViERtpRtcpInvalidArgument = 12601,
  kViERtpRtcpNotSupported = 12602,
};

enum Brightness { Normal = 0, Bright = 1, Dark = 2 };
enum CaptureAlarm { AlarmRaised = 0, AlarmCleared = 1 };

// Called on the capture thread of the device it is registered for.
class ViECaptureObserver {
 public:
  virtual void BrightnessAlarm(int capture_id, Brightness brightness) = 0;
  // Frames delivered in the last second.
  virtual void CapturedFrameRate(int capture_id, unsigned char frame_rate) = 0;
  virtual void NoPictureAlarm(int capture_id, CaptureAlarm alarm) = 0;

 protected:
  virtual ~ViECaptureObserver() = default;
};

// Sees every I420 picture of the capture device (or channel) it is registered for, on
// the thread that delivers it, and may change it in place; answers the frame size.
class ViEEffectFilter {
 public:
  virtual int Transform(int size, unsigned char* frame_buffer, int64_t ntp_time_ms,
                        unsigned int timestamp, unsigned int width, unsigned int height) = 0;

 protected:
  virtual ~ViEEffectFilter() = default;
};

// Receives the pictures of one render id in the format it was added with.
class ExternalRenderer {
 public:
  // Before the first picture and whenever the size changes.
  virtual int FrameSizeChange(unsigned int width, unsigned int height,
                              unsigned int number_of_streams) = 0;
  virtual int DeliverFrame(unsigned char* buffer, int buffer_size, uint32_t time_stamp,
                           int64_t render_time_ms, void* handle) = 0;
  virtual bool IsTextureSupported() = 0;

 protected:
  virtual ~ExternalRenderer() = default;
};

// Where pictures of window renderers go: the GUI installs one (video_set_window_sink)
// and draws each picture into the window's rectangle. Called on the delivering thread.
class WindowFrameSink {
 public:
  virtual void RenderWindowFrame(void* window, unsigned int z_order, float left, float top,
                                 float right, float bottom, const unsigned char* i420,
                                 int size, unsigned int width, unsigned int height) = 0;

 protected:
  virtual ~WindowFrameSink() = default;
};

class ViECapture : public ViEInterface {
 public:
  static ViECapture* GetInterface(VideoEngine* engine);
  virtual int NumberOfCaptureDevices() = 0;
  // Name and unique id (NUL-terminated, cut to the given lengths) of camera list_number.
  virtual int GetCaptureDevice(unsigned int list_number, char* device_nameUTF8,
                               unsigned int device_nameUTF8Length, char* unique_idUTF8,
                               unsigned int unique_idUTF8Length) = 0;
  virtual int AllocateCaptureDevice(const char* unique_idUTF8, unsigned int unique_idUTF8Length,
                                    int& capture_id) = 0;
  virtual int ReleaseCaptureDevice(int capture_id) = 0;
  virtual int ConnectCaptureDevice(int capture_id, int video_channel) = 0;
  virtual int DisconnectCaptureDevice(int video_channel) = 0;
  virtual int StartCapture(int capture_id,
                           const CaptureCapability& capability = CaptureCapability()) = 0;
  virtual int StopCapture(int capture_id) = 0;
  virtual int NumberOfCapabilities(const char* unique_idUTF8,
                                   unsigned int unique_idUTF8Length) = 0;
  virtual int GetCaptureCapability(const char* unique_idUTF8, unsigned int unique_idUTF8Length,
                                   unsigned int capability_number,
                                   CaptureCapability& capability) = 0;
  virtual int RegisterObserver(int capture_id, ViECaptureObserver& observer) = 0;
  virtual int DeregisterObserver(int capture_id) = 0;
  // The size and rate a started device delivers its pictures at (also when it was started
  // with the default record and picked them itself); -1 while it is not started.
  virtual int GetCapturedFormat(int capture_id, CaptureCapability& capability) = 0;
};

// Frame types of encoded images and of an encoder's requests.
enum FrameType { kVideoFrameKey = 3, kVideoFrameDelta = 4 };

// Results of the external encoder and decoder operations.
const int32_t WEBRTC_VIDEO_CODEC_OK = 0;
const int32_t WEBRTC_VIDEO_CODEC_ERROR = -1;

// An I420 picture with three planes of their own (each stride x rows bytes).
class I420VideoFrame {
 public:
  enum Plane { kYPlane = 0, kUPlane = 1, kVPlane = 2 };
  // Copies the planes. 0, or -1 for a size or stride that does not fit.
  int CreateFrame(int size_y, const uint8_t* y, int size_u, const uint8_t* u, int size_v,
                  const uint8_t* v, int width, int height, int stride_y, int stride_u,
                  int stride_v);
  uint8_t* buffer(Plane p) { return planes_[p].data(); }
  const uint8_t* buffer(Plane p) const { return planes_[p].data(); }
  int allocated_size(Plane p) const { return static_cast<int>(planes_[p].size()); }
  int stride(Plane p) const { return strides_[p]; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool IsZeroSize() const { return width_ == 0 || height_ == 0; }
  void set_timestamp(uint32_t t) { timestamp_ = t; }
  uint32_t timestamp() const { return timestamp_; }
  void set_render_time_ms(int64_t t) { render_time_ms_ = t; }
  int64_t render_time_ms() const { return render_time_ms_; }

 private:
  std::vector<uint8_t> planes_[3];
  int strides_[3] = {0, 0, 0};
  int width_ = 0, height_ = 0;
  uint32_t timestamp_ = 0;
  int64_t render_time_ms_ = 0;
};

// Encoded bytes of one image (or, for an external codec, of one RTP payload).
struct EncodedImage {
  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
  uint32_t _timeStamp = 0;
  FrameType _frameType = kVideoFrameDelta;
  uint8_t* _buffer = nullptr;
  size_t _length = 0;  // bytes used
  size_t _size = 0;    // bytes allocated
  bool _completeFrame = false;
};

struct CodecSpecificInfo {
  int codecType = kVideoCodecGeneric;
};

class EncodedImageCallback {
 public:
  virtual int32_t Encoded(const EncodedImage& image, const CodecSpecificInfo* info) = 0;

 protected:
  virtual ~EncodedImageCallback() = default;
};

// An encoder the application brings (RegisterExternalSendCodec). Called on the thread
// that delivers the channel's pictures; Encoded is called back inside Encode.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual int32_t InitEncode(const VideoCodec* codec_settings, int32_t number_of_cores,
                             uint32_t max_payload_size) = 0;
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  // frame_types: what the engine asks for (kVideoFrameKey for a key frame), or null.
  virtual int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* info,
                         const std::vector<FrameType>* frame_types) = 0;
  virtual int32_t SetChannelParameters(uint32_t packet_loss, int rtt) = 0;
  virtual int32_t SetRates(uint32_t new_bit_rate_kbps, uint32_t frame_rate) = 0;
  virtual int32_t SetPeriodicKeyFrames(bool enable) = 0;
  virtual int32_t CodecConfigParameters(uint8_t* buffer, int32_t size) = 0;
};

class DecodedImageCallback {
 public:
  virtual int32_t Decoded(I420VideoFrame& decoded_image) = 0;
  virtual int32_t ReceivedDecodedReferenceFrame(uint64_t picture_id) = 0;
  virtual int32_t ReceivedDecodedFrame(uint64_t picture_id) = 0;

 protected:
  virtual ~DecodedImageCallback() = default;
};

// A decoder the application brings (RegisterExternalReceiveCodec). Called on the thread
// that hands the channel its packets; Decoded is called back inside Decode.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual int32_t InitDecode(const VideoCodec* codec_settings, int32_t number_of_cores) = 0;
  virtual int32_t Decode(const EncodedImage& input, bool missing_frames,
                         const CodecSpecificInfo* info, int64_t render_time_ms) = 0;
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Reset() = 0;
  virtual int32_t SetCodecConfigParameters(const uint8_t* buffer, int32_t size) = 0;
  virtual VideoDecoder* Copy() = 0;
};

// Once a second on the engine's thread, for the channels it is registered on.
class ViEEncoderObserver {
 public:
  // Frames and bits per second sent in the last second.
  virtual void OutgoingRate(int video_channel, unsigned int framerate, unsigned int bitrate) = 0;
  virtual void SuspendChange(int video_channel, bool is_suspended) = 0;

 protected:
  virtual ~ViEEncoderObserver() = default;
};

class ViEDecoderObserver {
 public:
  // On the receiving thread, when the first packet of another payload type arrives.
  virtual void IncomingCodecChanged(int video_channel, const VideoCodec& video_codec) = 0;
  // Frames decoded and bits per second received in the last second.
  virtual void IncomingRate(int video_channel, unsigned int framerate, unsigned int bitrate) = 0;
  virtual void DecoderTiming(int decode_ms, int max_decode_ms, int current_delay_ms,
                             int target_delay_ms, int jitter_buffer_ms,
                             int min_playout_delay_ms, int render_delay_ms) = 0;
  // The engine asks the sender for a key frame (it sends the request itself).
  virtual void RequestNewKeyFrame(int video_channel) = 0;

 protected:
  virtual ~ViEDecoderObserver() = default;
};

class ViECodec : public ViEInterface {
 public:
  static ViECodec* GetInterface(VideoEngine* engine);
  virtual int NumberOfCodecs() = 0;
  virtual int GetCodec(int index, VideoCodec& codec) = 0;
  virtual int SetSendCodec(int video_channel, const VideoCodec& codec) = 0;
  virtual int GetSendCodec(int video_channel, VideoCodec& codec) = 0;
  virtual int SetReceiveCodec(int video_channel, const VideoCodec& codec) = 0;
  // The next frame sent is a key frame.
  virtual int SendKeyFrame(int video_channel) = 0;
  virtual int RegisterEncoderObserver(int video_channel, ViEEncoderObserver& observer) = 0;
  virtual int DeregisterEncoderObserver(int video_channel) = 0;
  virtual int RegisterDecoderObserver(int video_channel, ViEDecoderObserver& observer) = 0;
  virtual int DeregisterDecoderObserver(int video_channel) = 0;
  virtual int GetSendCodecStatistics(int video_channel, unsigned int& key_frames,
                                     unsigned int& delta_frames) = 0;
  virtual int GetReceiveCodecStatistics(int video_channel, unsigned int& key_frames,
                                        unsigned int& delta_frames) = 0;
};

class ViEExternalCodec : public ViEInterface {
 public:
  static ViEExternalCodec* GetInterface(VideoEngine* engine);
  // The encoder of payload type pl_type (used once SetSendCodec names that type). The
  // caller keeps it alive until it is deregistered or the channel deleted.
  virtual int RegisterExternalSendCodec(int video_channel, unsigned char pl_type,
                                        VideoEncoder* encoder, bool internal_source = false) = 0;
  virtual int DeRegisterExternalSendCodec(int video_channel, unsigned char pl_type) = 0;
  virtual int RegisterExternalReceiveCodec(int video_channel, unsigned int pl_type,
                                           VideoDecoder* decoder, bool decoder_render = false,
                                           int render_delay = 0) = 0;
  virtual int DeRegisterExternalReceiveCodec(int video_channel, unsigned char pl_type) = 0;
};

class ViEImageProcess : public ViEInterface {
 public:
  static ViEImageProcess* GetInterface(VideoEngine* engine);
  virtual int RegisterCaptureEffectFilter(int capture_id, ViEEffectFilter& capture_filter) = 0;
  virtual int DeregisterCaptureEffectFilter(int capture_id) = 0;
  virtual int RegisterRenderEffectFilter(int video_channel, ViEEffectFilter& render_filter) = 0;
  virtual int DeregisterRenderEffectFilter(int video_channel) = 0;
};

// When a received packet arrived; -1 fields are not set.
struct PacketTime {
  int64_t timestamp = -1;   // us
  int64_t not_before = -1;  // us
};

class ViENetwork : public ViEInterface {
 public:
  static ViENetwork* GetInterface(VideoEngine* engine);
  // The caller keeps the transport alive until it is deregistered or the channel deleted.
  virtual int RegisterSendTransport(int video_channel, Transport& transport) = 0;
  virtual int DeregisterSendTransport(int video_channel) = 0;
  virtual int ReceivedRTPPacket(int video_channel, const void* data, int length,
                                const PacketTime& packet_time) = 0;
  virtual int ReceivedRTCPPacket(int video_channel, const void* data, int length) = 0;
};

// A render id is a capture id (the camera's own picture) or a video channel.
class ViERender : public ViEInterface {
 public:
  static ViERender* GetInterface(VideoEngine* engine);
  // Window form: the pictures go to the window sink with this placement (fractions of
  // the window, 0..1).
  virtual int AddRenderer(int render_id, void* window, unsigned int z_order, float left,
                          float top, float right, float bottom) = 0;
  // External form: the pictures go to the renderer in the given format.
  virtual int AddRenderer(int render_id, RawVideoType video_input_format,
                          ExternalRenderer* renderer) = 0;
  // Waits for a picture being delivered to it; afterwards the renderer is no longer called.
  virtual int RemoveRenderer(int render_id) = 0;
  virtual int StartRender(int render_id) = 0;
  virtual int StopRender(int render_id) = 0;
  virtual int ConfigureRender(int render_id, unsigned int z_order, float left, float top,
                              float right, float bottom) = 0;
};

enum ViEKeyFrameRequestMethod {
  kViEKeyFrameRequestNone = 0,
  kViEKeyFrameRequestPliRtcp = 1,
  kViEKeyFrameRequestFirRtp = 2,
  kViEKeyFrameRequestFirRtcp = 3,
};

class ViERTP_RTCP : public ViEInterface {
 public:
  static ViERTP_RTCP* GetInterface(VideoEngine* engine);
  virtual int SetLocalSSRC(int video_channel, unsigned int ssrc) = 0;
  virtual int GetLocalSSRC(int video_channel, unsigned int& ssrc) = 0;
  // Sending RED/FEC is not built: switching it on fails.
  virtual int SetFECStatus(int video_channel, bool enable, unsigned char payload_typeRED,
                           unsigned char payload_typeFEC) = 0;
  virtual int SetKeyFrameRequestMethod(int video_channel, ViEKeyFrameRequestMethod method) = 0;
  // Kept; no bandwidth is estimated.
  virtual int SetRembStatus(int video_channel, bool sender, bool receiver) = 0;
  // What the far end's last report block about our stream said, and the round trip.
  virtual int GetReceivedRTCPStatistics(int video_channel, unsigned short& fraction_lost,
                                        unsigned int& cumulative_lost,
                                        unsigned int& extended_max, unsigned int& jitter,
                                        int& rtt_ms) = 0;
  virtual int GetRTPStatistics(int video_channel, unsigned int& bytes_sent,
                               unsigned int& packets_sent, unsigned int& bytes_received,
                               unsigned int& packets_received) = 0;
};

// Installs the GUI's window sink (null: pictures of window renderers are dropped).
// Process-wide; the caller keeps the sink alive until it has installed another and every
// window renderer has been stopped (a picture may be on its way to the old one).
void video_set_window_sink(WindowFrameSink* sink);
// Lists the test-pattern camera after the system's cameras (process-wide; off at start).
void video_enable_test_camera(bool on);

// A decoded picture (I420) of a channel: its render effect filter, then its renderer. The
// channels' decoders hand their pictures here; 0, or -1 for an unknown channel.
int video_render_frame(VideoEngine* engine, int channel, const uint8_t* i420, int width,
                       int height, uint32_t timestamp);
// Pictures a channel received from the capture device connected to it.
int video_channel_capture_frames(VideoEngine* engine, int channel);
// A picture (I420, planes packed) for a channel's encoder, as a connected camera would
// hand it over (90 kHz timestamp); for pictures that come from elsewhere than a camera.
// 0, or -1 for an unknown channel or a bad picture; the null engine takes and drops it.
int video_send_frame(VideoEngine* engine, int channel, const uint8_t* i420, int width, int height,
                     uint32_t timestamp);
// Runs the engine thread's periodic work (RTCP, observers) at once.
void video_run_periodic(VideoEngine* engine);

// The null video engine's state, for tests.
uint32_t null_video_trace_filter();
TraceCallback* null_video_trace_callback();
VoiceEngine* null_video_voice_engine(VideoEngine* engine);

}  // namespace webrtc
