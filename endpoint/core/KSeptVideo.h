// The video side of the endpoint engine as the front ends and the media legs see it: the
// wanted capture format and viewport records of the API, what the video control reads and
// writes of a call's video leg, the engine's observer objects (capture observer, effect
// filter, external renderer), the local-video report and the video statistics line.
//
// The observers run on the video engine's threads; the local-video state they touch is
// guarded by mxVideo.
#pragma once
#include <stdint.h>

#include <atomic>

#include "platform/video/webrtc_video.h"

// A wanted capture format: 0 or less means "any"; a raw type outside 0..13 means any.
struct ks_capture_format {
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t raw_type;
};

// Window placement of a picture: edges as fractions of the window.
struct ks_viewport {
  void* window;
  int32_t z_order;
  float left;
  float top;
  float right;
  float bottom;
};

class KSeptViEfilter;
class KSeptXrenderer;

// What the video control keeps in a call's video leg. The media leg derives from it; the
// tests use it as it is. The renderer, the render filter and the viewport copy are owned.
struct KSeptVideoLeg {
  KSeptVideoLeg() = default;
  virtual ~KSeptVideoLeg();
  KSeptVideoLeg(const KSeptVideoLeg&) = delete;
  KSeptVideoLeg& operator=(const KSeptVideoLeg&) = delete;

  long leg_id = 0;
  int video_channel = -1;
  KSeptXrenderer* renderer = nullptr;
  KSeptViEfilter* render_filter = nullptr;
  int viewport_id = -1;
  ks_viewport* viewport = nullptr;
  uint8_t rendering = 0;  // guarded by mxVideo
  // The engine's list of legs with a video channel, newest first.
  KSeptVideoLeg* video_next = nullptr;
  KSeptVideoLeg* video_prev = nullptr;
  // Counts one rendered picture for the leg's received-video report (engine threads).
  virtual void CountVideoFrame() { ++frames; }
  std::atomic<int> frames{0};
};

// The one capture observer of the allocated camera.
class KSeptViCaptureObserver : public webrtc::ViECaptureObserver {
 public:
  void BrightnessAlarm(int capture_id, webrtc::Brightness brightness) override;
  void CapturedFrameRate(int capture_id, unsigned char frame_rate) override;
  void NoPictureAlarm(int capture_id, webrtc::CaptureAlarm alarm) override;
  virtual ~KSeptViCaptureObserver() = default;
  static KSeptViCaptureObserver* Instance();
};

// Watches the picture sizes of the capture device ("capture", tag -1) or of a leg's
// channel ("render", tag the render id); passes every picture on unchanged.
class KSeptViEfilter : public webrtc::ViEEffectFilter {
 public:
  KSeptViEfilter(const char* name, int tag, KSeptVideoLeg* leg);
  int Transform(int size, unsigned char* frame, int64_t ntp_time_ms, unsigned int timestamp,
                unsigned int width, unsigned int height) override;
  virtual ~KSeptViEfilter() = default;
  // Deletes the filter when given one.
  static void Release(KSeptViEfilter* filter);
  // The next picture is reported as a new size.
  void ResetSize() {
    m_width = -1;
    m_height = -1;
  }
  void SetLeg(KSeptVideoLeg* leg) { m_leg = leg; }
  int Tag() const { return m_tag; }

 private:
  const char* m_name;
  int m_tag;
  std::atomic<int> m_width;
  std::atomic<int> m_height;
  std::atomic<KSeptVideoLeg*> m_leg;
};

// Hands decoded pictures of one render target to the front end through the engine's
// frame hook (tag: the leg's id, or -1 for the local picture).
class KSeptXrenderer : public webrtc::ExternalRenderer {
 public:
  KSeptXrenderer(int tag, webrtc::RawVideoType format, KSeptVideoLeg* leg)
      : m_tag(tag), m_format(format), m_leg(leg) {}
  int FrameSizeChange(unsigned int width, unsigned int height, unsigned int number_of_streams) override;
  int DeliverFrame(unsigned char* buffer, int buffer_size, uint32_t time_stamp, int64_t render_time_ms,
                   void* handle) override;
  bool IsTextureSupported() override { return false; }
  virtual ~KSeptXrenderer() = default;
  webrtc::RawVideoType Format() const { return m_format; }
  void SetLeg(KSeptVideoLeg* leg) { m_leg = leg; }
  int Tag() const { return m_tag; }

 private:
  int m_tag;
  webrtc::RawVideoType m_format;
  std::atomic<KSeptVideoLeg*> m_leg;
};

// Local-video states (under mxVideo): 0 no local picture, -1 attached and waiting for the
// first picture, 1 shown.
int ks_local_video_state();
// The first picture of the local capture (capture id below 0): raises the device event
// (1, 0) once per start; false when the local picture is not attached any more.
bool ks_device_local_video_started(int capture_id, int width, int height);
// A picture size seen by a filter or renderer of the tag (-1: the local picture).
void ks_video_frame_size(int tag, int width, int height);
// Logs the per-picture lines of the filters and renderers.
extern std::atomic<bool> ks_video_debug;

// The video statistics line: capture rate, and the sending and receiving channels' rates
// (bit rates in bits per second). Printed before a value would be overwritten and as soon
// as all three are in.
void ks_video_stats_cap(int frame_rate);
void ks_video_stats_in(int channel, int frame_rate, int bit_rate);
void ks_video_stats_out(int channel, int frame_rate, int bit_rate);
void ks_video_checkpoint();
