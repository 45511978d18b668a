// The channels of the real video engine: sending, receiving, RTCP and the engine thread.
#include "vie_channel.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <set>

#include "platform/os/plat_clock.h"
#include "platform/os/plat_random.h"
#include "platform/os/plat_thread.h"
#include "vie_rtp.h"

namespace vie {

using webrtc::VideoCodec;

// Builds one fixed-column line in a local buffer and hands it to the callback with its length.
// Level name goes at column 0, time at 10, channel at 34 and message at 60. Nothing is formatted
// when no callback is set or the filter lacks the level's bit.
void trace(int level, int channel, const char* format, ...) {
  webrtc::TraceCallback* cb = webrtc::null_video_trace_callback();
  if (!cb || !(webrtc::null_video_trace_filter() & static_cast<uint32_t>(level))) return;
  char line[512];
  // Blanks just the 60 prefix columns, so whatever a short field leaves unused reads as spaces.
  memset(line, ' ', 60);
  const int64_t ms = plat::wall_ms();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  const char* name = level & 0x8 ? "CRITICAL" : level & 0x4 ? "ERROR" : level & 0x2 ? "WARNING"
                   : level & 0x10 ? "APICALL" : level & 0x1000 ? "INFO" : "STATEINFO";
  char head[40];
  int n = snprintf(head, sizeof(head), "%s", name);
  // The fields are copied without their terminating zero, since a zero here would cut the line
  // before the message.
  memcpy(line, head, static_cast<size_t>(n));
  n = snprintf(head, sizeof(head), "; (%2d:%02d:%02d:%03d |    0)", tm.tm_hour, tm.tm_min, tm.tm_sec,
               static_cast<int>(ms % 1000));
  // The clamp keeps the time field inside columns 10 to 33. The usual text is 23 characters, so
  // one blank remains before the channel field.
  memcpy(line + 10, head, static_cast<size_t>(n > 24 ? 24 : n));
  n = channel >= 0 ? snprintf(head, sizeof(head), "ViE ch:%d", channel) : snprintf(head, sizeof(head), "ViE");
  memcpy(line + 34, head, static_cast<size_t>(n > 13 ? 13 : n));
  va_list ap;
  va_start(ap, format);
  const int m = vsnprintf(line + 60, sizeof(line) - 60, format, ap);
  va_end(ap);
  // vsnprintf answers the length the whole text would have had, so a cut message is clamped to the
  // 451 characters that fit in 512 - 60 bytes with the zero. A 600-character message gives len
  // 511, and a format error gives the bare prefix.
  const int len = 60 + (m < 0 ? 0 : std::min(m, static_cast<int>(sizeof(line)) - 61));
  cb->Print(level, line, len);
}

namespace {

// These share their bits with the level tests in trace, which pick the name printed and are
// matched against the filter.
const int kTraceStateInfo = 0x0001;
const int kTraceWarning = 0x0002;
const int kTraceError = 0x0004;
// An external codec's image travels in one payload; beyond this it is not sent.
const size_t kMaxGenericImage = 65000;

// Scoped hold on a lock: early returns release it too. The locks are recursive, so an encoder that
// calls back into Encoded from within Encode can enter send_mu_ again.
struct Locked {
  explicit Locked(plat::RecursiveLock& l) : lock(l) { plat::lock_enter(&lock); }
  ~Locked() { plat::lock_leave(&lock); }
  plat::RecursiveLock& lock;
};

uint32_t random32() {
  uint32_t v = 0;
  // Without system randomness the clock stands in, so the value is still set but can be foreseen.
  if (plat::random_bytes(&v, sizeof v) != 0) v = static_cast<uint32_t>(plat::mono_ms() * 2654435761u);
  return v;
}

// Ignores case, and the bound is the array's size, so a name that fills plName without a
// terminating zero is not read past its end.
bool named(const VideoCodec& c, const char* name) { return strncasecmp(c.plName, name, sizeof(c.plName)) == 0; }

struct Packet {
  std::vector<uint8_t> data;
};
struct RenderItem {
  I420Buffer frame;
  uint32_t timestamp;
};

// What a call leaves to be done once the channel's locks are released.
struct Work {
  // Kept apart because Finish passes them to different transport calls. Collecting them here lets
  // the channel do its work under its locks and call out afterwards.
  std::vector<Packet> rtp, rtcp;
  std::vector<RenderItem> frames;
  // This flag and the two like it below say which observer calls Finish has to make. With none of
  // them set it does not take the observer lock at all.
  bool codec_changed = false;
  VideoCodec codec{};
  bool request_key = false;
  bool rates = false;
  unsigned frames_out = 0, bits_out = 0, frames_in = 0, bits_in = 0;
  int decode_ms = 0, max_decode_ms = 0;
};

// Copies row by row because the source rows may be padded to a stride, while the target's rows
// follow each other without gaps. When Resize refuses the size nothing is copied, and the caller
// notices by the empty data.
void copy_planes(const webrtc::I420VideoFrame& f, I420Buffer& out) {
  if (!out.Resize(f.width(), f.height())) return;
  const int cw = out.chroma_width(), chh = out.chroma_height();
  for (int r = 0; r < f.height(); ++r)
    memcpy(out.y() + static_cast<size_t>(r) * f.width(),
           f.buffer(webrtc::I420VideoFrame::kYPlane) + static_cast<size_t>(r) * f.stride(webrtc::I420VideoFrame::kYPlane),
           static_cast<size_t>(f.width()));
  for (int r = 0; r < chh; ++r) {
    memcpy(out.u() + static_cast<size_t>(r) * cw,
           f.buffer(webrtc::I420VideoFrame::kUPlane) + static_cast<size_t>(r) * f.stride(webrtc::I420VideoFrame::kUPlane),
           static_cast<size_t>(cw));
    memcpy(out.v() + static_cast<size_t>(r) * cw,
           f.buffer(webrtc::I420VideoFrame::kVPlane) + static_cast<size_t>(r) * f.stride(webrtc::I420VideoFrame::kVPlane),
           static_cast<size_t>(cw));
  }
}

}  // namespace

// One video stream in both directions. Encode, OnRtp and Periodic work under the channel's locks
// and fill a Work, which the caller must then give to Finish with none of those locks held. It is
// also the callback of external codecs, which may answer during a call or from a thread of their
// own.
class Channel : public webrtc::EncodedImageCallback, public webrtc::DecodedImageCallback {
 public:
  Channel(int id, CaptureEngine* capture) : id_(id), capture_(capture) {
    plat::lock_init(&send_mu_, 0);
    plat::lock_init(&recv_mu_, 0);
    plat::lock_init(&transport_mu_, 0);
    plat::lock_init(&obs_mu_, 0);
    // SSRC, first sequence number and timestamp offset start at random values, as RTP asks, so two
    // streams are unlikely to share them.
    ssrc_ = random32();
    seq_ = static_cast<uint16_t>(random32());
    ts_offset_ = random32();
    // The mask keeps the picture id to 15 bits, the range PacketizeVp8 wraps it in.
    picture_id_ = static_cast<uint16_t>(random32() & 0x7fff);
    char cname[32];
    snprintf(cname, sizeof cname, "vie-%08x", random32());
    cname_ = cname;
    const int64_t now = plat::mono_ms();
    // The first report may go out 100 ms after creation; the regular interval counts from there.
    next_rtcp_ms_ = now + 100;
    next_second_ms_ = now + 1000;
    second_start_ms_ = now;
  }
  ~Channel() override {
    // Must come before the locks are destroyed, since it takes all four. After DeleteChannel it
    // runs a second time and finds everything already cleared.
    Shutdown();
    plat::lock_destroy(&obs_mu_);
    plat::lock_destroy(&transport_mu_);
    plat::lock_destroy(&recv_mu_);
    plat::lock_destroy(&send_mu_);
  }

  // Afterwards nothing of the caller's (transport, observers, external codecs) is called.
  void Shutdown() {
    // Cleared first, so that a picture or packet whose turn at the lock comes later is turned away
    // at the top of Encode or OnRtp.
    sending_ = false;
    receiving_ = false;
    {
      // Send holds this lock while it calls the transport, so getting it means that no other
      // thread is still inside such a call.
      Locked t(transport_mu_);
      transport_ = nullptr;
    }
    {
      // Finish holds this lock during observer callbacks, so this waits for one that is running on
      // another thread.
      Locked o(obs_mu_);
      enc_obs_ = nullptr;
      dec_obs_ = nullptr;
    }
    {
      Locked s(send_mu_);
      if (active_enc_) active_enc_->Release();
      active_enc_ = nullptr;
      ext_enc_.clear();
      CloseVpxEncoder();
      has_send_codec_ = false;
    }
    {
      Locked r(recv_mu_);
      // Just the decoders whose InitDecode succeeded are released; the others were registered but
      // never became ready.
      for (int pt : dec_ready_) {
        auto it = ext_dec_.find(pt);
        if (it != ext_dec_.end()) it->second->Release();
      }
      dec_ready_.clear();
      ext_dec_.clear();
      if (vpx_dec_open_) vpx_codec_destroy(&vpx_dec_);
      vpx_dec_open_ = false;
    }
  }

  int id() const { return id_; }

  // --- control ---------------------------------------------------------------
  void StartSend() {
    // Set before sending_, so a picture that finds sending on also finds the request, and the
    // stream starts with a key frame.
    key_request_ = true;
    sending_ = true;
  }
  void StopSend() { sending_ = false; }
  void StartReceive() { receiving_ = true; }
  void StopReceive() { receiving_ = false; }
  // -1 means that no audio channel is connected.
  std::atomic<int> audio_channel{-1};
  // Read by AskForKeyFrame on the receiving side. Atomic, because it is changed without a channel
  // lock.
  std::atomic<int> key_method{webrtc::kViEKeyFrameRequestPliRtcp};
  std::atomic<bool> remb_sender{false}, remb_receiver{false};

  void SetTransport(webrtc::Transport* t) {
    Locked l(transport_mu_);
    transport_ = t;
  }
  bool HasTransport() {
    Locked l(transport_mu_);
    return transport_ != nullptr;
  }
  void SetEncoderObserver(webrtc::ViEEncoderObserver* o) {
    Locked l(obs_mu_);
    enc_obs_ = o;
  }
  void SetDecoderObserver(webrtc::ViEDecoderObserver* o) {
    Locked l(obs_mu_);
    dec_obs_ = o;
  }
  bool HasEncoderObserver() {
    Locked l(obs_mu_);
    return enc_obs_ != nullptr;
  }
  bool HasDecoderObserver() {
    Locked l(obs_mu_);
    return dec_obs_ != nullptr;
  }

  // Chooses the encoder by payload type first: an external one registered for it wins even if the
  // codec is named VP8. A codec refused for its values or name leaves the former one in force, but
  // an encoder that fails to start leaves the channel with none, and Encode then drops pictures.
  int SetSendCodec(const VideoCodec& c) {
    // Sizes must be even and non-zero, and payload types fit RTP's 7 bits. The start rate is held
    // against the maximum only when there is one: 500 with a maximum of 300 is refused, 500 with 0
    // passes.
    if (c.width == 0 || c.height == 0 || c.width > kMaxDimension || c.height > kMaxDimension ||
        (c.width & 1) || (c.height & 1) || c.maxFramerate == 0 || c.plType > 127 ||
        (c.maxBitrate && c.startBitrate > c.maxBitrate))
      return webrtc::kViECodecInvalidCodec;
    Locked s(send_mu_);
    auto ext = ext_enc_.find(c.plType);
    if (ext != ext_enc_.end()) {
      // An encoder that is merely set up again is not released first; it gets a new InitEncode.
      if (active_enc_ && active_enc_ != ext->second) active_enc_->Release();
      // At most one encoder is live at a time, since Encode prefers active_enc_ and would leave an
      // open VP8 encoder idle.
      CloseVpxEncoder();
      active_enc_ = ext->second;
      active_enc_->RegisterEncodeCompleteCallback(this);
      if (active_enc_->InitEncode(&c, 1, static_cast<uint32_t>(kMaxGenericImage)) < 0) {
        active_enc_ = nullptr;
        has_send_codec_ = false;
        return webrtc::kViECodecEncoderFailed;
      }
    } else if (named(c, "VP8") || c.codecType == webrtc::kVideoCodecVP8) {
      if (active_enc_) active_enc_->Release();
      active_enc_ = nullptr;
      // OpenVpxEncoder compares the new size with send_codec_, so send_codec_ must keep its old
      // value until this returns.
      if (OpenVpxEncoder(c) < 0) {
        has_send_codec_ = false;
        return webrtc::kViECodecEncoderFailed;
      }
    } else if (named(c, "VP9")) {
      trace(kTraceError, id_, "SetSendCodec: VP9 not supported (no codec library)");
      return webrtc::kViECodecNotSupported;
    } else {
      trace(kTraceError, id_, "SetSendCodec: %.32s (pt %d) has no encoder", c.plName, c.plType);
      return webrtc::kViECodecInvalidCodec;
    }
    // A first codec or a new size needs a key frame. A change of rate alone does not, so bitrate
    // can be adjusted while sending without the cost of one.
    if (!has_send_codec_ || c.width != send_codec_.width || c.height != send_codec_.height) key_request_ = true;
    send_codec_ = c;
    has_send_codec_ = true;
    trace(kTraceStateInfo, id_, "SetSendCodec: %.32s pt %d %dx%d %u kbps %d fps", c.plName, c.plType, c.width,
          c.height, c.startBitrate, c.maxFramerate);
    return 0;
  }
  int GetSendCodec(VideoCodec& c) {
    Locked s(send_mu_);
    if (!has_send_codec_) return webrtc::kViECodecInvalidCodec;
    c = send_codec_;
    return 0;
  }

  // Entries are kept by payload type, and setting a type again replaces its entry. The red and
  // ulpfec types are just noted, for OnRtp to unwrap or skip.
  int SetReceiveCodec(const VideoCodec& c) {
    if (c.plType > 127) return webrtc::kViECodecInvalidCodec;
    Locked r(recv_mu_);
    if (named(c, "red")) {
      red_pt_ = c.plType;
      return 0;
    }
    if (named(c, "ulpfec")) {
      fec_pt_ = c.plType;
      return 0;
    }
    if (named(c, "VP9")) {
      trace(kTraceError, id_, "SetReceiveCodec: VP9 not supported (no codec library)");
      return webrtc::kViECodecNotSupported;
    }
    // The copy's codecType is brought to VP8 or generic, so the receiving path tests that field
    // and never looks at names again.
    VideoCodec k = c;
    if (named(c, "VP8") || c.codecType == webrtc::kVideoCodecVP8) {
      k.codecType = webrtc::kVideoCodecVP8;
      // One VP8 decoder serves all payload types mapped to VP8, so it is opened once and then kept
      // until Shutdown.
      if (!vpx_dec_open_) {
        vpx_codec_dec_cfg_t cfg = {1, 0, 0};
        if (vpx_codec_dec_init(&vpx_dec_, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) return webrtc::kViECodecInvalidCodec;
        vpx_dec_open_ = true;
      }
    } else {
      k.codecType = webrtc::kVideoCodecGeneric;
    }
    recv_codecs_[c.plType] = k;
    // Does nothing until a decoder is registered for the type. RegisterExternalDecoder makes the
    // same call, so codec and decoder may come in either order.
    if (k.codecType == webrtc::kVideoCodecGeneric) InitExternalDecoder(c.plType);
    return 0;
  }

  int RegisterExternalEncoder(int pt, webrtc::VideoEncoder* e) {
    Locked s(send_mu_);
    // A payload type holds one encoder, and a second is refused rather than replacing it. A
    // registered encoder stays idle until SetSendCodec names its type.
    if (ext_enc_.count(pt)) return webrtc::kViECodecInvalidArgument;
    ext_enc_[pt] = e;
    return 0;
  }
  int DeregisterExternalEncoder(int pt) {
    Locked s(send_mu_);
    auto it = ext_enc_.find(pt);
    if (it == ext_enc_.end()) return webrtc::kViECodecInvalidArgument;
    // Taking away the encoder in use also takes away the send codec, so pictures are dropped until
    // SetSendCodec is called again.
    if (active_enc_ == it->second) {
      active_enc_->Release();
      active_enc_ = nullptr;
      has_send_codec_ = false;
    }
    ext_enc_.erase(it);
    return 0;
  }
  int RegisterExternalDecoder(int pt, webrtc::VideoDecoder* d) {
    Locked r(recv_mu_);
    if (ext_dec_.count(pt)) return webrtc::kViECodecInvalidArgument;
    ext_dec_[pt] = d;
    InitExternalDecoder(pt);
    return 0;
  }
  int DeregisterExternalDecoder(int pt) {
    Locked r(recv_mu_);
    auto it = ext_dec_.find(pt);
    if (it == ext_dec_.end()) return webrtc::kViECodecInvalidArgument;
    // erase answers 1 only for a decoder whose InitDecode succeeded, so the others are not
    // released.
    if (dec_ready_.erase(pt)) it->second->Release();
    ext_dec_.erase(it);
    return 0;
  }

  // Takes effect with the next picture encoded; several requests before that picture give one key
  // frame.
  void RequestKeyFrame() { key_request_ = true; }
  void SendStats(unsigned& key, unsigned& delta) {
    Locked s(send_mu_);
    key = key_sent_;
    delta = delta_sent_;
  }
  void ReceiveStats(unsigned& key, unsigned& delta) {
    Locked r(recv_mu_);
    key = key_recv_;
    delta = delta_recv_;
  }
  void SetSsrc(uint32_t ssrc) {
    Locked s(send_mu_);
    ssrc_ = ssrc;
  }
  uint32_t Ssrc() {
    Locked s(send_mu_);
    return ssrc_;
  }
  void RemoteReport(unsigned short& fraction, unsigned& cumulative, unsigned& ext_max, unsigned& jitter,
                    int& rtt, bool& have) {
    Locked s(send_mu_);
    have = has_remote_block_;
    fraction = remote_block_.fraction_lost;
    cumulative = remote_block_.cumulative_lost;
    ext_max = remote_block_.extended_max;
    jitter = remote_block_.jitter;
    rtt = rtt_ms_;
  }
  // The two locks are taken one after the other, not together, so the sent and received totals may
  // be a moment apart.
  void RtpStats(unsigned& bytes_sent, unsigned& packets_sent, unsigned& bytes_received, unsigned& packets_received) {
    {
      Locked s(send_mu_);
      bytes_sent = octets_sent_;
      packets_sent = packets_sent_;
    }
    Locked r(recv_mu_);
    bytes_received = octets_received_;
    packets_received = packets_received_;
  }

  // --- sending -------------------------------------------------------------------
  void Encode(const I420Buffer& frame, uint32_t capture_ts, Work& w) {
    // Held for the whole encode, so the codec, SSRC and sequence numbers cannot change within a
    // picture.
    Locked s(send_mu_);
    if (!sending_ || !has_send_codec_) return;
    const I420Buffer* in = &frame;
    if (frame.width != send_codec_.width || frame.height != send_codec_.height) {
      // The scaled picture is a member, so its buffer can be used again for the next one. A
      // picture that cannot be scaled is dropped without using up a key request.
      if (scale_i420(frame, send_codec_.width, send_codec_.height, scaled_) < 0) return;
      in = &scaled_;
    }
    // A camera that restarted with another format: the far decoder starts afresh.
    if (in_width_ && (frame.width != in_width_ || frame.height != in_height_)) key_request_ = true;
    in_width_ = frame.width;
    in_height_ = frame.height;
    // Takes the request and clears it in one step, so one that arrives during the encode is kept
    // for the next picture.
    const bool key = key_request_.exchange(false);
    // Wraps modulo 2^32, as RTP timestamps do. The random offset hides the capture clock's own
    // value.
    const uint32_t ts = capture_ts + ts_offset_;
    // While this is set, Encoded and PacketizeVp8 append to the caller's list, and the packets
    // leave in Finish after the lock is released.
    out_ = &w.rtp;
    const size_t before = w.rtp.size();
    // For an external encoder the picture counts as what was asked for. EncodeVp8 overrides this
    // with what the encoder really made.
    bool sent_key = key;
    if (active_enc_) {
      webrtc::I420VideoFrame f;
      const int cw = in->chroma_width(), chh = in->chroma_height();
      f.CreateFrame(in->width * in->height, in->y(), cw * chh, in->u(), cw * chh, in->v(), in->width, in->height,
                    in->width, cw, cw);
      f.set_timestamp(ts);
      f.set_render_time_ms(plat::mono_ms());
      std::vector<webrtc::FrameType> types{key ? webrtc::kVideoFrameKey : webrtc::kVideoFrameDelta};
      webrtc::CodecSpecificInfo info;
      // Encoded reads this when it is called back during Encode, so the packet carries this
      // picture's timestamp.
      frame_ts_ = ts;
      if (active_enc_->Encode(f, &info, &types) < 0) trace(kTraceWarning, id_, "Encode: the external encoder failed");
    } else if (vpx_enc_open_) {
      sent_key = EncodeVp8(*in, ts, key);
    }
    // Cleared so that an image delivered later, from the encoder's own thread, is not written into
    // a Work that no longer exists.
    out_ = nullptr;
    // A picture counts as sent only if it left at least one packet. An external encoder that
    // answers later leaves none here.
    if (w.rtp.size() > before) {
      ++(sent_key ? key_sent_ : delta_sent_);
      ++sec_frames_out_;
      // RTP timestamp and wall clock of the same picture; Periodic extends the pair to the moment
      // of a sender report.
      last_rtp_ts_ = ts;
      last_rtp_ms_ = plat::wall_ms();
    }
  }

  // The external encoder's images: one payload each behind the header byte.
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    if (!image._buffer || image._length == 0) return 0;
    // Entered a second time when the encoder calls back from within Encode. From another thread it
    // waits until a running Encode is done.
    Locked s(send_mu_);
    if (image._length > kMaxGenericImage) {
      trace(kTraceWarning, id_, "Encoded: an image of %zu bytes does not fit a payload", image._length);
      return -1;
    }
    // out_ is set just while Encode runs, so it tells an answer during the call from one on the
    // encoder's own thread.
    const bool inside = out_ != nullptr;
    std::vector<Packet> local;
    std::vector<Packet>& out = inside ? *out_ : local;
    Packet p;
    const uint32_t ts = inside ? frame_ts_ : image._timeStamp + ts_offset_;
    // The marker is set because the image travels in this one packet, which is therefore also the
    // frame's last.
    write_rtp(p.data, true, send_codec_.plType, seq_++, ts, ssrc_);
    p.data.push_back(static_cast<uint8_t>(kGenericFirstBit | (image._frameType == webrtc::kVideoFrameKey ? kGenericKeyBit : 0)));
    p.data.insert(p.data.end(), image._buffer, image._buffer + image._length);
    // The 12 bytes of RTP header are taken off, since Count expects the payload alone.
    Count(p.data.size() - 12);
    out.push_back(std::move(p));
    if (!inside) {
      // The transport must be called without send_mu_, because it is outside code that may block
      // or call back into the channel. The lock is taken again so that the guard's release at the
      // end stays balanced.
      plat::lock_leave(&send_mu_);
      Send(local, false);
      plat::lock_enter(&send_mu_);
    }
    return 0;
  }

  // --- receiving -----------------------------------------------------------------
  int OnRtp(const uint8_t* data, size_t n, Work& w) {
    Locked r(recv_mu_);
    if (!receiving_) return webrtc::kViENetworkNotReceiving;
    RtpHeader h;
    if (!parse_rtp(data, n, h)) return webrtc::kViENetworkInvalidArgument;
    const int64_t now = plat::mono_ms();
    // Done before the payload is looked at, so RED, FEC and unknown types count too. Otherwise
    // they would be reported to the sender as lost.
    const int64_t e = Account(h, now);
    int pt = h.payload_type;
    const uint8_t* payload = data + h.header_size;
    size_t len = h.payload_size;
    // RED wraps another payload. From here on, type, pointer and length are those of the inner
    // one, which may itself be FEC and is then caught below.
    if (pt == red_pt_) {
      int inner = 0;
      size_t off = 0;
      if (!red_primary(payload, len, inner, off)) return 0;
      pt = inner;
      payload += off;
      len -= off;
    }
    if (pt == fec_pt_) {
      // No FEC decoding, but the packet holds its place in the sequence, so that the
      // frames around it stay whole.
      if (e > frame_end_seq_) {
        // Before the first piece there is no telling which frame the packet belongs to, so a place
        // is made only after it.
        if (assembling_ && e > asm_pieces_.begin()->first) {
          Piece filler;
          filler.filler = true;
          asm_pieces_[e] = std::move(filler);
          // The filler may close the last gap before the marker, which completes the frame without
          // another media packet.
          if (asm_marker_ && Complete()) CloseFrame(true, now, w);
        } else if (!assembling_) {
          // With a frame ended at 100 and FEC at 101, this moves the end to 101. The next frame's
          // packet 102 then follows directly and no key frame is asked for.
          frame_end_seq_ = e;
        }
      }
      return 0;
    }
    auto codec = recv_codecs_.find(pt);
    if (codec == recv_codecs_.end()) return 0;
    // last_pt_ starts at -1, so the first packet of a known codec is reported as a change too.
    if (pt != last_pt_) {
      last_pt_ = pt;
      w.codec_changed = true;
      w.codec = codec->second;
    }
    Piece piece;
    if (codec->second.codecType == webrtc::kVideoCodecVP8) {
      Vp8Descriptor d;
      if (!parse_vp8_descriptor(payload, len, d)) return 0;
      // A VP8 frame begins where partition 0 starts. Later partitions also have a start bit, so
      // the bit alone would not do.
      piece.first = d.start && d.partition == 0;
      piece.data.assign(payload + d.size, payload + len);
    } else {
      if (len < 1) return 0;
      // The header byte written by Encoded: it marks first and key, and is left out of the data
      // given to the decoder.
      piece.first = (payload[0] & kGenericFirstBit) != 0;
      piece.key = (payload[0] & kGenericKeyBit) != 0;
      piece.data.assign(payload + 1, payload + len);
    }
    if (e <= frame_end_seq_) return 0;  // late or repeated
    // Packets of one frame share a timestamp, so a new one means that the frame being gathered is
    // given up as incomplete, even if its missing packets are still under way.
    if (assembling_ && h.timestamp != asm_ts_) {
      if (e < asm_pieces_.begin()->first) return 0;  // a late packet of an older frame
      CloseFrame(false, now, w);
    }
    if (!assembling_) {
      // Packets missing between the last frame and this one: a whole frame may be gone,
      // and with it the reference the next ones need.
      if (frame_end_seq_ >= 0 && e != frame_end_seq_ + 1) {
        ++frames_lost_;
        // From here delta frames are dropped until a key frame decodes, since they may refer to
        // the one that is gone.
        AskForKeyFrame(now, w);
      }
      // The gathering state is set afresh for each frame, as CloseFrame or a new SSRC may have
      // left old values behind.
      assembling_ = true;
      asm_ts_ = h.timestamp;
      asm_pt_ = pt;
      asm_marker_ = false;
      asm_pieces_.clear();
    }
    // Bounds the memory a sender can tie up by never setting the marker.
    if (asm_pieces_.size() >= 4096) {  // no frame has this many packets
      CloseFrame(false, now, w);
      return 0;
    }
    // Keyed by extended sequence number: packets that arrive out of order are sorted, and a
    // repeated one takes the same place instead of adding a piece.
    asm_pieces_[e] = std::move(piece);
    if (h.marker) {
      asm_marker_ = true;
      asm_marker_seq_ = e;
    }
    // Checked after each packet, not just the marker's. With 10 and 12 (marker) here, the late 11
    // is what completes the frame.
    if (asm_marker_ && Complete()) CloseFrame(true, now, w);
    return 0;
  }

  int OnRtcp(const uint8_t* data, size_t n) {
    RtcpInfo info;
    if (!parse_rtcp(data, n, info)) return webrtc::kViENetworkInvalidArgument;
    const int64_t wall = plat::wall_ms();
    if (info.has_sr) {
      // Released before send_mu_ is taken below, because the lock order puts send_mu_ first. The
      // arrival time lets the next report say how long ago this sender report came.
      Locked r(recv_mu_);
      lsr_ = info.sr_ntp_mid;
      lsr_arrival_ms_ = plat::mono_ms();
    }
    Locked s(send_mu_);
    for (const ReportBlock& b : info.blocks) {
      // Blocks about other senders are passed over, as are blocks about an SSRC this channel no
      // longer uses.
      if (b.ssrc != ssrc_) continue;
      remote_block_ = b;
      has_remote_block_ = true;
      // Zero means that the far end has not yet had a sender report from here, so there is nothing
      // to measure from.
      if (b.lsr) {
        const uint32_t now_mid = ntp_mid(ntp_of_ms(wall));
        // Round trip is now, less the time of our report, less the time the far end held it, in
        // 1/65536 s. 3277 units give 3277 * 1000 / 65536 = 50 ms. Clocks that make it negative
        // wrap to a huge value, which the 60 s limit below throws out.
        const int64_t units = static_cast<int64_t>(static_cast<uint32_t>(now_mid - b.lsr - b.dlsr));
        if (units >= 0 && units < 65536LL * 60) rtt_ms_ = static_cast<int>(units * 1000 / 65536);
      }
      if (active_enc_) active_enc_->SetChannelParameters(b.fraction_lost, rtt_ms_);
    }
    // A PLI naming media SSRC 0 is taken as meant for this channel; a FIR must name the SSRC
    // exactly.
    for (uint32_t m : info.pli_media)
      if (m == ssrc_ || m == 0) key_request_ = true;
    for (uint32_t m : info.fir_media)
      if (m == ssrc_) key_request_ = true;
    return 0;
  }

  // --- the engine thread ---------------------------------------------------------
  void Periodic(int64_t now, Work& w) {
    // Local copies, so that the report is built without holding recv_mu_ throughout.
    bool feedback = false, fir = false;
    {
      Locked r(recv_mu_);
      feedback = feedback_pending_;
      fir = feedback_fir_;
    }
    // Sent when the interval is over or, ahead of time, when a key frame must be asked for. A
    // channel that neither sends nor receives reports nothing.
    if ((sending_ || receiving_) && (now >= next_rtcp_ms_ || feedback)) {
      RtcpReport rep;
      Packet p;
      {
        Locked s(send_mu_);
        rep.ssrc = ssrc_;
        rep.cname = cname_;
        // Before the first packet there is no timestamp and time pair to work out rtp_ts from, so
        // the report goes out without sender data.
        if (sending_ && packets_sent_ > 0) {
          const int64_t wall = plat::wall_ms();
          rep.sender = true;
          rep.ntp = ntp_of_ms(wall);
          // The RTP timestamp as it would be now: the last picture's, moved on by 90 ticks a
          // millisecond. 40 ms after that picture it is 3600 higher.
          rep.rtp_ts = last_rtp_ts_ + static_cast<uint32_t>((wall - last_rtp_ms_) * 90);
          rep.packets = packets_sent_;
          rep.octets = octets_sent_;
        }
      }
      uint32_t remote = 0;
      {
        Locked r(recv_mu_);
        if (have_seq_) {
          remote = remote_ssrc_;
          rep.has_block = true;
          ReportBlock& b = rep.block;
          b.ssrc = remote_ssrc_;
          // With base 100 and maximum 199, 100 packets are expected; if 98 came, 2 are lost.
          // Repeated packets can push the received count above that, hence the floor of 0 on the
          // next line.
          const int64_t expected = max_seq_ - base_seq_ + 1;
          const int64_t lost = std::max<int64_t>(0, expected - received_);
          // The report's field is a signed 24-bit number, so the count stops at its largest value.
          b.cumulative_lost = static_cast<uint32_t>(std::min<int64_t>(lost, 0x7fffff));
          const int64_t exp_int = expected - expected_prior_;
          const int64_t rec_int = received_ - received_prior_;
          const int64_t lost_int = exp_int - rec_int;
          // The interval is the regular reports'; an early compound for feedback repeats the
          // last regular fraction (a few packets since then would give a number of no worth).
          if (now >= next_rtcp_ms_) {
            // Lost share of the interval in 1/256: 5 lost of 50 gives (5 << 8) / 50 = 25. With
            // everything lost it would be 256, which does not fit the byte, so it is capped at
            // 255.
            last_fraction_ = exp_int <= 0 || lost_int <= 0 ? 0 : static_cast<uint8_t>(std::min<int64_t>(255, (lost_int << 8) / exp_int));
            expected_prior_ = expected;
            received_prior_ = received_;
          }
          b.fraction_lost = last_fraction_;
          // The low 32 bits of the extended number: the wire sequence number with the count of its
          // wraps above it.
          b.extended_max = static_cast<uint32_t>(max_seq_);
          b.jitter = static_cast<uint32_t>(jitter_);
          b.lsr = lsr_;
          // Time since the last sender report in 1/65536 s, so 500 ms gives 32768. The far end
          // subtracts it to get its round trip; 0 goes with having had no report.
          b.dlsr = lsr_ ? static_cast<uint32_t>((now - lsr_arrival_ms_) * 65536 / 1000) : 0;
        }
        feedback_pending_ = false;
      }
      write_rtcp_report(p.data, rep);
      // Appended to the report's own buffer, so the request travels as part of one compound
      // packet. It needs a known sender to address.
      if (feedback && remote) {
        if (fir) {
          // The number rises with each new FIR, so the far end can tell a new request from a
          // repeat.
          write_fir(p.data, rep.ssrc, remote, fir_seq_++);
          trace(kTraceStateInfo, id_, "RTCP: FIR sent");
        } else {
          write_pli(p.data, rep.ssrc, remote);
          trace(kTraceStateInfo, id_, "RTCP: PLI sent");
        }
        plis_sent_ += !fir;
        firs_sent_ += fir;
      }
      w.rtcp.push_back(std::move(p));
      // An early report for feedback leaves the regular schedule as it was.
      if (now >= next_rtcp_ms_) next_rtcp_ms_ = now + kRtcpIntervalMs;
    }
    if (now >= next_second_ms_) {
      // Rates per second of the time that really passed: a late tick (a loaded machine)
      // counted more than a second's pictures.
      const int64_t elapsed = std::max<int64_t>(1, now - second_start_ms_);
      // Adding half the divisor rounds to the nearest: 31 pictures in 1030 ms give (31000 + 515) /
      // 1030 = 30.
      const auto per_second = [elapsed](uint64_t n) {
        return static_cast<unsigned>((n * 1000 + static_cast<uint64_t>(elapsed) / 2) / static_cast<uint64_t>(elapsed));
      };
      next_second_ms_ = now + 1000;
      second_start_ms_ = now;
      w.rates = true;
      {
        Locked s(send_mu_);
        w.frames_out = per_second(sec_frames_out_);
        w.bits_out = per_second(sec_bytes_out_ * 8);
        sec_frames_out_ = 0;
        sec_bytes_out_ = 0;
      }
      Locked r(recv_mu_);
      w.frames_in = per_second(sec_frames_in_);
      w.bits_in = per_second(sec_bytes_in_ * 8);
      w.decode_ms = last_decode_ms_;
      w.max_decode_ms = max_decode_ms_;
      sec_frames_in_ = 0;
      sec_bytes_in_ = 0;
      // The highest decode time belongs to one reporting period, so it starts again here, while
      // last_decode_ms_ stays until the next frame.
      max_decode_ms_ = 0;
    }
  }

  // Sends, renders and reports what a call left; no channel lock may be held.
  void Finish(Work& w) {
    // Packets leave before pictures are rendered, so a slow renderer does not hold them up.
    Send(w.rtp, false);
    Send(w.rtcp, true);
    for (RenderItem& f : w.frames)
      capture_->RenderChannelFrame(id_, f.frame.data.data(), f.frame.width, f.frame.height, f.timestamp);
    if (!w.codec_changed && !w.request_key && !w.rates) return;
    // Held across the callbacks, so clearing an observer from another thread waits until it is no
    // longer being called.
    Locked o(obs_mu_);
    if (dec_obs_) {
      if (w.codec_changed) dec_obs_->IncomingCodecChanged(id_, w.codec);
      if (w.request_key) dec_obs_->RequestNewKeyFrame(id_);
      if (w.rates) {
        dec_obs_->IncomingRate(id_, w.frames_in, w.bits_in);
        dec_obs_->DecoderTiming(w.decode_ms, w.max_decode_ms, 0, 0, 0, 0, 0);
      }
    }
    if (enc_obs_ && w.rates) enc_obs_->OutgoingRate(id_, w.frames_out, w.bits_out);
  }

  int plis_sent_ = 0, firs_sent_ = 0;

  // The external decoder's pictures.
  int32_t Decoded(webrtc::I420VideoFrame& f) override {
    if (f.IsZeroSize()) return 0;
    // Copied into a buffer of its own, because the picture may be rendered after the decoder has
    // gone on to reuse its frame.
    RenderItem item;
    copy_planes(f, item.frame);
    if (item.frame.data.empty()) return -1;
    item.timestamp = f.timestamp();
    // Set while CloseFrame is inside Decode, with recv_mu_ held. The picture then waits in the
    // Work and is rendered by Finish after the lock is released.
    if (render_out_) {
      render_out_->push_back(std::move(item));
      return 0;
    }
    // From the decoder's own thread: straight to the renderers.
    capture_->RenderChannelFrame(id_, item.frame.data.data(), item.frame.width, item.frame.height, item.timestamp);
    return 0;
  }
  int32_t ReceivedDecodedReferenceFrame(uint64_t) override { return 0; }
  int32_t ReceivedDecodedFrame(uint64_t) override { return 0; }

 private:
  struct Piece {
    std::vector<uint8_t> data;
    bool first = false;
    // Filled for external codecs from the header byte. For VP8, CloseFrame learns it from the
    // joined frame data.
    bool key = false;
    bool filler = false;  // a dropped FEC packet's place
  };

  // Octets count payload without RTP header, as sender reports want them, while the bytes of the
  // second include the 12 header bytes, so the bitrate reported is what RTP puts out.
  void Count(size_t payload) {
    ++packets_sent_;
    octets_sent_ += static_cast<uint32_t>(payload);
    sec_bytes_out_ += payload + 12;
  }

  void Send(std::vector<Packet>& packets, bool rtcp) {
    if (packets.empty()) return;
    // Held during the calls, so SetTransport from another thread waits until the old transport is
    // out of use. Without a transport the packets are dropped, though Count has already counted
    // them.
    Locked t(transport_mu_);
    if (!transport_) return;
    for (const Packet& p : packets)
      rtcp ? transport_->SendRTCPPacket(id_, p.data.data(), p.data.size())
           : transport_->SendPacket(id_, p.data.data(), p.data.size());
  }

  // Sets up VP8 for live sending: constant bitrate, one pass, no look-ahead. Answers 0, or -1 when
  // the library refuses, in which case SetSendCodec leaves the channel without a codec.
  int OpenVpxEncoder(const VideoCodec& c) {
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return -1;
    cfg.g_w = c.width;
    cfg.g_h = c.height;
    // Ticks of 1/90000 s; EncodeVp8 gives its times and durations in the same unit.
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 90000;
    // In kilobits per second; a codec without a start rate gets 300.
    cfg.rc_target_bitrate = c.startBitrate ? c.startBitrate : 300;
    cfg.rc_end_usage = VPX_CBR;
    // No look-ahead, so each picture's data comes out of the encode call it went into and keeps
    // its own timestamp.
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 1;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.rc_dropframe_thresh = 0;  // every picture is sent (the far end counts them)
    cfg.rc_min_quantizer = 2;
    // 63 is VP8's highest quantizer, and below the minimum of 2 set above the range would be
    // empty. Anything outside 2 to 63, including 0, becomes 56.
    cfg.rc_max_quantizer = c.qpMax >= 2 && c.qpMax <= 63 ? c.qpMax : 56;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    // The three buffer sizes are in milliseconds of data at the target rate, so they need no
    // change when the bitrate does.
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_buf_sz = 1000;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_max_dist = c.codecSpecific.keyFrameInterval > 0 ? static_cast<unsigned>(c.codecSpecific.keyFrameInterval) : 3000;
    // Goes by the codec still in force. If the library will not take the new settings, the code
    // falls through and opens a fresh encoder.
    if (vpx_enc_open_ && c.width == send_codec_.width && c.height == send_codec_.height) {
      // Same size: new rates without a new stream.
      if (vpx_codec_enc_config_set(&vpx_enc_, &cfg) == VPX_CODEC_OK) return 0;
    }
    CloseVpxEncoder();
    if (vpx_codec_enc_init(&vpx_enc_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return -1;
    vpx_codec_control(&vpx_enc_, VP8E_SET_CPUUSED, -12);
    vpx_codec_control(&vpx_enc_, VP8E_SET_NOISE_SENSITIVITY, c.codecSpecific.denoisingOn ? 1 : 0);
    vpx_codec_control(&vpx_enc_, VP8E_SET_STATIC_THRESHOLD, 1);
    // Percent of one average frame's share of the bitrate: a key frame may take up to nine frames'
    // worth.
    vpx_codec_control(&vpx_enc_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900);
    vpx_enc_open_ = true;
    // A new encoder has no earlier picture, so its clock can start again at 0.
    vpx_pts_ = 0;
    return 0;
  }
  void CloseVpxEncoder() {
    if (vpx_enc_open_) vpx_codec_destroy(&vpx_enc_);
    vpx_enc_open_ = false;
  }

  // Encodes and packetises one picture; true when it was a key frame.
  bool EncodeVp8(const I420Buffer& in, uint32_t ts, bool key) {
    vpx_image_t img;
    // Wraps the picture's memory without copying; the casts are there because the library's image
    // type has no const form.
    if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(in.width), static_cast<unsigned>(in.height), 1,
                      const_cast<uint8_t*>(in.y())))
      return false;
    // Planes and strides are set to the buffer's own layout rather than left to what the wrap call
    // works out.
    img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(in.y());
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(in.u());
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(in.v());
    img.stride[VPX_PLANE_Y] = in.width;
    img.stride[VPX_PLANE_U] = in.chroma_width();
    img.stride[VPX_PLANE_V] = in.chroma_width();
    const vpx_codec_pts_t pts = vpx_pts_;
    // Time advances by the nominal frame length, 3000 ticks at 30 fps, not by capture times, so it
    // keeps rising however unevenly pictures come. max guards the division.
    vpx_pts_ += 90000 / std::max(1, static_cast<int>(send_codec_.maxFramerate));
    if (vpx_codec_encode(&vpx_enc_, &img, pts, 90000 / std::max(1, static_cast<int>(send_codec_.maxFramerate)),
                         key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      trace(kTraceWarning, id_, "Encode: VP8 encoder error %s", vpx_codec_error(&vpx_enc_));
      return false;
    }
    bool was_key = false;
    vpx_codec_iter_t iter = nullptr;
    const vpx_codec_cx_pkt_t* pkt;
    while ((pkt = vpx_codec_get_cx_data(&vpx_enc_, &iter)) != nullptr) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const uint8_t* buf = static_cast<const uint8_t*>(pkt->data.frame.buf);
      const size_t size = pkt->data.frame.sz;
      // The encoder may make a key frame unasked, such as its first one, so the answer comes from
      // its output and not from the request.
      if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) was_key = true;
      PacketizeVp8(buf, size, ts);
    }
    return was_key;
  }

  // Splits one frame into packets of nearly equal size instead of full ones and a small rest. If
  // room were 1000, 2500 bytes would give 3 packets of 834, 834 and 832. Needs out_ set, which
  // Encode sees to.
  void PacketizeVp8(const uint8_t* buf, size_t size, uint32_t ts) {
    if (size == 0) return;
    // Leaves 4 bytes of each payload for the VP8 descriptor.
    const size_t room = kMaxPayload - 4;
    const size_t count = (size + room - 1) / room;
    const size_t per = (size + count - 1) / count;
    for (size_t i = 0, at = 0; i < count; ++i) {
      const size_t n = std::min(per, size - at);
      Packet p;
      p.data.reserve(12 + 4 + n);
      // The marker goes on the last packet; the receiving side waits for it before it checks
      // whether a frame is complete.
      write_rtp(p.data, i + 1 == count, send_codec_.plType, seq_++, ts, ssrc_);
      write_vp8_descriptor(p.data, i == 0, picture_id_);
      p.data.insert(p.data.end(), buf + at, buf + at + n);
      Count(p.data.size() - 12);
      out_->push_back(std::move(p));
      at += n;
    }
    // One id per picture, shared by its packets; after 32767 it goes back to 0.
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7fff);
  }

  // Called from both sides, when a codec is set and when a decoder is registered, and acts once
  // both are there. A decoder already running is released first, so new settings start it afresh.
  void InitExternalDecoder(int pt) {
    auto d = ext_dec_.find(pt);
    auto c = recv_codecs_.find(pt);
    if (d == ext_dec_.end() || c == recv_codecs_.end()) return;
    if (dec_ready_.count(pt)) d->second->Release();
    dec_ready_.erase(pt);
    d->second->RegisterDecodeCompleteCallback(this);
    if (d->second->InitDecode(&c->second, 1) < 0) {
      // The decoder stays registered but not ready: CloseFrame counts its frames as failures and
      // asks for key frames.
      trace(kTraceError, id_, "InitDecode: the external decoder of pt %d failed", pt);
      return;
    }
    dec_ready_.insert(pt);
  }

  // Statistics of one received packet; answers its extended sequence number.
  int64_t Account(const RtpHeader& h, int64_t now) {
    // The extended number does not wrap, so later code can compare and subtract it plainly.
    int64_t e;
    // A new SSRC is a new stream: loss and jitter start over and a half-gathered frame is dropped.
    // The packet and octet totals run on.
    if (!have_seq_ || h.ssrc != remote_ssrc_) {
      have_seq_ = true;
      remote_ssrc_ = h.ssrc;
      base_seq_ = max_seq_ = e = h.seq;
      received_ = expected_prior_ = received_prior_ = 0;
      have_transit_ = false;
      jitter_ = 0;
      frame_end_seq_ = -1;
      assembling_ = false;
    } else {
      // The 16-bit difference read as signed picks the nearest number. With the maximum at 65535,
      // sequence 1 gives +2 and so 65537; a late 65534 then gives -3 and lands on 65534.
      e = max_seq_ + static_cast<int16_t>(static_cast<uint16_t>(h.seq - static_cast<uint16_t>(max_seq_)));
      if (e > max_seq_) max_seq_ = e;
    }
    ++received_;
    ++packets_received_;
    octets_received_ += static_cast<uint32_t>(h.payload_size);
    sec_bytes_in_ += h.payload_size + h.header_size;
    // Arrival less sending time in 90 kHz ticks. The two clocks have no common start, so just the
    // change between packets means anything.
    const int64_t transit = now * 90 - static_cast<int64_t>(h.timestamp);
    if (have_transit_) {
      // Cutting the difference to 32 bits makes a wrap of the RTP timestamp between two packets
      // harmless.
      const int64_t d = std::llabs(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(transit - last_transit_))));
      // Running mean with a weight of 1/16: from 0, a difference of 160 ticks moves it to 10.
      jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
    }
    last_transit_ = transit;
    have_transit_ = true;
    return e;
  }

  // Tells whether the pieces from the first to the marker are all there. The caller must have seen
  // the marker, as asm_marker_seq_ is not valid before.
  bool Complete() const {
    if (asm_pieces_.empty()) return false;
    const int64_t first = asm_pieces_.begin()->first;
    // Pieces after the marker are FEC places only.
    auto end = asm_pieces_.upper_bound(asm_marker_seq_);
    // Compares the span of numbers with the pieces in it: 10 to 12 spans 3, so with 11 missing
    // there are 2 and the frame waits.
    if (asm_marker_seq_ - first + 1 != static_cast<int64_t>(std::distance(asm_pieces_.begin(), end))) return false;
    // Without gaps the pieces may still lack the frame's head, if its first packets have not come.
    if (!asm_pieces_.begin()->second.first) return false;
    auto c = recv_codecs_.find(asm_pt_);
    const bool generic = c != recv_codecs_.end() && c->second.codecType != webrtc::kVideoCodecVP8;
    // An external codec's first packet is only known by the frame before it.
    if (generic && frame_end_seq_ >= 0 && first != frame_end_seq_ + 1) return false;
    return true;
  }

  void AskForKeyFrame(int64_t now, Work& w) {
    // Set whatever the request method or the repeat limit says, since the pictures cannot be
    // decoded either way.
    waiting_key_ = true;
    const int method = key_method;
    if (method != webrtc::kViEKeyFrameRequestPliRtcp && method != webrtc::kViEKeyFrameRequestFirRtcp) return;
    // Each frame dropped while waiting comes through here, so requests are spaced out. Zero means
    // that none was made yet.
    if (last_key_ask_ms_ && now - last_key_ask_ms_ < kKeyRequestRepeatMs) return;
    last_key_ask_ms_ = now;
    // Periodic sends the request with its next report. w.request_key makes ReceivedRTPPacket wake
    // the engine thread, so that this happens soon.
    feedback_pending_ = true;
    feedback_fir_ = method == webrtc::kViEKeyFrameRequestFirRtcp;
    w.request_key = true;
  }

  // Ends the frame being gathered: a whole one is joined and decoded, a broken one is counted as
  // lost. Either failure leads to a key frame request. Runs with recv_mu_ held and leaves its
  // pictures in the Work.
  void CloseFrame(bool complete, int64_t now, Work& w) {
    assembling_ = false;
    // Moved even for a frame given up, so that its late packets are dropped by OnRtp and not taken
    // for a new frame.
    if (!asm_pieces_.empty()) frame_end_seq_ = std::max(frame_end_seq_, asm_pieces_.rbegin()->first);
    auto codec = recv_codecs_.find(asm_pt_);
    if (!complete || codec == recv_codecs_.end()) {
      ++frames_lost_;
      asm_pieces_.clear();
      AskForKeyFrame(now, w);
      return;
    }
    std::vector<uint8_t> buf;
    bool key = false;
    for (auto& p : asm_pieces_) {
      // The map is in sequence order, so appending gives the frame's bytes in order; fillers are
      // empty and add nothing.
      buf.insert(buf.end(), p.second.data.begin(), p.second.data.end());
      key = key || p.second.key;
    }
    asm_pieces_.clear();
    const int64_t start = plat::realtime_ms();
    bool ok = false;
    render_out_ = &w.frames;
    // Pictures already in the Work may come from an earlier frame and must survive a failure of
    // this one.
    const size_t before = w.frames.size();
    if (codec->second.codecType == webrtc::kVideoCodecVP8) {
      int fw = 0, fh = 0;
      // Checked before the decoder sees the data: a key frame carries its size, and one above the
      // limit would make the decoder allocate for it. Delta frames are refused while a key frame
      // is awaited.
      if (!vp8_frame_info(buf.data(), buf.size(), key, fw, fh) ||
          (key && static_cast<int64_t>(fw) * fh > kMaxPixels) || (waiting_key_ && !key) || !vpx_dec_open_) {
        ok = false;
      } else {
        ok = vpx_codec_decode(&vpx_dec_, buf.data(), static_cast<unsigned>(buf.size()), nullptr, 0) == VPX_CODEC_OK;
        vpx_codec_iter_t iter = nullptr;
        vpx_image_t* img;
        while (ok && (img = vpx_codec_get_frame(&vpx_dec_, &iter)) != nullptr) {
          // The decoded size is tested again, now for delta frames too, before a buffer of that
          // size is made.
          if (static_cast<int64_t>(img->d_w) * img->d_h > kMaxPixels) continue;
          RenderItem item;
          if (!item.frame.Resize(static_cast<int>(img->d_w), static_cast<int>(img->d_h))) continue;
          const int cw = item.frame.chroma_width(), chh = item.frame.chroma_height();
          for (int r = 0; r < item.frame.height; ++r)
            memcpy(item.frame.y() + static_cast<size_t>(r) * item.frame.width, img->planes[0] + static_cast<size_t>(r) * img->stride[0],
                   static_cast<size_t>(item.frame.width));
          for (int r = 0; r < chh; ++r) {
            memcpy(item.frame.u() + static_cast<size_t>(r) * cw, img->planes[1] + static_cast<size_t>(r) * img->stride[1], static_cast<size_t>(cw));
            memcpy(item.frame.v() + static_cast<size_t>(r) * cw, img->planes[2] + static_cast<size_t>(r) * img->stride[2], static_cast<size_t>(cw));
          }
          item.timestamp = asm_ts_;
          w.frames.push_back(std::move(item));
        }
      }
    } else if (waiting_key_ && !key) {
      // The failure path below asks again, within the repeat limit, so a request lost on the way
      // is made good.
      ok = false;
    } else {
      auto d = ext_dec_.find(asm_pt_);
      if (d != ext_dec_.end() && dec_ready_.count(asm_pt_)) {
        webrtc::EncodedImage img;
        // Points into a local buffer, so the data is valid during Decode and not after it.
        img._buffer = buf.data();
        img._length = buf.size();
        img._size = buf.size();
        img._timeStamp = asm_ts_;
        img._frameType = key ? webrtc::kVideoFrameKey : webrtc::kVideoFrameDelta;
        img._completeFrame = true;
        webrtc::CodecSpecificInfo info;
        ok = d->second->Decode(img, false, &info, -1) >= 0;
      }
    }
    render_out_ = nullptr;
    if (!ok) {
      // A frame that cannot be decoded breaks the chain of references.
      w.frames.resize(before);
      AskForKeyFrame(now, w);
      return;
    }
    last_decode_ms_ = static_cast<int>(plat::realtime_ms() - start);
    max_decode_ms_ = std::max(max_decode_ms_, last_decode_ms_);
    // Just a key frame that decoded ends the wait; one that failed has already returned above.
    if (key) waiting_key_ = false;
    ++(key ? key_recv_ : delta_recv_);
    ++sec_frames_in_;
  }

  const int id_;
  CaptureEngine* capture_;
  std::atomic<bool> sending_{false}, receiving_{false};
  // Starts true, so the first picture ever encoded is a key frame.
  std::atomic<bool> key_request_{true};
  // Lock order: obs_mu_, then send_mu_, then recv_mu_; transport_mu_ alone.
  plat::RecursiveLock send_mu_, recv_mu_, transport_mu_, obs_mu_;
  webrtc::Transport* transport_ = nullptr;
  webrtc::ViEEncoderObserver* enc_obs_ = nullptr;
  webrtc::ViEDecoderObserver* dec_obs_ = nullptr;
  std::string cname_;
  int64_t next_rtcp_ms_ = 0, next_second_ms_ = 0, second_start_ms_ = 0;  // engine thread

  // Under send_mu_.
  bool has_send_codec_ = false;
  VideoCodec send_codec_{};
  std::map<int, webrtc::VideoEncoder*> ext_enc_;
  webrtc::VideoEncoder* active_enc_ = nullptr;
  vpx_codec_ctx_t vpx_enc_{};
  bool vpx_enc_open_ = false;
  vpx_codec_pts_t vpx_pts_ = 0;
  uint32_t ssrc_ = 0, ts_offset_ = 0;
  uint16_t seq_ = 0, picture_id_ = 0;
  uint32_t frame_ts_ = 0;
  std::vector<Packet>* out_ = nullptr;
  uint32_t packets_sent_ = 0, octets_sent_ = 0;
  unsigned key_sent_ = 0, delta_sent_ = 0, sec_frames_out_ = 0;
  uint64_t sec_bytes_out_ = 0;
  uint32_t last_rtp_ts_ = 0;
  int64_t last_rtp_ms_ = 0;
  // Size of the last picture as it came in, before scaling; 0 until there was one, so that the
  // first does not count as a change.
  int in_width_ = 0, in_height_ = 0;
  I420Buffer scaled_;
  ReportBlock remote_block_;
  bool has_remote_block_ = false;
  int rtt_ms_ = 0;

  // Under recv_mu_.
  std::map<int, VideoCodec> recv_codecs_;
  int red_pt_ = -1, fec_pt_ = -1, last_pt_ = -1;
  std::map<int, webrtc::VideoDecoder*> ext_dec_;
  // Payload types whose decoder passed InitDecode; they alone may be used for Decode and need a
  // Release.
  std::set<int> dec_ready_;
  vpx_codec_ctx_t vpx_dec_{};
  bool vpx_dec_open_ = false;
  bool assembling_ = false, asm_marker_ = false;
  uint32_t asm_ts_ = 0;
  int asm_pt_ = -1;
  int64_t asm_marker_seq_ = 0;
  std::map<int64_t, Piece> asm_pieces_;
  // Highest extended number already dealt with, and -1 before the first frame of a stream. Packets
  // at or below it are late or repeated.
  int64_t frame_end_seq_ = -1;
  bool have_seq_ = false, have_transit_ = false;
  uint32_t remote_ssrc_ = 0;
  // expected_prior_ and received_prior_ hold the totals at the last regular report; the
  // differences from them give the interval's loss.
  int64_t base_seq_ = 0, max_seq_ = 0, received_ = 0, expected_prior_ = 0, received_prior_ = 0;
  int64_t last_transit_ = 0;
  double jitter_ = 0;
  uint32_t lsr_ = 0;
  int64_t lsr_arrival_ms_ = 0;
  uint32_t packets_received_ = 0, octets_received_ = 0;
  uint64_t sec_bytes_in_ = 0;
  unsigned key_recv_ = 0, delta_recv_ = 0, sec_frames_in_ = 0, frames_lost_ = 0;
  // True from the start, since a stream joined midway cannot be decoded before its first key
  // frame.
  bool waiting_key_ = true;
  int64_t last_key_ask_ms_ = 0;
  bool feedback_pending_ = false, feedback_fir_ = false;
  uint8_t fir_seq_ = 0;
  uint8_t last_fraction_ = 0;
  int last_decode_ms_ = 0, max_decode_ms_ = 0;
  std::vector<RenderItem>* render_out_ = nullptr;
};

// --- the engine ----------------------------------------------------------------------

namespace {
// One row of the list GetCodec answers from; codec numbers are the row indexes.
struct EngineCodec {
  int type;
  const char* name;
  int pt;
};
const EngineCodec kEngineCodecs[] = {
    {webrtc::kVideoCodecVP8, "VP8", 100}, {webrtc::kVideoCodecRED, "red", 116}, {webrtc::kVideoCodecULPFEC, "ulpfec", 117}};
}  // namespace

int ChannelEngine::NumberOfCodecs() { return static_cast<int>(sizeof(kEngineCodecs) / sizeof(kEngineCodecs[0])); }

int ChannelEngine::GetCodec(int index, VideoCodec& codec) {
  // Cleared before the index is checked, so a wrong index leaves an empty codec and not the
  // caller's old values.
  memset(&codec, 0, sizeof(codec));
  if (index < 0 || index >= NumberOfCodecs()) return -1;
  codec.codecType = kEngineCodecs[index].type;
  snprintf(codec.plName, sizeof(codec.plName), "%s", kEngineCodecs[index].name);
  codec.plType = static_cast<unsigned char>(kEngineCodecs[index].pt);
  // The sizes and rates are the same starting values for each entry, RED and FEC included; callers
  // change them before setting the codec.
  codec.width = 352;
  codec.height = 288;
  codec.startBitrate = 300;
  codec.maxBitrate = 2000;
  codec.minBitrate = 30;
  codec.maxFramerate = 30;
  codec.qpMax = 56;
  return 0;
}

ChannelEngine::ChannelEngine(CaptureEngine* capture) : capture_(capture) {
  plat::lock_init(&lock_, 0);
  wake_ = plat::event_create(false, false);
  // Pictures may arrive from here on, so the lock is set up before it. With no channels yet,
  // ChannelFrame finds none and returns.
  capture_->SetChannelFrameSink(this);
  // If the thread cannot start, calls still work, but no reports, key frame requests or rates go
  // out.
  if (plat::thread_create(&thread_, &ChannelEngine::ThreadEntry, this, 0) != 0) thread_ = nullptr;
}

ChannelEngine::~ChannelEngine() {
  // Set before the event, so the thread finds it when it wakes. The join must come before the
  // channels are cleared and the lock and event destroyed, as the thread uses them.
  stop_ = true;
  if (wake_) plat::event_set(wake_);
  if (thread_) plat::thread_join(thread_);
  {
    Locked l(lock_);
    for (auto& c : channels_) c.second->Shutdown();
    channels_.clear();
  }
  if (wake_) plat::event_destroy(wake_);
  plat::lock_destroy(&lock_);
}

void ChannelEngine::ThreadEntry(void* arg) {
  plat::thread_set_own_name("vie-engine");
  static_cast<ChannelEngine*>(arg)->Run();
}

void ChannelEngine::Run() {
  while (!stop_) {
    // The timeout sets the pace of the periodic work; setting the event runs it at once.
    plat::event_wait(wake_, 20);
    if (stop_) break;
    RunPeriodic();
  }
}

void ChannelEngine::RunPeriodic() {
  // Copies the list so that lock_ is not held during callbacks and network calls. The shared
  // pointers keep a channel alive that is deleted meanwhile.
  std::vector<std::shared_ptr<Channel>> list;
  {
    Locked l(lock_);
    for (auto& c : channels_) list.push_back(c.second);
  }
  const int64_t now = plat::mono_ms();
  for (auto& c : list) {
    Work w;
    c->Periodic(now, w);
    c->Finish(w);
  }
}

int ChannelEngine::Fail(int error) {
  // The capture engine keeps the one last error of the whole video engine, so the channels' errors
  // go there as well.
  capture_->SetLastError(error);
  return -1;
}

// Answers a shared pointer, so the channel outlives the call using it even if another thread
// deletes it.
std::shared_ptr<Channel> ChannelEngine::Find(int channel) {
  Locked l(lock_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second;
}

int ChannelEngine::CreateChannel(int& channel) {
  Locked l(lock_);
  int id = 0;
  while (channels_.count(id)) ++id;
  // Takes the lowest free number from 0, so a deleted channel's id is used again. 1023 is the
  // highest, which allows 1024 channels at once.
  if (id > 1023) return Fail(webrtc::kViEBaseChannelCreationFailed);
  channels_[id] = std::make_shared<Channel>(id, capture_);
  channel = id;
  trace(kTraceStateInfo, id, "CreateChannel");
  return 0;
}

int ChannelEngine::DeleteChannel(int channel) {
  std::shared_ptr<Channel> c;
  {
    Locked l(lock_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return Fail(webrtc::kViEBaseInvalidChannelId);
    c = it->second;
    channels_.erase(it);
  }
  // Done after lock_ is released: Shutdown waits for running callbacks, and one of those may
  // itself call into the engine and need lock_.
  c->Shutdown();
  trace(kTraceStateInfo, channel, "DeleteChannel");
  return 0;
}

// Declares c and returns from the function when the channel does not exist, so it belongs at the
// top, once per function. Each interface passes its own error code.
#define WITH_CHANNEL(error)                      \
  std::shared_ptr<Channel> c = Find(channel);    \
  if (!c) return Fail(error)

int ChannelEngine::StartSend(int channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  c->StartSend();
  return 0;
}
int ChannelEngine::StopSend(int channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  c->StopSend();
  return 0;
}
int ChannelEngine::StartReceive(int channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  c->StartReceive();
  return 0;
}
int ChannelEngine::StopReceive(int channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  c->StopReceive();
  return 0;
}
int ChannelEngine::ConnectAudioChannel(int channel, int audio_channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  if (audio_channel < 0) return Fail(webrtc::kViEBaseInvalidArgument);
  c->audio_channel = audio_channel;
  return 0;
}
int ChannelEngine::DisconnectAudioChannel(int channel) {
  WITH_CHANNEL(webrtc::kViEBaseInvalidChannelId);
  // Reads and clears in one step, so of two simultaneous calls just one succeeds.
  if (c->audio_channel.exchange(-1) < 0) return Fail(webrtc::kViEBaseAudioChannelNotConnected);
  return 0;
}

int ChannelEngine::SetSendCodec(int channel, const VideoCodec& codec) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  // The channel answers 0 or the interface's error code, and Fail turns the code into the last
  // error and -1.
  const int r = c->SetSendCodec(codec);
  return r ? Fail(r) : 0;
}
int ChannelEngine::GetSendCodec(int channel, VideoCodec& codec) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  const int r = c->GetSendCodec(codec);
  return r ? Fail(r) : 0;
}
int ChannelEngine::SetReceiveCodec(int channel, const VideoCodec& codec) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  const int r = c->SetReceiveCodec(codec);
  return r ? Fail(r) : 0;
}
int ChannelEngine::SendKeyFrame(int channel) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  c->RequestKeyFrame();
  return 0;
}
int ChannelEngine::RegisterEncoderObserver(int channel, webrtc::ViEEncoderObserver* observer) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  // A null observer means deregister. Setting over an existing one and clearing when there is none
  // are both errors.
  if (observer && c->HasEncoderObserver()) return Fail(webrtc::kViECodecObserverAlreadyRegistered);
  if (!observer && !c->HasEncoderObserver()) return Fail(webrtc::kViECodecObserverNotRegistered);
  c->SetEncoderObserver(observer);
  return 0;
}
int ChannelEngine::RegisterDecoderObserver(int channel, webrtc::ViEDecoderObserver* observer) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  if (observer && c->HasDecoderObserver()) return Fail(webrtc::kViECodecObserverAlreadyRegistered);
  if (!observer && !c->HasDecoderObserver()) return Fail(webrtc::kViECodecObserverNotRegistered);
  c->SetDecoderObserver(observer);
  return 0;
}
int ChannelEngine::GetSendCodecStatistics(int channel, unsigned& key, unsigned& delta) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  c->SendStats(key, delta);
  return 0;
}
int ChannelEngine::GetReceiveCodecStatistics(int channel, unsigned& key, unsigned& delta) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  c->ReceiveStats(key, delta);
  return 0;
}

int ChannelEngine::RegisterExternalSendCodec(int channel, unsigned char pt, webrtc::VideoEncoder* encoder) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  // RTP payload types have 7 bits, so 127 is the highest.
  if (!encoder || pt > 127) return Fail(webrtc::kViECodecInvalidArgument);
  const int r = c->RegisterExternalEncoder(pt, encoder);
  return r ? Fail(r) : 0;
}
int ChannelEngine::DeRegisterExternalSendCodec(int channel, unsigned char pt) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  const int r = c->DeregisterExternalEncoder(pt);
  return r ? Fail(r) : 0;
}
int ChannelEngine::RegisterExternalReceiveCodec(int channel, unsigned pt, webrtc::VideoDecoder* decoder) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  if (!decoder || pt > 127) return Fail(webrtc::kViECodecInvalidArgument);
  const int r = c->RegisterExternalDecoder(static_cast<int>(pt), decoder);
  return r ? Fail(r) : 0;
}
int ChannelEngine::DeRegisterExternalReceiveCodec(int channel, unsigned char pt) {
  WITH_CHANNEL(webrtc::kViECodecInvalidChannelId);
  const int r = c->DeregisterExternalDecoder(pt);
  return r ? Fail(r) : 0;
}

int ChannelEngine::RegisterSendTransport(int channel, webrtc::Transport* transport) {
  WITH_CHANNEL(webrtc::kViENetworkInvalidChannelId);
  if (transport && c->HasTransport()) return Fail(webrtc::kViENetworkTransportAlreadyRegistered);
  if (!transport && !c->HasTransport()) return Fail(webrtc::kViENetworkTransportNotRegistered);
  c->SetTransport(transport);
  return 0;
}

int ChannelEngine::ReceivedRTPPacket(int channel, const void* data, int length) {
  WITH_CHANNEL(webrtc::kViENetworkInvalidChannelId);
  if (!data || length <= 0) return Fail(webrtc::kViENetworkInvalidArgument);
  Work w;
  const int r = c->OnRtp(static_cast<const uint8_t*>(data), static_cast<size_t>(length), w);
  // Run even when OnRtp fails, and after it has released its lock, as Finish calls the transport,
  // renderers and observers.
  c->Finish(w);
  // The key frame request waits in the channel for Periodic; waking the engine thread sends it
  // without waiting for the next tick.
  if (w.request_key && wake_) plat::event_set(wake_);
  return r ? Fail(r) : 0;
}

int ChannelEngine::ReceivedRTCPPacket(int channel, const void* data, int length) {
  WITH_CHANNEL(webrtc::kViENetworkInvalidChannelId);
  if (!data || length <= 0) return Fail(webrtc::kViENetworkInvalidArgument);
  // Needs no Work: incoming RTCP changes state alone, and a key frame asked for is made with the
  // next picture.
  const int r = c->OnRtcp(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
  return r ? Fail(r) : 0;
}

int ChannelEngine::SetLocalSSRC(int channel, unsigned ssrc) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  // Used from the next packet on, while sequence numbers carry on. Report blocks about the old
  // SSRC are no longer matched.
  c->SetSsrc(ssrc);
  return 0;
}
int ChannelEngine::GetLocalSSRC(int channel, unsigned& ssrc) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  ssrc = c->Ssrc();
  return 0;
}
int ChannelEngine::SetFECStatus(int channel, bool enable) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  // Switching on is refused and switching off succeeds, since FEC is never on.
  if (enable) {
    trace(kTraceError, channel, "SetFECStatus: FEC not supported");
    return Fail(webrtc::kViERtpRtcpNotSupported);
  }
  return 0;
}
int ChannelEngine::SetKeyFrameRequestMethod(int channel, webrtc::ViEKeyFrameRequestMethod method) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  if (method < webrtc::kViEKeyFrameRequestNone || method > webrtc::kViEKeyFrameRequestFirRtcp)
    return Fail(webrtc::kViERtpRtcpInvalidArgument);
  c->key_method = method;
  return 0;
}
int ChannelEngine::SetRembStatus(int channel, bool sender, bool receiver) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  c->remb_sender = sender;
  c->remb_receiver = receiver;
  return 0;
}
int ChannelEngine::GetReceivedRTCPStatistics(int channel, unsigned short& fraction_lost, unsigned& cumulative_lost,
                                             unsigned& extended_max, unsigned& jitter, int& rtt_ms) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  bool have = false;
  c->RemoteReport(fraction_lost, cumulative_lost, extended_max, jitter, rtt_ms, have);
  // Fails until the far end has sent a report block about this channel's SSRC.
  return have ? 0 : Fail(webrtc::kViERtpRtcpInvalidArgument);
}
int ChannelEngine::GetRTPStatistics(int channel, unsigned& bytes_sent, unsigned& packets_sent,
                                    unsigned& bytes_received, unsigned& packets_received) {
  WITH_CHANNEL(webrtc::kViERtpRtcpInvalidChannelId);
  c->RtpStats(bytes_sent, packets_sent, bytes_received, packets_received);
  return 0;
}

// Runs on the capture thread, so encoding and sending take that thread's time. A picture for a
// channel deleted meanwhile is dropped.
void ChannelEngine::ChannelFrame(int channel, const I420Buffer& frame, uint32_t timestamp) {
  std::shared_ptr<Channel> c = Find(channel);
  if (!c) return;
  Work w;
  c->Encode(frame, timestamp, w);
  c->Finish(w);
}

}  // namespace vie

namespace webrtc {

// Copies the three planes into the frame after checking that each holds what its stride and height
// need. A refused call leaves the frame as it was, because nothing is assigned before the last
// check.
int I420VideoFrame::CreateFrame(int size_y, const uint8_t* y, int size_u, const uint8_t* u, int size_v,
                                const uint8_t* v, int width, int height, int stride_y, int stride_u,
                                int stride_v) {
  // Rounded up, so an odd size keeps its last column and row of colour: width 5 gives 3.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  if (width <= 0 || height <= 0 || width > vie::kMaxDimension || height > vie::kMaxDimension || !y || !u || !v ||
      stride_y < width || stride_u < cw || stride_v < cw)
    return -1;
  // The last row needs no padding behind it: stride 8, width 6 and height 4 need 8 * 3 + 6 = 30
  // bytes. In 64 bits, so a large stride cannot overflow.
  const int64_t need_y = static_cast<int64_t>(stride_y) * (height - 1) + width;
  const int64_t need_u = static_cast<int64_t>(stride_u) * (ch - 1) + cw;
  const int64_t need_v = static_cast<int64_t>(stride_v) * (ch - 1) + cw;
  if (size_y < need_y || size_u < need_u || size_v < need_v) return -1;
  // The given size is copied whole, padding included, so the caller's strides stay right for the
  // copy.
  planes_[kYPlane].assign(y, y + size_y);
  planes_[kUPlane].assign(u, u + size_u);
  planes_[kVPlane].assign(v, v + size_v);
  strides_[kYPlane] = stride_y;
  strides_[kUPlane] = stride_u;
  strides_[kVPlane] = stride_v;
  width_ = width;
  height_ = height;
  return 0;
}

}  // namespace webrtc
