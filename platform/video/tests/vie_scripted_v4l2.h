// A scripted V4L2 camera behind the capture engine's I/O: it answers QUERYCAP, the
// format, size and interval enumerations and mmap streaming from its script, and hands
// out its pictures (YUYV or MJPEG bytes) one per DQBUF. Hostile answers are switches.
#pragma once
#include <errno.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/mman.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vie_frames.h"
#include "vie_v4l2.h"

namespace vie_test {

// One pixel format the camera offers. Its intervals apply to each of its sizes, as the interval
// enumeration doesn't look at the width and height asked for. A stepwise format needs two entries
// in sizes.
struct ScriptedFormat {
  uint32_t fourcc;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;      // width, height
  std::vector<std::pair<uint32_t, uint32_t>> intervals;  // numerator, denominator
  uint32_t flags = 0;
  bool stepwise = false;  // sizes[0] is min, sizes[1] max, step 8x8
};

// The methods lock mu, so a test can unplug the camera or read the count while another thread
// captures. Buffers pass from REQBUFS through QUERYBUF and Mmap to QBUF; once STREAMON has been
// called, Wait reports a picture and DQBUF copies it into the oldest queued buffer. The descriptor
// is ignored, so there is one shared streaming state however often the camera is opened.
class ScriptedV4l2 : public vie::V4l2Io {
 public:
  // The script.
  std::string path = "/dev/video0";
  std::string card = "Scripted Camera";
  std::string bus_info = "usb-0000:00:14.0-3";
  uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<ScriptedFormat> formats;
  std::vector<std::vector<uint8_t>> frames;  // handed out in turn, from the start again
  bool endless_enumeration = false;  // every index answers (the same entry)
  uint32_t sfmt_width = 0, sfmt_height = 0;  // when set, S_FMT answers this size
  uint32_t sfmt_fourcc = 0;                  // when set, S_FMT answers this format
  uint32_t reqbufs_answer = 0;               // when set, REQBUFS grants this many
  // The unset value is -1 rather than 0, so a length of 0 can be scripted too.
  int64_t querybuf_length = -1;              // when set, QUERYBUF answers this length
  uint32_t dqbuf_index_offset = 0;           // added to the index DQBUF answers
  int frame_interval_ms = 3;
  bool fail_waits = false;  // the camera fails while streaming
  bool present = true;      // false: unplugged (not listed, not opened, streams fail)

  // What it saw.
  int opens = 0, closes = 0, maps = 0, unmaps = 0, dequeued = 0;

  std::mutex mu;

  std::vector<std::string> ListNodes() override {
    std::lock_guard<std::mutex> l(mu);
    if (!present) return {};
    return {path};
  }

  int Open(const char* p, int) override {
    std::lock_guard<std::mutex> l(mu);
    // The comma expression sets errno and then returns -1, as a failing system call would.
    if (!present || path != p) return errno = ENOENT, -1;
    ++opens;
    // The first open gives 1001. These numbers aren't real descriptors and must not reach the
    // system's own calls.
    return 1000 + opens;
  }
  int Close(int) override {
    std::lock_guard<std::mutex> l(mu);
    ++closes;
    // Closing ends streaming and forgets queued buffers, but mapped memory stays until Munmap.
    streaming_ = false;
    queued_.clear();
    return 0;
  }
  void* Mmap(size_t length, int, int, int, int64_t offset) override {
    std::lock_guard<std::mutex> l(mu);
    // Memory is keyed by the offset QUERYBUF gave out. Adding other entries to a std::map doesn't
    // move this vector, so the returned pointer stays valid until the offset is unmapped or mapped
    // again.
    auto& mem = memory_[offset];
    mem.assign(length, 0);
    ++maps;
    return mem.data();
  }
  int Munmap(void* start, size_t) override {
    std::lock_guard<std::mutex> l(mu);
    // The mapping is found by its start address, so an unknown or already unmapped address gives
    // EINVAL and isn't counted.
    for (auto it = memory_.begin(); it != memory_.end(); ++it)
      if (it->second.data() == start) {
        memory_.erase(it);
        ++unmaps;
        return 0;
      }
    return errno = EINVAL, -1;
  }
  // Returns 1 when a picture can be dequeued, 0 when none is ready and -1 when the camera is
  // failing or gone. A picture needs streaming, a queued buffer and a scripted frame.
  int Wait(int, int timeout_ms) override {
    {
      std::lock_guard<std::mutex> l(mu);
      if (fail_waits || !present) return errno = ENODEV, -1;
      if (streaming_ && !queued_.empty() && !frames.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(frame_interval_ms));
        return 1;
      }
    }
    // The inner block has released mu by now, so other threads can queue buffers meanwhile. The
    // pause is capped at 10 ms: a timeout of 1000 also returns after about 10.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
    return 0;
  }

  int Ioctl(int, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> l(mu);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        memset(c, 0, sizeof(*c));
        // strncpy fills the rest of the field with zeros; a name as long as the field or longer
        // leaves no terminator.
        strncpy(reinterpret_cast<char*>(c->card), card.c_str(), sizeof(c->card));
        strncpy(reinterpret_cast<char*>(c->bus_info), bus_info.c_str(), sizeof(c->bus_info));
        // V4L2_CAP_DEVICE_CAPS tells the caller that the separate device_caps field is filled in.
        c->capabilities = device_caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = device_caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // Callers count the index up until EINVAL ends the list. Pinning it to 0 means that end
        // never comes, as long as there is an entry.
        uint32_t i = endless_enumeration ? 0 : f->index;
        if (i >= formats.size()) return errno = EINVAL, -1;
        f->pixelformat = formats[i].fourcc;
        f->flags = formats[i].flags;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const ScriptedFormat* f = find(s->pixel_format);
        uint32_t i = endless_enumeration ? 0 : s->index;
        if (!f || i >= f->sizes.size()) return errno = EINVAL, -1;
        if (f->stepwise) {
          // A stepwise range is one answer, so index 1 ends the enumeration.
          if (i > 0) return errno = EINVAL, -1;
          s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          // The order is minimum, maximum and step of the width, then of the height. Sizes {64,
          // 48} and {640, 480} give widths 64 to 640 and heights 48 to 480 in steps of 8.
          s->stepwise = {f->sizes[0].first, f->sizes[1].first, 8,
                         f->sizes[0].second, f->sizes[1].second, 8};
        } else {
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete.width = f->sizes[i].first;
          s->discrete.height = f->sizes[i].second;
        }
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* v = static_cast<v4l2_frmivalenum*>(arg);
        const ScriptedFormat* f = find(v->pixel_format);
        uint32_t i = endless_enumeration ? 0 : v->index;
        if (!f || i >= f->intervals.size()) return errno = EINVAL, -1;
        v->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // An interval is seconds per frame, so 1 over 30 means 30 fps.
        v->discrete.numerator = f->intervals[i].first;
        v->discrete.denominator = f->intervals[i].second;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // A reference into the caller's structure, so these changes are the answer the caller
        // reads back, as a driver adjusts a request.
        v4l2_pix_format& p = f->fmt.pix;
        if (sfmt_width) p.width = sfmt_width;
        if (sfmt_height) p.height = sfmt_height;
        if (sfmt_fourcc) p.pixelformat = sfmt_fourcc;
        bool yuyv = p.pixelformat == V4L2_PIX_FMT_YUYV;
        // YUYV has 2 bytes a pixel: 64x48 gives 128 bytes a line and 6144 in all. Other formats
        // report no line length and the same total as room for a compressed picture.
        p.bytesperline = yuyv ? p.width * 2 : 0;
        p.sizeimage = yuyv ? p.width * 2 * p.height : p.width * p.height * 2;
        fmt_ = p;
        return 0;
      }
      case VIDIOC_S_PARM:
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (reqbufs_answer) r->count = reqbufs_answer;
        // Buffer indexes in QUERYBUF and QBUF are checked against this granted count, not the one
        // asked for.
        buffers_ = r->count;
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_) return errno = EINVAL, -1;
        b->length = querybuf_length >= 0 ? static_cast<uint32_t>(querybuf_length) : fmt_.sizeimage;
        // Buffers are 0x100000 apart, so buffer 2 is at 0x200000. DQBUF computes the same offset
        // to find the memory, so both places must change together.
        b->m.offset = b->index * 0x100000u;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_) return errno = EINVAL, -1;
        queued_.push_back(b->index);
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming_ = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming_ = false;
        // Queued buffers are dropped, so they must be queued again before the next stream yields
        // pictures.
        queued_.clear();
        return 0;
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // EAGAIN is what a non-blocking device answers when no picture is ready. The check also
        // keeps the modulo below from dividing by zero.
        if (!streaming_ || queued_.empty() || frames.empty()) return errno = EAGAIN, -1;
        uint32_t index = queued_.front();
        queued_.erase(queued_.begin());
        // With two pictures the order is 0, 1, 0, 1. The counter isn't reset by STREAMOFF or
        // Close, so a new stream carries on where the last stopped.
        const std::vector<uint8_t>& pic = frames[next_frame_++ % frames.size()];
        auto mem = memory_.find(static_cast<int64_t>(index) * 0x100000);
        size_t n = 0;
        if (mem != memory_.end()) {
          // A picture larger than the mapping is cut to fit. An unmapped buffer leaves n at 0 and
          // reports no bytes used.
          n = std::min(pic.size(), mem->second.size());
          memcpy(mem->second.data(), pic.data(), n);
        }
        // Applied after the copy: the picture lands in the true buffer while the caller is told
        // another index.
        b->index = index + dqbuf_index_offset;
        b->bytesused = static_cast<uint32_t>(n);
        b->flags = 0;
        ++dequeued;
        return 0;
      }
      default:
        return errno = ENOTTY, -1;
    }
  }

  void Unplug(bool gone) {
    std::lock_guard<std::mutex> l(mu);
    present = !gone;
  }

  int Dequeued() {
    std::lock_guard<std::mutex> l(mu);
    return dequeued;
  }

 private:
  // Called from Ioctl with mu already held, so it must not lock again. The first entry with this
  // fourcc wins.
  const ScriptedFormat* find(uint32_t fourcc) const {
    for (const ScriptedFormat& f : formats)
      if (f.fourcc == fourcc) return &f;
    return nullptr;
  }

  v4l2_pix_format fmt_{};
  uint32_t buffers_ = 0;
  std::vector<uint32_t> queued_;
  std::map<int64_t, std::vector<uint8_t>> memory_;
  size_t next_frame_ = 0;
  bool streaming_ = false;
};

// A YUYV picture: Y left of the middle `left`, right of it `right`; U and V flat.
inline std::vector<uint8_t> yuyv_picture(int w, int h, uint8_t left, uint8_t right, uint8_t u,
                                         uint8_t v) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * 2 * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      // Four bytes hold two pixels that share U and V, so the width must be even. In a 64-pixel
      // row, x = 30 fills pixels 30 and 31 with left and x = 32 starts right.
      uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 2];
      p[0] = x < w / 2 ? left : right;
      p[1] = u;
      p[2] = x + 1 < w / 2 ? left : right;
      p[3] = v;
    }
  return out;
}

// A flat JPEG picture.
inline std::vector<uint8_t> jpeg_picture(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  vie::I420Buffer b;
  b.Resize(w, h);
  memset(b.y(), y, static_cast<size_t>(w) * h);
  memset(b.u(), u, static_cast<size_t>(b.chroma_width()) * b.chroma_height());
  memset(b.v(), v, static_cast<size_t>(b.chroma_width()) * b.chroma_height());
  std::vector<uint8_t> out;
  // Encoding at quality 90 is lossy, so decoded samples come close to y, u and v without having to
  // equal them.
  vie::jpeg_encode_i420(b, 90, out);
  return out;
}

// A camera with YUYV 64x48 and 32x24 at 30 and 15 fps and MJPEG 64x48 at 30 fps.
inline void script_usual_camera(ScriptedV4l2& s) {
  // Replaces the formats but adds no pictures. Until frames is filled, Wait returns 0 and DQBUF
  // gives EAGAIN.
  s.formats = {
      {V4L2_PIX_FMT_YUYV, {{64, 48}, {32, 24}}, {{1, 30}, {1, 15}}},
      {V4L2_PIX_FMT_MJPEG, {{64, 48}}, {{1, 30}}},
  };
}

}  // namespace vie_test
