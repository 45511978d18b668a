// V4L2 cameras through libv4l2: the device list (card name, bus-info unique id), each
// camera's capabilities (every pixel format x frame size x frame interval that maps onto a
// raw type 0..13) and mmap streaming. Every open, ioctl, mmap, munmap, wait and close goes
// through V4l2Io, so that tests can answer with a scripted device.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "webrtc_video.h"

namespace vie {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // Device nodes to look at ("/dev/video0", ...), in list order.
  virtual std::vector<std::string> ListNodes() = 0;
  // As open(2), ioctl(2), mmap(2), munmap(2) and close(2): -1 (MAP_FAILED) with errno.
  virtual int Open(const char* path, int flags) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* Mmap(size_t length, int prot, int flags, int fd, int64_t offset) = 0;
  virtual int Munmap(void* start, size_t length) = 0;
  // Waits up to timeout_ms for a filled buffer: 1 ready, 0 timed out, -1 with errno.
  virtual int Wait(int fd, int timeout_ms) = 0;
};

// The libv4l2 one over /dev/video*.
V4l2Io& v4l2_system_io();
// Replaces the I/O of every later list, open and stream (null: libv4l2 again).
// Process-wide; the caller keeps it alive until it installs another.
void v4l2_set_io(V4l2Io* io);
V4l2Io& v4l2_io();

// Bounds against a device (or a scripted one) that answers without end or with nonsense.
const int kV4l2MaxFormats = 32;
const int kV4l2MaxSizes = 64;
const int kV4l2MaxIntervals = 16;
const int kV4l2MaxCapabilities = 256;
const int kV4l2MaxDimension = 8192;
const int kV4l2MaxFps = 240;
const unsigned kV4l2MaxBuffers = 8;
const size_t kV4l2MaxBufferBytes = 64u << 20;

struct V4l2Capability {
  webrtc::CaptureCapability cap;
  uint32_t fourcc = 0;  // the device's pixel format
  uint32_t interval_num = 1, interval_den = 30;
};

struct V4l2Camera {
  std::string path;       // "/dev/video0"
  std::string name;       // the card name
  std::string unique_id;  // the bus info (with the path after '#' when two share it)
  std::vector<V4l2Capability> caps;
};

// The raw type of a V4L2 pixel format, or -1 for one this engine cannot convert.
int v4l2_raw_type_of(uint32_t fourcc);
// Every node of the I/O that is a video capture device with streaming.
std::vector<V4l2Camera> v4l2_list_cameras();
// The capabilities of an open device; bounded by the limits above.
std::vector<V4l2Capability> v4l2_read_capabilities(V4l2Io& io, int fd);

// One picture of a stream, valid until the next Next() or Close().
struct V4l2Frame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int index = -1;
};

// An open device streaming one capability into mmap buffers. Used by one thread.
class V4l2Stream {
 public:
  V4l2Stream() = default;
  ~V4l2Stream();
  V4l2Stream(const V4l2Stream&) = delete;
  V4l2Stream& operator=(const V4l2Stream&) = delete;

  // Sets the format and rate, maps the buffers and starts streaming. 0, or -1 with the
  // reason in Error() and nothing left open.
  int Open(const std::string& path, const V4l2Capability& want);
  // Waits up to timeout_ms: 1 with a picture (the previous one is handed back to the
  // driver first), 0 timed out, -1 when the device failed or is gone.
  int Next(int timeout_ms, V4l2Frame& frame);
  void Close();

  // The format the driver agreed to.
  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t fourcc() const { return fourcc_; }
  int stride() const { return stride_; }
  const std::string& Error() const { return error_; }

 private:
  struct Buffer {
    void* start = nullptr;
    size_t length = 0;
  };
  int Fail(const char* what);
  int Requeue();

  V4l2Io* io_ = nullptr;
  int fd_ = -1;
  bool streaming_ = false;
  std::vector<Buffer> buffers_;
  int held_ = -1;  // the buffer handed out by Next
  int width_ = 0, height_ = 0, stride_ = 0;
  uint32_t fourcc_ = 0;
  std::string error_;
};

}  // namespace vie
