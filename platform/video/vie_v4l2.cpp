// V4L2 device list, capabilities and mmap streaming over the replaceable I/O.
#include "vie_v4l2.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace vie {
namespace {

// A memory-mapped capture buffer record, as every buffer ioctl takes it.
v4l2_buffer mmap_buffer(uint32_t index) {
  // Cleared first so that the reserved and unused fields reach the driver as zero.
  v4l2_buffer b;
  memset(&b, 0, sizeof(b));
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  return b;
}

// The default I/O. Device calls go through libv4l2, which keeps its own record of each descriptor,
// so opening, mapping, unmapping and closing must all use its versions. The object has no state,
// so one instance serves every stream.
class SystemIo final : public V4l2Io {
 public:
  std::vector<std::string> ListNodes() override {
    std::vector<std::pair<int, std::string>> found;
    DIR* d = opendir("/dev");
    if (!d) return {};
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      // A bare "video" has no number and is skipped.
      if (strncmp(n, "video", 5) != 0 || !n[5]) continue;
      char* end = nullptr;
      long num = strtol(n + 5, &end, 10);
      // The rest of the name must be a number from 0 to 255, so names such as "video1x" are left
      // out.
      if (*end || num < 0 || num > 255) continue;
      found.emplace_back(static_cast<int>(num), std::string("/dev/") + n);
    }
    closedir(d);
    // Sorting on the number puts video2 before video10, which sorting by name would not.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  int Open(const char* path, int flags) override { return v4l2_open(path, flags); }
  int Close(int fd) override { return v4l2_close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt the call before it has done its work, so it is repeated; other errors
    // reach the caller with errno intact.
    do {
      r = v4l2_ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  void* Mmap(size_t length, int prot, int flags, int fd, int64_t offset) override {
    return v4l2_mmap(nullptr, length, prot, flags, fd, offset);
  }
  int Munmap(void* start, size_t length) override { return v4l2_munmap(start, length); }
  int Wait(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // A signal counts as a timeout, so callers may get 0 before timeout_ms has passed.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    // These flags win even if data are also ready. poll does not set errno for them, so ENODEV is
    // stored for callers that turn errno into text.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      errno = ENODEV;
      return -1;
    }
    return 1;
  }
};

SystemIo g_system_io;
// Null stands for the system I/O.
std::atomic<V4l2Io*> g_io{nullptr};

// Several V4L2 formats may share one raw type, so a raw type alone does not lead back to the
// format; capabilities therefore carry the fourcc as well.
struct FormatRow {
  uint32_t fourcc;
  int raw;
};
// Formats this engine converts itself; the byte orders match libyuv's names.
const FormatRow kFormats[] = {
    {V4L2_PIX_FMT_YUV420, webrtc::kVideoI420},   {V4L2_PIX_FMT_YVU420, webrtc::kVideoYV12},
    {V4L2_PIX_FMT_YUYV, webrtc::kVideoYUY2},     {V4L2_PIX_FMT_UYVY, webrtc::kVideoUYVY},
    {V4L2_PIX_FMT_ABGR32, webrtc::kVideoARGB},   {V4L2_PIX_FMT_XBGR32, webrtc::kVideoARGB},
    {V4L2_PIX_FMT_BGR32, webrtc::kVideoARGB},    {V4L2_PIX_FMT_BGR24, webrtc::kVideoRGB24},
    {V4L2_PIX_FMT_RGB565, webrtc::kVideoRGB565}, {V4L2_PIX_FMT_ARGB444, webrtc::kVideoARGB4444},
    {V4L2_PIX_FMT_ARGB555, webrtc::kVideoARGB1555}, {V4L2_PIX_FMT_MJPEG, webrtc::kVideoMJPEG},
    {V4L2_PIX_FMT_JPEG, webrtc::kVideoMJPEG},    {V4L2_PIX_FMT_NV12, webrtc::kVideoNV12},
    {V4L2_PIX_FMT_NV21, webrtc::kVideoNV21},     {V4L2_PIX_FMT_ARGB32, webrtc::kVideoBGRA},
    {V4L2_PIX_FMT_XRGB32, webrtc::kVideoBGRA},   {V4L2_PIX_FMT_RGB32, webrtc::kVideoBGRA},
};

// Sizes offered from a stepwise or continuous range.
const struct {
  int w, h;
} kStepSizes[] = {{160, 120}, {176, 144},  {320, 240},  {352, 288},  {640, 360},  {640, 480},
                  {800, 600}, {960, 540},  {1024, 768}, {1280, 720}, {1280, 960}, {1920, 1080}};

bool size_ok(uint32_t w, uint32_t h) {
  return w > 0 && h > 0 && w <= kV4l2MaxDimension && h <= kV4l2MaxDimension;
}

std::string text_of(const uint8_t* s, size_t n) {
  // The driver's text fields have a fixed size, and the search for the terminator stops at their
  // end.
  size_t len = strnlen(reinterpret_cast<const char*>(s), n);
  return std::string(reinterpret_cast<const char*>(s), len);
}

// Adds one capability for each usable frame rate of one format and size.
void add_intervals(V4l2Io& io, int fd, uint32_t fourcc, int raw, uint32_t w, uint32_t h,
                   std::vector<V4l2Capability>& out) {
  auto push = [&](uint32_t num, uint32_t den) {
    if (num == 0 || den == 0 || out.size() >= static_cast<size_t>(kV4l2MaxCapabilities)) return;
    // The interval is seconds per frame, so the rate is its inverse, rounded to the nearest whole
    // number: 1001/30000 gives (30000 + 500) / 1001 = 30.
    uint64_t fps = (static_cast<uint64_t>(den) + num / 2) / num;
    // Intervals longer than two seconds round to 0 and are dropped, as are rates above the limit.
    if (fps == 0 || fps > static_cast<uint64_t>(kV4l2MaxFps)) return;
    V4l2Capability c;
    c.cap.width = static_cast<int32_t>(w);
    c.cap.height = static_cast<int32_t>(h);
    c.cap.maxFPS = static_cast<int32_t>(fps);
    c.cap.rawType = raw;
    c.fourcc = fourcc;
    c.interval_num = num;
    c.interval_den = den;
    // Comparison uses the rounded rate, so 1/30 and 1001/30000 count as the same and the first one
    // stays.
    for (const V4l2Capability& o : out)
      if (o.fourcc == fourcc && o.cap.width == c.cap.width && o.cap.height == c.cap.height &&
          o.cap.maxFPS == c.cap.maxFPS)
        return;  // a repeated answer
    out.push_back(c);
  };
  // Remembered to see whether this size added anything. If it did not, because the driver lists no
  // rates or none was accepted, 1/30 is tried at the end.
  size_t before = out.size();
  for (int i = 0; i < kV4l2MaxIntervals; ++i) {
    v4l2_frmivalenum iv;
    memset(&iv, 0, sizeof(iv));
    iv.index = static_cast<uint32_t>(i);
    iv.pixel_format = fourcc;
    iv.width = w;
    iv.height = h;
    // A failing call is the normal end of a V4L2 enumeration, not an error to report.
    if (io.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      push(iv.discrete.numerator, iv.discrete.denominator);
    } else {
      // A range: its fastest rate stands for it.
      push(iv.stepwise.min.numerator, iv.stepwise.min.denominator);
      break;
    }
  }
  // Drivers without interval enumeration: the usual rate.
  if (out.size() == before) push(1, 30);
}

}  // namespace

V4l2Io& v4l2_system_io() { return g_system_io; }
// The object is borrowed. It must outlive streams opened with it, since each stream keeps the
// pointer; null goes back to the system I/O.
void v4l2_set_io(V4l2Io* io) { g_io = io; }
V4l2Io& v4l2_io() {
  V4l2Io* io = g_io.load();
  return io ? *io : g_system_io;
}

int v4l2_raw_type_of(uint32_t fourcc) {
  for (const FormatRow& f : kFormats)
    if (f.fourcc == fourcc) return f.raw;
  return -1;
}

// Walks formats, then the sizes of each format, then the rates of each size. The constant limits
// end each walk even if a driver goes on answering.
std::vector<V4l2Capability> v4l2_read_capabilities(V4l2Io& io, int fd) {
  struct Fmt {
    uint32_t fourcc;
    int raw;
  };
  std::vector<Fmt> native, emulated;
  for (int i = 0; i < kV4l2MaxFormats; ++i) {
    v4l2_fmtdesc fd_desc;
    memset(&fd_desc, 0, sizeof(fd_desc));
    fd_desc.index = static_cast<uint32_t>(i);
    fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io.Ioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) < 0) break;
    int raw = v4l2_raw_type_of(fd_desc.pixelformat);
    if (raw < 0) continue;
    auto& list = (fd_desc.flags & V4L2_FMT_FLAG_EMULATED) ? emulated : native;
    bool seen = false;
    // Drivers may list a format twice; a second entry would only repeat the size and rate queries.
    for (const Fmt& f : list) seen = seen || f.fourcc == fd_desc.pixelformat;
    if (!seen) list.push_back({fd_desc.pixelformat, raw});
  }
  // libv4l2 converts in software what the camera lacks; this engine converts itself, so
  // its formats count only for a camera with none of its own that maps.
  const std::vector<Fmt>& formats = native.empty() ? emulated : native;

  std::vector<V4l2Capability> out;
  for (const Fmt& f : formats) {
    for (int i = 0; i < kV4l2MaxSizes; ++i) {
      v4l2_frmsizeenum fs;
      memset(&fs, 0, sizeof(fs));
      fs.index = static_cast<uint32_t>(i);
      fs.pixel_format = f.fourcc;
      if (io.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        // An unusable size is passed over, and the enumeration goes on to the next one.
        if (size_ok(fs.discrete.width, fs.discrete.height))
          add_intervals(io, fd, f.fourcc, f.raw, fs.discrete.width, fs.discrete.height, out);
        continue;
      }
      const v4l2_frmsize_stepwise& s = fs.stepwise;
      // A step of 0 is treated as 1, as the remainder below would otherwise divide by zero.
      uint32_t sw = s.step_width ? s.step_width : 1, sh = s.step_height ? s.step_height : 1;
      for (const auto& z : kStepSizes) {
        uint32_t w = static_cast<uint32_t>(z.w), h = static_cast<uint32_t>(z.h);
        if (w < s.min_width || w > s.max_width || h < s.min_height || h > s.max_height) continue;
        // A size must lie on the driver's grid counted from its minimum: with minimum 48 and step
        // 32, width 800 leaves 752 % 32 = 16 and is rejected. The range test above keeps the
        // subtraction from wrapping.
        if ((w - s.min_width) % sw || (h - s.min_height) % sh) continue;
        add_intervals(io, fd, f.fourcc, f.raw, w, h, out);
      }
      break;  // a range is the only answer
    }
  }
  return out;
}

std::vector<V4l2Camera> v4l2_list_cameras() {
  V4l2Io& io = v4l2_io();
  std::vector<V4l2Camera> out;
  std::set<std::string> ids;
  for (const std::string& path : io.ListNodes()) {
    int fd = io.Open(path.c_str(), O_RDWR | O_NONBLOCK);
    // A node that cannot be opened is left out and does not end the listing.
    if (fd < 0) continue;
    v4l2_capability qc;
    memset(&qc, 0, sizeof(qc));
    if (io.Ioctl(fd, VIDIOC_QUERYCAP, &qc) == 0) {
      // capabilities describes the whole device, while device_caps describes this node. A camera's
      // extra nodes, such as those for metadata, are thereby filtered out.
      uint32_t caps = (qc.capabilities & V4L2_CAP_DEVICE_CAPS) ? qc.device_caps : qc.capabilities;
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
        V4l2Camera cam;
        cam.path = path;
        cam.name = text_of(qc.card, sizeof(qc.card));
        if (cam.name.empty()) cam.name = path;
        cam.unique_id = text_of(qc.bus_info, sizeof(qc.bus_info));
        // Nodes of one device can report the same bus, so the first keeps the plain id and later
        // ones get their path added, as in "bus#/dev/video2".
        if (cam.unique_id.empty() || ids.count(cam.unique_id)) cam.unique_id += "#" + path;
        ids.insert(cam.unique_id);
        cam.caps = v4l2_read_capabilities(io, fd);
        out.push_back(std::move(cam));
      }
    }
    io.Close(fd);
  }
  return out;
}

V4l2Stream::~V4l2Stream() { Close(); }

int V4l2Stream::Fail(const char* what) {
  // The text is built before Close, whose own calls could change errno. EINVAL stands in when
  // errno is 0.
  error_ = std::string(what) + ": " + strerror(errno ? errno : EINVAL);
  Close();
  return -1;
}

int V4l2Stream::Open(const std::string& path, const V4l2Capability& want) {
  // Lets an open stream be opened again without leaking its descriptor and mappings.
  Close();
  error_.clear();
  // Kept for the life of the stream, so a later v4l2_set_io does not split it between two
  // implementations.
  io_ = &v4l2_io();
  fd_ = io_->Open(path.c_str(), O_RDWR | O_NONBLOCK);
  if (fd_ < 0) return Fail("open");

  v4l2_format fmt;
  memset(&fmt, 0, sizeof(fmt));
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(want.cap.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(want.cap.height);
  fmt.fmt.pix.pixelformat = want.fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  // The format has to be settled before buffers are requested, because their size follows from it.
  // The driver may alter the fields and still succeed.
  if (io_->Ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return Fail("VIDIOC_S_FMT");
  const v4l2_pix_format& p = fmt.fmt.pix;
  // The driver may have chosen otherwise; take what this engine can convert.
  errno = EINVAL;
  if (!size_ok(p.width, p.height)) return Fail("format size");
  int raw = v4l2_raw_type_of(p.pixelformat);
  if (raw < 0) return Fail("format type");
  width_ = static_cast<int>(p.width);
  height_ = static_cast<int>(p.height);
  fourcc_ = p.pixelformat;
  // Taken from the driver's answer, as it may pad its rows.
  stride_ = static_cast<int>(p.bytesperline);

  v4l2_streamparm parm;
  memset(&parm, 0, sizeof(parm));
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe.numerator = want.interval_num ? want.interval_num : 1;
  parm.parm.capture.timeperframe.denominator = want.interval_den ? want.interval_den : 30;
  io_->Ioctl(fd_, VIDIOC_S_PARM, &parm);  // not every driver sets rates; frames are paced above

  v4l2_requestbuffers req;
  memset(&req, 0, sizeof(req));
  // Four is a request; the driver writes the number it grants into count, which the code below
  // relies on.
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (io_->Ioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return Fail("VIDIOC_REQBUFS");
  // The checks that follow are not failed system calls, so errno is set by hand to give Fail a
  // reason.
  errno = EINVAL;
  if (req.count == 0 || req.count > kV4l2MaxBuffers) return Fail("buffer count");
  // Sized before mapping, so that if a later buffer fails, Close can unmap those already stored.
  buffers_.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b = mmap_buffer(i);
    if (io_->Ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return Fail("VIDIOC_QUERYBUF");
    errno = EINVAL;
    if (b.length == 0 || b.length > kV4l2MaxBufferBytes) return Fail("buffer length");
    // The offset is the driver's own token for this buffer, obtained from the query just above.
    void* m = io_->Mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
    if (m == MAP_FAILED) return Fail("mmap");
    buffers_[i].start = m;
    buffers_[i].length = b.length;
  }
  // All buffers are queued before streaming starts, so the driver has somewhere to put the first
  // frames.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b = mmap_buffer(i);
    if (io_->Ioctl(fd_, VIDIOC_QBUF, &b) < 0) return Fail("VIDIOC_QBUF");
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io_->Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return Fail("VIDIOC_STREAMON");
  // Set only after success, so Close does not send a stop for a stream that never started.
  streaming_ = true;
  return 0;
}

int V4l2Stream::Requeue() {
  if (held_ < 0) return 0;
  v4l2_buffer b = mmap_buffer(static_cast<uint32_t>(held_));
  // Cleared before the call, so a buffer that fails to queue is not offered a second time.
  held_ = -1;
  return io_->Ioctl(fd_, VIDIOC_QBUF, &b);
}

// Gives 1 with a frame, 0 when none came in time, or -1. The frame points into the mapped buffer
// and is valid until the next call or Close, since the next call first hands the buffer back. An
// error leaves the stream open.
int V4l2Stream::Next(int timeout_ms, V4l2Frame& frame) {
  frame = V4l2Frame();
  if (fd_ < 0 || !streaming_) return -1;
  if (Requeue() < 0) {
    error_ = std::string("VIDIOC_QBUF: ") + strerror(errno);
    return -1;
  }
  int w = io_->Wait(fd_, timeout_ms);
  if (w < 0) {
    error_ = std::string("wait: ") + strerror(errno);
    return -1;
  }
  if (w == 0) return 0;
  v4l2_buffer b = mmap_buffer(0);
  if (io_->Ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
    // The descriptor is non-blocking, so readiness without a frame is treated like a timeout.
    if (errno == EAGAIN) return 0;
    error_ = std::string("VIDIOC_DQBUF: ") + strerror(errno);
    return -1;
  }
  // The index comes from the driver and is checked before it selects a mapping.
  if (b.index >= buffers_.size()) {
    error_ = "VIDIOC_DQBUF: buffer index out of range";
    return -1;
  }
  held_ = static_cast<int>(b.index);
  const Buffer& buf = buffers_[b.index];
  // A driver's byte count never reaches past its own buffer.
  size_t used = b.bytesused ? b.bytesused : buf.length;
  frame.data = static_cast<const uint8_t*>(buf.start);
  // With a 614,400-byte buffer, a reported 700,000 is cut to 614,400, and a reported 0 was taken
  // above as the full length.
  frame.size = std::min(used, buf.length);
  frame.index = held_;
  // The call still returns 1 and the buffer stays held for requeueing, so callers must expect
  // frames of size 0.
  if (b.flags & V4L2_BUF_FLAG_ERROR) frame.size = 0;  // the driver says it is damaged
  return 1;
}

void V4l2Stream::Close() {
  // A null io_ marks a closed stream, which makes repeated calls harmless.
  if (!io_) return;
  // Streaming stops before the buffers are unmapped, and the descriptor is closed after that, so
  // the driver is no longer filling memory being released.
  if (fd_ >= 0 && streaming_) {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    io_->Ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }
  streaming_ = false;
  held_ = -1;
  for (Buffer& b : buffers_)
    if (b.start) io_->Munmap(b.start, b.length);
  buffers_.clear();
  if (fd_ >= 0) io_->Close(fd_);
  fd_ = -1;
  // Dropped last, since the steps above need the implementation that opened the device.
  io_ = nullptr;
}

}  // namespace vie
