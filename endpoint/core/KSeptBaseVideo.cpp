// The engine's video control: the camera and its capability, capture start, stop, pause
// and resume, viewports and external renderers of the local picture and of the legs'
// channels, the legs' capture connections, the observer objects and the statistics line.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "KSeptBase.h"
#include "KSeptDevList.h"
#include "KSeptMLC.h"
#include "KSeptVideo.h"
#include "KsLogger.h"

// Switches on the trace lines that the filters and renderers write for each frame.
std::atomic<bool> ks_video_debug{false};

namespace {

// Under mxVideo.
int g_local_video_state = 0;

// mxVideo with its trace lines.
class VideoLock {
 public:
  VideoLock() {
    ks_log(KS_LOG_DEBUG, "mxVideo.lock(th=%u)\n", ks_thread_id());
    mxVideo.Lock();
    // The local video state is read only after the lock is taken, as it is guarded by it.
    ks_log(KS_LOG_DEBUG, "mxVideo.locked(th=%u,lvs:%d)\n", ks_thread_id(), g_local_video_state);
  }
  ~VideoLock() {
    ks_log(KS_LOG_DEBUG, "mxVideo.unlock(th=%u)\n", ks_thread_id());
    mxVideo.Unlock();
  }
  // A copy would unlock mxVideo a second time.
  VideoLock(const VideoLock&) = delete;
  VideoLock& operator=(const VideoLock&) = delete;
};

// A value outside the range, such as -1, means that the caller has no wish for the raw type.
bool valid_raw(int raw) { return raw >= 0 && raw <= webrtc::kRawVideoTypeLast; }

// A width or height of 0 or less matches anything; a given one must match exactly. 640x0 fits both
// 640x480 and 640x360, but 640x480 does not fit 640x360.
bool fits_size(const ks_capture_format& w, const webrtc::CaptureCapability& c) {
  return (w.width <= 0 || w.width == c.width) && (w.height <= 0 || w.height == c.height);
}

// The rate is a minimum: a wish for 15 fps fits a 30 fps capability, because ChooseCapability can
// lower the rate afterwards.
bool fits_strictly(const ks_capture_format& w, const webrtc::CaptureCapability& c) {
  return fits_size(w, c) && (w.fps <= 0 || c.maxFPS >= w.fps) && (!valid_raw(w.raw_type) || c.rawType == w.raw_type);
}

CKSString format_text(const ks_capture_format* f) {
  char text[80];
  if (!f) return CKSString("(NULL)");
  snprintf(text, sizeof(text), "(%dx%d,%dfps,raw=%d)", f->width, f->height, f->fps, f->raw_type);
  return CKSString(text);
}

long leg_id(const KSeptVideoLeg* leg) { return leg ? leg->leg_id : 0; }

void log_viewport(const ks_viewport* v) {
  ks_log(KS_LOG_INFO, "KSept:viewport(%p,z:%d,%.2f-%.2fx%.2f-%.2f)\n", v->window, v->z_order,
         static_cast<double>(v->left), static_cast<double>(v->right), static_cast<double>(v->top),
         static_cast<double>(v->bottom));
}

// The statistics line's values (bits: 1 incoming, 2 outgoing, 4 capture).
struct VideoStats {
  // Guards all the fields; checkpoint_locked expects its caller to hold it.
  std::mutex lock;
  int bits = 0;
  int cap_fps = 0;
  // With -1 the first real channel counts as a change, which is harmless: with no bit set, the
  // checkpoint writes nothing.
  int out_channel = -1, out_fps = 0, out_bitrate = 0;
  int in_channel = -1, in_fps = 0, in_bitrate = 0;
};
VideoStats g_stats;

// Writes the values gathered since the last line, for example
// ",cap=30fps,out[2]=25fps(350.0kbps)", and clears them. The channel numbers stay, so that the
// next report can tell whether the channel changed.
void checkpoint_locked() {
  VideoStats& s = g_stats;
  char text[200];
  size_t n = 0;
  text[0] = 0;
  if (s.bits & 4) n += static_cast<size_t>(snprintf(text + n, sizeof(text) - n, ",cap=%dfps", s.cap_fps));
  // snprintf returns the length it wanted, so n can pass the end of the buffer. Without this test
  // the remaining size would wrap to a huge number.
  if ((s.bits & 2) && n < sizeof(text))
    n += static_cast<size_t>(snprintf(text + n, sizeof(text) - n, ",out[%d]=%dfps(%.1fkbps)", s.out_channel,
                                      s.out_fps, s.out_bitrate / 1000.0));
  if ((s.bits & 1) && n < sizeof(text))
    snprintf(text + n, sizeof(text) - n, ",inc[%d]=%dfps(%.1fkbps)", s.in_channel, s.in_fps, s.in_bitrate / 1000.0);
  if (text[0]) ks_log(KS_LOG_DEBUG, "vie:checkpoint%s\n", text);
  s.bits = 0;
  s.cap_fps = s.out_fps = s.out_bitrate = s.in_fps = s.in_bitrate = 0;
}

}  // namespace

// ---- records and observers -----------------------------------------------------------

KSeptVideoLeg::~KSeptVideoLeg() {
  // The leg owns all three objects. The engine must have let go of the renderer and the filter
  // before the leg is deleted, for nothing is unregistered here.
  delete renderer;
  KSeptViEfilter::Release(render_filter);
  delete viewport;
}

// One observer without state of its own serves all capture devices and lives until the process
// ends, so a device never outlasts its observer.
KSeptViCaptureObserver* KSeptViCaptureObserver::Instance() {
  static KSeptViCaptureObserver observer;
  return &observer;
}

void KSeptViCaptureObserver::BrightnessAlarm(int id, webrtc::Brightness brightness) {
  if (brightness == webrtc::Bright)
    ks_log(KS_LOG_WARN, "WebRTC:Brightness(id=%d)bright\n", id);
  else if (brightness == webrtc::Dark)
    ks_log(KS_LOG_WARN, "WebRTC:Brightness(id=%d)dark\n", id);
  else
    ks_log(KS_LOG_INFO, "WebRTC:Brightness(id=%d)normal\n", id);
}

void KSeptViCaptureObserver::CapturedFrameRate(int, unsigned char frame_rate) { ks_video_stats_cap(frame_rate); }

void KSeptViCaptureObserver::NoPictureAlarm(int id, webrtc::CaptureAlarm alarm) {
  // In WebRTC's enumeration a raised alarm is 0 and a cleared one is 1.
  if (alarm != 0)
    ks_log(KS_LOG_INFO, "WebRTC:NoPicureAlarm(id=%d)cleared\n", id);
  else
    ks_log(KS_LOG_WARN, "WebRTC:NoPicureAlarm(id=%d)raised\n", id);
}

KSeptViEfilter::KSeptViEfilter(const char* name, int tag, KSeptVideoLeg* leg)
    : m_name(name), m_tag(tag), m_width(-1), m_height(-1), m_leg(leg) {}

// Null is accepted, which callers without a filter rely on. The engine must no longer hold the
// filter.
void KSeptViEfilter::Release(KSeptViEfilter* filter) { delete filter; }

int KSeptViEfilter::Transform(int size, unsigned char*, int64_t, unsigned int, unsigned int width,
                              unsigned int height) {
  // The filter only watches: the frame is left alone and its size is returned as it came.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (ks_video_debug) ks_log(KS_LOG_DEBUG, "(t-frame[%d]:%dx%d)\n", m_tag, w, h);
  // Sizes start at -1, so the first frame counts as a change and is reported. ResetSize is used to
  // have the size reported again for a new viewport.
  if (w != m_width || h != m_height) {
    m_width = w;
    m_height = h;
    ks_log(KS_LOG_INFO, "%s-filter(%dx%d,size=%d)\n", m_name, w, h, size);
    ks_video_frame_size(m_tag, w, h);
  }
  // The pointer is read once, so that a SetLeg(nullptr) between the test and the call cannot lead
  // to a call on null.
  if (KSeptVideoLeg* leg = m_leg) leg->CountVideoFrame();
  return size;
}

int KSeptXrenderer::FrameSizeChange(unsigned int width, unsigned int height, unsigned int) {
  if (ks_video_debug) ks_log(KS_LOG_DEBUG, "(x-fsize[%d]:%ux%u)\n", m_tag, width, height);
  // The tag is the leg's id, or -1 for the local picture, and decides where ks_video_frame_size
  // sends the size.
  ks_video_frame_size(m_tag, static_cast<int>(width), static_cast<int>(height));
  return 0;
}

int KSeptXrenderer::DeliverFrame(unsigned char* buffer, int size, uint32_t, int64_t, void*) {
  if (ks_video_debug) ks_log(KS_LOG_DEBUG, "(x-frame[%d],size=%d)\n", m_tag, size);
  if (KSeptBase* b = KSeptBase::Instance()) b->OnRendererFrame(m_tag, buffer, size);
  if (KSeptVideoLeg* leg = m_leg) leg->CountVideoFrame();
  return 0;
}

// State 0 means no local picture, -1 one that waits for its first frame, 1 one that runs. The
// plain lock is used here, so asking writes no trace lines.
int ks_local_video_state() {
  mxVideo.Lock();
  const int s = g_local_video_state;
  mxVideo.Unlock();
  return s;
}

// A negative id stands for the local picture. Its first size moves the state from -1 to 1 and
// raises the started event once; later sizes reach only OnLocalVideo. In state 0 the late frame is
// ignored and the result is false.
bool ks_device_local_video_started(int capture_id, int width, int height) {
  if (capture_id < 0) {
    bool raise = false;
    {
      VideoLock lock;
      if (g_local_video_state == -1) {
        g_local_video_state = 1;
        raise = true;
      } else if (g_local_video_state != 1) {
        return false;
      }
    }
    // The event is raised after the lock is released, since its receiver may call back into
    // methods that take mxVideo.
    if (raise) {
      ks_log(KS_LOG_INFO, "ks_device_local_video_started(%dx%d)\n", width, height);
      ks_device_event e{KS_DEVICE_LOCAL_VIDEO_STARTED, 0};
      if (KSeptBase* b = KSeptBase::Instance()) b->OnDeviceEvent(&e);
    }
  }
  if (KSeptBase* b = KSeptBase::Instance()) b->OnLocalVideo(capture_id, width, height);
  return true;
}

void ks_video_frame_size(int tag, int width, int height) {
  // Tag -1 belongs to the capture filter and the local renderer; other tags go to the hook as they
  // are.
  if (tag == -1) {
    ks_device_local_video_started(-1, width, height);
    return;
  }
  if (KSeptBase* b = KSeptBase::Instance()) b->OnLocalVideo(tag, width, height);
}

void ks_video_stats_cap(int frame_rate) {
  std::lock_guard<std::mutex> lock(g_stats.lock);
  // A capture value still waiting would be overwritten, so it is written out first. Two capture
  // reports in a row give two lines; one report of each kind gives a single line as soon as all
  // three bits are set.
  if (g_stats.bits & 4) checkpoint_locked();
  g_stats.cap_fps = frame_rate;
  g_stats.bits |= 4;
  if (g_stats.bits == 7) checkpoint_locked();
}

void ks_video_stats_out(int channel, int frame_rate, int bit_rate) {
  std::lock_guard<std::mutex> lock(g_stats.lock);
  // A new channel also ends the current line, so values of channel 2 are never printed under
  // channel 3.
  if ((g_stats.bits & 2) || channel != g_stats.out_channel) checkpoint_locked();
  g_stats.out_channel = channel;
  g_stats.out_fps = frame_rate;
  g_stats.out_bitrate = bit_rate;
  g_stats.bits |= 2;
  if (g_stats.bits == 7) checkpoint_locked();
}

void ks_video_stats_in(int channel, int frame_rate, int bit_rate) {
  std::lock_guard<std::mutex> lock(g_stats.lock);
  // Same rule as for outgoing video: a repeated report or another channel closes the line first.
  if ((g_stats.bits & 1) || channel != g_stats.in_channel) checkpoint_locked();
  g_stats.in_channel = channel;
  g_stats.in_fps = frame_rate;
  g_stats.in_bitrate = bit_rate;
  g_stats.bits |= 1;
  if (g_stats.bits == 7) checkpoint_locked();
}

void ks_video_checkpoint() {
  std::lock_guard<std::mutex> lock(g_stats.lock);
  checkpoint_locked();
}

int start_the_capture() {
  KSeptBase* b = KSeptBase::Instance();
  return b ? b->StartTheCapture() : -1;
}

// ---- the camera and its capability ----------------------------------------------------

bool KSeptBase::ChooseCapability(int camera_id, ks_capture_format* wanted) {
  KSeptDevEntry e;
  if (!wanted || !m_vie_capture || !KSeptDevList::Instance().CopyById(camera_id, &e) || e.kind != KSEPT_DEV_CAP)
    return false;
  const char* key = e.key.GetString();
  const unsigned len = static_cast<unsigned>(strlen(key));
  const int n = m_vie_capture->NumberOfCapabilities(key, len);
  if (n < 0) {
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "NumberOfCapabilities", m_vie_capture->LastError());
    return false;
  }
  // strict takes the first capability that meets size, rate and raw type, loose the first that
  // meets the size alone. For 640x480 at 30 fps with capabilities of 15 and 30 fps, loose is the
  // first and strict the second, which wins.
  webrtc::CaptureCapability strict, loose;
  bool have_strict = false, have_loose = false;
  for (int i = 0; i < n && !have_strict; ++i) {
    webrtc::CaptureCapability c;
    if (m_vie_capture->GetCaptureCapability(key, len, static_cast<unsigned>(i), c) != 0) {
      ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "GetCaptureCapability", m_vie_capture->LastError());
      // One unreadable capability is skipped; the others are still considered.
      continue;
    }
    if (!fits_size(*wanted, c)) continue;
    if (!have_loose) loose = c, have_loose = true;
    if (fits_strictly(*wanted, c)) strict = c, have_strict = true;
  }
  // Nothing of the wanted size: the active capability and the caller's format stay as they were.
  if (!have_strict && !have_loose) return false;
  const webrtc::CaptureCapability& chosen = have_strict ? strict : loose;
  delete m_active_cap;
  m_active_cap = new webrtc::CaptureCapability(chosen);
  wanted->width = chosen.width;
  wanted->height = chosen.height;
  wanted->raw_type = chosen.rawType;
  // Wish 15 with a capability of 30 runs at 15. Wish 60, or 0 for no wish, gets the capability's
  // 30, and the caller's format is corrected to it.
  if (wanted->fps > 0 && wanted->fps < chosen.maxFPS)
    m_active_cap->maxFPS = wanted->fps;
  else
    wanted->fps = chosen.maxFPS;
  return true;
}

// Open fields never count as a difference, nor does a lower rate: with 30 fps active, a wish for
// 15 does not differ, while with 15 active a wish for 30 does.
bool KSeptBase::DiffersFromActive(const ks_capture_format& wanted) const {
  return !m_active_cap || !fits_strictly(wanted, *m_active_cap);
}

int KSeptBase::SetCamera(const KSeptDevEntry& camera, const ks_capture_format* wanted) {
  char text[80] = "";
  if (wanted)
    snprintf(text, sizeof(text), ",%dx%d,%dfps,raw=%d", wanted->width, wanted->height, wanted->fps, wanted->raw_type);
  ks_log(KS_LOG_INFO, "KSept:SetDevice(cap,%d%s)\n", camera.id, text);
  // Read before the release below, because stopping the capture clears the flags. A paused capture
  // counts too.
  const bool active = m_capture_active || m_capture_paused;
  ks_capture_format want = wanted ? *wanted : ks_capture_format{0, 0, 0, -1};
  // The camera is already held, so only its format can change. A null format or one the active
  // capability meets leaves it undisturbed.
  if (camera.id == m_camera && m_capture >= 0) {
    if (wanted && DiffersFromActive(want)) {
      if (active) {
        if (!m_capture_paused) PauseCapture();
        ResumeCapture(&want);
        return 1;
      }
      // Capture is idle, so the choice is only stored for the next start.
      ChooseCapability(m_camera, &want);
    }
    return 0;
  }
  // The old device is given back before the new one is allocated. If that allocation fails, no
  // camera is left selected.
  ReleaseCaptureDevice();
  if (AllocateCaptureDevice(camera.id, camera.key.GetString()) < 0) return -1;
  if (active)
    StartCaptureWithRenderers(wanted ? &want : nullptr);
  else if (wanted)
    ChooseCapability(m_camera, &want);
  return 0;
}

int KSeptBase::AllocateCaptureDevice(int camera_id, const char* unique_id) {
  ks_log(KS_LOG_INFO, "KSept:AllocateCaptureDevice(%d)\n", camera_id);
  if (!m_vie_capture || !unique_id) return -1;
  VideoLock lock;
  int capture = -1;
  const int r = m_vie_capture->AllocateCaptureDevice(unique_id, static_cast<unsigned>(strlen(unique_id)), capture);
  if (r != 0) {
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "AllocateCaptureDevice", m_vie_capture->LastError());
    // Callers test for a negative value, so a positive error code is turned into -1.
    return r < 0 ? r : -1;
  }
  // Capture id and camera id change together under the lock, and only after the engine has
  // allocated the device.
  m_capture = capture;
  m_camera = camera_id;
  KSeptDevList::Instance().SetSelected(KSEPT_DEV_CAP, camera_id);
  // A failed registration is only logged: capture works without the alarms and the frame rate
  // reports.
  if (m_vie_capture->RegisterObserver(capture, *KSeptViCaptureObserver::Instance()) != 0)
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "RegisterObserver", m_vie_capture->LastError());
  return r;
}

void KSeptBase::ReleaseCaptureDevice() {
  // Comes before the lock because StopCapture takes mxVideo itself.
  if (m_capture_active) StopCapture();
  KSeptViEfilter* filter = nullptr;
  {
    VideoLock lock;
    if (m_capture >= 0 && m_vie_capture && m_vie_capture->ReleaseCaptureDevice(m_capture) != 0)
      ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "ReleaseCaptureDevice", m_vie_capture->LastError());
    filter = m_capture_filter;
    m_capture_filter = nullptr;
    m_capture = -1;
    m_camera = -1;
    // The delivered format described this camera and must not steer the send codecs for the next
    // one.
    m_have_started_cap = false;
    KSeptDevList::Instance().SetSelected(KSEPT_DEV_CAP, -1);
  }
  // The engine let go of the filter with the device.
  KSeptViEfilter::Release(filter);
}

void KSeptBase::OnCameraGone() {
  // Read first, as the release clears the active flag through StopCapture.
  const bool active = m_capture_active || m_capture_paused;
  ReleaseDevice();
  // Capture resumes on another camera.
  if (active) m_capture_paused = 1;
}

// ---- capture ------------------------------------------------------------------------

int KSeptBase::StartCapture(const ks_capture_format* wanted) {
  const CKSString text = CKSString("KSept:StartCapture") + format_text(wanted);
  {
    VideoLock lock;
    // Only state 0 may start, which is what StopCapture leaves behind. The scope ends before the
    // camera is selected below, since allocating it takes the lock again.
    if (g_local_video_state != 0) {
      ks_log(KS_LOG_WARN, "%sfails(loc_video_state:%d)\n", text.GetString(), g_local_video_state);
      return -2;
    }
    ks_log(KS_LOG_INFO, "%s..\n", text.GetString());
  }
  if (m_camera < 0 || m_capture < 0) {
    // Without a camera the system's default is selected, which allocates it and sets m_capture.
    const int id = KSeptDevList::Instance().DefaultId(KSEPT_DEV_CAP);
    if (id < 0 || SetDevice(id) != 0 || m_capture < 0) return -1;
  }
  // A raw type alone does not start a new choice; the active capability is then kept, as it is for
  // a null format.
  if (wanted && (wanted->width > 0 || wanted->height > 0 || wanted->fps > 0)) {
    // The old choice is dropped first, so that a failed search leaves none rather than one from an
    // earlier request.
    delete m_active_cap;
    m_active_cap = nullptr;
    ks_capture_format want = *wanted;
    if (!ChooseCapability(m_camera, &want)) return -1;
  }
  return StartTheCapture();
}

int KSeptBase::StartTheCapture() {
  ks_log(KS_LOG_DEBUG, "start_the_capture(id=%d)...\n", m_capture);
  if (!m_vie_capture || m_capture < 0) return -1;
  // A default capability leaves the format to the engine.
  const webrtc::CaptureCapability none;
  if (m_vie_capture->StartCapture(m_capture, m_active_cap ? *m_active_cap : none) != 0) {
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "StartCapture", m_vie_capture->LastError());
    return -1;
  }
  {
    VideoLock lock;
    m_capture_active = 1;
    m_capture_paused = 0;
    // Without a chosen capability the engine picked the size: the send codecs follow it.
    webrtc::CaptureCapability delivered;
    m_have_started_cap = m_vie_capture->GetCapturedFormat(m_capture, delivered) == 0;
    if (m_have_started_cap) m_started_cap = delivered;
  }
  if (m_active_cap)
    ks_log(KS_LOG_INFO, "KSept:CaptureStarted(id=%d,%dx%d,%dfps,raw=%d)\n", m_capture, m_active_cap->width,
           m_active_cap->height, m_active_cap->maxFPS, m_active_cap->rawType);
  else
    ks_log(KS_LOG_INFO, "KSept:CaptureStarted(id=%d)\n", m_capture);
  for (KSeptVideoLeg* leg = m_video_legs; leg; leg = leg->video_next) {
    if (leg->video_channel < 0) continue;
    // The send codec is adapted before the camera is connected, so that the channel knows the size
    // when frames arrive. Without a known format the codec is left alone.
    if (CaptureFormat()) m_video.UpdateSendCodec(leg->video_channel, leg);
    // A leg that cannot be connected is logged and the others go on; the start still counts as
    // successful.
    if (m_vie_capture->ConnectCaptureDevice(m_capture, leg->video_channel) != 0)
      ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "ConnectCaptureDevice", m_vie_capture->LastError());
  }
  return 0;
}

void KSeptBase::StartCaptureWithRenderers(const ks_capture_format* wanted) {
  StartCapture(wanted);
  if (m_local_renderer && m_vie_render) {
    if (m_vie_render->AddRenderer(m_capture, m_local_renderer->Format(), m_local_renderer) == 0) {
      {
        VideoLock lock;
        // State 1 is set directly instead of -1: the picture moves to another camera, so no new
        // started event is raised for it.
        g_local_video_state = 1;
      }
      if (m_vie_render->StartRender(m_capture) != 0)
        ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
    } else {
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
    }
  }
  if (m_local_viewport && m_vie_render) {
    const ks_viewport& v = *m_local_viewport;
    if (m_vie_render->AddRenderer(m_capture, v.window, static_cast<unsigned>(v.z_order), v.left, v.top, v.right,
                                  v.bottom) == 0) {
      {
        VideoLock lock;
        g_local_video_state = 1;
      }
      // A filter that is still registered is told to report the size again. After a camera change
      // it went with the old device, so a new one is registered.
      if (m_capture_filter) {
        m_capture_filter->ResetSize();
      } else if (m_vie_image) {
        m_capture_filter = new KSeptViEfilter("capture", -1, nullptr);
        if (m_vie_image->RegisterCaptureEffectFilter(m_capture, *m_capture_filter) != 0)
          ks_log(KS_LOG_ERROR, "ViEImageProcess:%s error %d\n", "RegisterCaptureEffectFilter",
                 m_vie_image->LastError());
      }
      if (m_vie_render->StartRender(m_capture) != 0)
        ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
    } else {
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
    }
  }
  // StartTheCapture clears the mark only on success; here it goes in either case.
  m_capture_paused = 0;
}

int KSeptBase::StopCapture() {
  ks_log(KS_LOG_DEBUG, "KSept:StopCapture(id=%d)...\n", m_capture);
  // The engine is stopped outside the lock. The flags below are cleared even if it reports an
  // error.
  const int rc = m_vie_capture ? m_vie_capture->StopCapture(m_capture) : -1;
  if (rc != 0 && m_vie_capture)
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "StopCapture", m_vie_capture->LastError());
  ks_log(KS_LOG_INFO, "KSept:CaptureStopped(id=%d,rc:%d)\n", m_capture, rc);
  VideoLock lock;
  m_capture_active = 0;
  m_capture_paused = 0;
  // Lets the next StartCapture pass its state test.
  g_local_video_state = 0;
  return rc;
}

int KSeptBase::PauseCapture() {
  ks_log(KS_LOG_INFO, "KSept:PauseCapture(st:%d)\n", GetCaptureState());
  if (!m_capture_active) return -1;
  StopCapture();
  // Set after StopCapture, which clears it. The camera stays allocated, so renderers keep their
  // capture id.
  m_capture_paused = 1;
  return 1;
}

int KSeptBase::ResumeCapture(const ks_capture_format* wanted) {
  ks_log(KS_LOG_INFO, "KSept:ResumeCapture(st:%d)\n", GetCaptureState());
  if (!m_capture_paused) return -1;
  StartCapture(wanted);
  // StartCapture refuses any state but 0, so the state is set only afterwards. The picture was
  // merely paused and needs no started event.
  if (m_local_renderer || m_local_viewport) {
    VideoLock lock;
    g_local_video_state = 1;
  }
  if (wanted && m_active_cap)
    for (KSeptVideoLeg* leg = m_video_legs; leg; leg = leg->video_next)
      if (leg->video_channel >= 0) m_video.UpdateSendCodec(leg->video_channel, leg);
  return 1;
}

// 0 idle, 1 running, 2 paused.
int KSeptBase::GetCaptureState() { return m_capture_active ? 1 : m_capture_paused ? 2 : 0; }

int KSeptBase::NumberOfCapabilities(int camera_id) {
  KSeptDevEntry e;
  if (!m_vie_capture || !KSeptDevList::Instance().CopyById(camera_id, &e) || e.kind != KSEPT_DEV_CAP) return -1;
  const int n = m_vie_capture->NumberOfCapabilities(e.key.GetString(), static_cast<unsigned>(e.key.GetLength()));
  if (n < 0) ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "NumberOfCapabilities", m_vie_capture->LastError());
  return n < 0 ? -1 : n;
}

int KSeptBase::GetCapability(int camera_id, int index, ks_capture_format* out) {
  KSeptDevEntry e;
  // The format is written only on success. An index beyond the last capability is left to the
  // engine, whose error gives -1.
  if (!out || index < 0 || !m_vie_capture || !KSeptDevList::Instance().CopyById(camera_id, &e) ||
      e.kind != KSEPT_DEV_CAP)
    return -1;
  webrtc::CaptureCapability c;
  if (m_vie_capture->GetCaptureCapability(e.key.GetString(), static_cast<unsigned>(e.key.GetLength()),
                                          static_cast<unsigned>(index), c) != 0) {
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "GetCaptureCapability", m_vie_capture->LastError());
    return -1;
  }
  *out = ks_capture_format{c.width, c.height, c.maxFPS, c.rawType};
  ks_log(KS_LOG_DEBUG, "capture-%d: %dx%d (%dfps,raw=%d,codec=%d)\n", index, c.width, c.height, c.maxFPS, c.rawType,
         c.codecType);
  return 1;
}

// ---- viewports and renderers ---------------------------------------------------------

int KSeptBase::RenderTarget(const char* operation, KSeptVideoLeg* leg, int level) {
  // The engine draws a leg under its video channel and the local picture under the capture id. The
  // level applies only to the failure line: adding without a target is an error, removing without
  // one is just information.
  const int id = leg ? leg->video_channel : m_capture;
  if (!m_vie_render || id < 0) {
    if (leg)
      ks_log(level, "KSept:%s(no-video,leg=%ld)\n", operation, leg_id(leg));
    else
      ks_log(level, "KSept:%s(no-active-capture)\n", operation);
    return -1;
  }
  if (leg)
    ks_log(KS_LOG_INFO, "KSept:%s(leg=%ld,id=%d)\n", operation, leg_id(leg), id);
  else
    ks_log(KS_LOG_INFO, "KSept:%s(id=%d)\n", operation, id);
  return id;
}

int KSeptBase::AddViewport(KSeptVideoLeg* leg, const ks_viewport* v) {
  if (!v) return -1;
  const int id = RenderTarget("AddViewport", leg, KS_LOG_ERROR);
  if (id < 0) return -1;
  log_viewport(v);
  const int r = m_vie_render->AddRenderer(id, v->window, static_cast<unsigned>(v->z_order), v->left, v->top,
                                          v->right, v->bottom);
  if (r != 0) {
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
    return r;
  }
  if (leg) {
    leg->viewport_id = id;
    delete leg->viewport;
    // The leg keeps its own copy, from which AddRendererFiltered can add the viewport again later.
    leg->viewport = new ks_viewport(*v);
    if (leg->render_filter)
      leg->render_filter->ResetSize();
    else
      leg->render_filter = new KSeptViEfilter("render", id, nullptr);
    // The window was added to the engine above, so it is not added again; the call attaches the
    // filter and starts drawing.
    AddRendererFiltered(leg, false);
    return r;
  }
  {
    VideoLock lock;
    delete m_local_viewport;
    m_local_viewport = new ks_viewport(*v);
    // Set before StartRender, so that the first frame finds the picture waiting and raises the
    // started event.
    g_local_video_state = -1;
  }
  // A window renderer reports nothing back, so the capture filter has to notice the first frame
  // and its size.
  if (m_capture_filter) {
    m_capture_filter->ResetSize();
  } else if (m_vie_image) {
    m_capture_filter = new KSeptViEfilter("capture", -1, nullptr);
    if (m_vie_image->RegisterCaptureEffectFilter(m_capture, *m_capture_filter) != 0)
      ks_log(KS_LOG_ERROR, "ViEImageProcess:%s error %d\n", "RegisterCaptureEffectFilter", m_vie_image->LastError());
  }
  if (m_vie_render->StartRender(id) != 0)
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
  return r;
}

int KSeptBase::ChangeViewport(KSeptVideoLeg* leg, const ks_viewport* v) {
  if (!v) return -1;
  const int id = RenderTarget("ChangeViewport", leg, KS_LOG_ERROR);
  if (id < 0) return -1;
  log_viewport(v);
  const int r = m_vie_render->ConfigureRender(id, static_cast<unsigned>(v->z_order), v->left, v->top, v->right,
                                              v->bottom);
  if (r != 0) {
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "ConfigureRender", m_vie_render->LastError());
    return r;
  }
  VideoLock lock;
  // The stored copy is replaced only after the engine took the change, so it matches what is shown
  // when the viewport is added again.
  ks_viewport*& copy = leg ? leg->viewport : m_local_viewport;
  delete copy;
  copy = new ks_viewport(*v);
  return r;
}

int KSeptBase::RemoveViewport(KSeptVideoLeg* leg, bool forget) {
  const int id = RenderTarget("RemoveViewport", leg, KS_LOG_INFO);
  if (id < 0) return -1;
  bool rendering = false;
  ks_viewport* dropped = nullptr;
  {
    VideoLock lock;
    if (leg) {
      // Test and clear happen under one lock, so a second caller finds 0 and does not stop the
      // renderer again.
      rendering = leg->rendering != 0;
      leg->rendering = 0;
      // Without forget the leg keeps its viewport for a later AddRendererFiltered with re_add. The
      // local viewport is dropped in either case.
      if (forget) {
        leg->viewport_id = -1;
        dropped = leg->viewport;
        leg->viewport = nullptr;
      }
    } else {
      g_local_video_state = 0;
      dropped = m_local_viewport;
      m_local_viewport = nullptr;
      rendering = true;
    }
  }
  delete dropped;
  if (rendering) {
    // Detached before the stop, so that frames still passing the filter are no longer counted for
    // the leg.
    if (leg && leg->render_filter) leg->render_filter->SetLeg(nullptr);
    if (m_vie_render->StopRender(id) != 0)
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StopRender", m_vie_render->LastError());
    if (m_vie_render->RemoveRenderer(id) != 0)
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "RemoveRenderer", m_vie_render->LastError());
  }
  return 1;
}

int KSeptBase::AddRenderer(KSeptVideoLeg* leg, webrtc::RawVideoType format) {
  const int id = RenderTarget("AddRenderer", leg, KS_LOG_ERROR);
  if (id < 0) return -1;
  // There is one renderer per picture; the previous one leaves the engine and is deleted first.
  if (leg ? leg->renderer != nullptr : m_local_renderer != nullptr) RemoveRenderer(leg, true);
  KSeptXrenderer* renderer = new KSeptXrenderer(leg ? static_cast<int>(leg->leg_id) : -1, format, nullptr);
  const int r = m_vie_render->AddRenderer(id, format, renderer);
  if (r != 0) {
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
    // The engine did not take the renderer, so it is still ours to delete.
    delete renderer;
    return r;
  }
  {
    VideoLock lock;
    if (leg) {
      leg->rendering = 1;
      leg->renderer = renderer;
      renderer->SetLeg(leg);
    } else {
      m_local_renderer = renderer;
      // As in AddViewport, the waiting state is set before drawing starts, so that the first size
      // raises the event.
      g_local_video_state = -1;
    }
  }
  const int started = m_vie_render->StartRender(id);
  if (started != 0) ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
  return started;
}

int KSeptBase::RemoveRenderer(KSeptVideoLeg* leg, bool delete_it) {
  const int id = RenderTarget("RemoveRenderer", leg, KS_LOG_INFO);
  if (id < 0) return -1;
  bool rendering = false;
  KSeptXrenderer* taken = nullptr;
  {
    VideoLock lock;
    if (leg) {
      rendering = leg->rendering != 0;
      leg->rendering = 0;
      // With delete_it false the leg's renderer leaves the engine but survives, and AttachRenderer
      // can add it again. The local renderer is deleted in either case.
      if (delete_it) {
        taken = leg->renderer;
        leg->renderer = nullptr;
      }
    } else if (m_local_renderer) {
      taken = m_local_renderer;
      m_local_renderer = nullptr;
      g_local_video_state = 0;
      rendering = true;
    }
  }
  if (rendering) {
    if (m_vie_render->StopRender(id) != 0)
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StopRender", m_vie_render->LastError());
    // Once removed, the engine calls the renderer no more: it may go.
    if (m_vie_render->RemoveRenderer(id) != 0)
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "RemoveRenderer", m_vie_render->LastError());
  }
  delete taken;
  return 1;
}

void KSeptBase::AddRendererFiltered(KSeptVideoLeg* leg, bool re_add) {
  if (!leg || leg->video_channel < 0 || !m_vie_render) return;
  const int channel = leg->video_channel;
  if (re_add) {
    // Without a stored viewport there is nothing to add again.
    if (!leg->viewport) return;
    const ks_viewport& v = *leg->viewport;
    if (m_vie_render->AddRenderer(channel, v.window, static_cast<unsigned>(v.z_order), v.left, v.top, v.right,
                                  v.bottom) != 0) {
      ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
      return;
    }
  }
  if (!leg->render_filter) leg->render_filter = new KSeptViEfilter("render", channel, nullptr);
  // RemoveViewport took the leg away from the filter; frames count for it again from here on.
  leg->render_filter->SetLeg(leg);
  {
    VideoLock lock;
    leg->rendering = 1;
  }
  // Registered before StartRender, so that the first frame already passes the filter.
  if (m_vie_image && m_vie_image->RegisterRenderEffectFilter(channel, *leg->render_filter) != 0)
    ks_log(KS_LOG_ERROR, "ViEImageProcess:%s error %d\n", "RegisterRenderEffectFilter", m_vie_image->LastError());
  if (m_vie_render->StartRender(channel) != 0)
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
}

void KSeptBase::AttachRenderer(KSeptVideoLeg* leg) {
  // Puts back a renderer that RemoveRenderer kept; a leg without one, or without a channel, is
  // left as it is.
  if (!leg || leg->video_channel < 0 || !leg->renderer || !m_vie_render) return;
  if (m_vie_render->AddRenderer(leg->video_channel, leg->renderer->Format(), leg->renderer) != 0) {
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "AddRenderer", m_vie_render->LastError());
    return;
  }
  {
    VideoLock lock;
    leg->rendering = 1;
  }
  if (m_vie_render->StartRender(leg->video_channel) != 0)
    ks_log(KS_LOG_ERROR, "ViERender:%s error %d\n", "StartRender", m_vie_render->LastError());
}

void KSeptBase::AttachCapture(KSeptVideoLeg* leg, int channel) {
  if (!leg) return;
  VideoLock lock;
  // A leg is in the list if it is the head or has a predecessor. Testing both keeps a repeated
  // call from linking it twice, while the connection below is still made.
  if (leg != m_video_legs && !leg->video_prev) {
    leg->video_prev = nullptr;
    leg->video_next = m_video_legs;
    if (m_video_legs) m_video_legs->video_prev = leg;
    m_video_legs = leg;
  }
  // Without a capture device the leg is only listed, and StartTheCapture connects it later.
  if (m_capture >= 0 && m_vie_capture && m_vie_capture->ConnectCaptureDevice(m_capture, channel) != 0)
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "ConnectCaptureDevice", m_vie_capture->LastError());
}

void KSeptBase::DetachCapture(KSeptVideoLeg* leg, int channel) {
  if (!leg) return;
  VideoLock lock;
  // The same membership test: a leg that is not listed is not unlinked, but its channel is still
  // disconnected.
  if (leg == m_video_legs || leg->video_prev) {
    if (leg->video_prev) leg->video_prev->video_next = leg->video_next;
    if (leg->video_next) leg->video_next->video_prev = leg->video_prev;
    if (m_video_legs == leg) m_video_legs = leg->video_next;
    // Both links must be null again, as AttachCapture takes a predecessor as the sign of a listed
    // leg.
    leg->video_next = leg->video_prev = nullptr;
  }
  if (m_capture >= 0 && m_vie_capture && m_vie_capture->DisconnectCaptureDevice(channel) != 0)
    ks_log(KS_LOG_ERROR, "ViECapture:%s error %d\n", "DisconnectCaptureDevice", m_vie_capture->LastError());
}
