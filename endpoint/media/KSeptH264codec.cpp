/*
 * Carries H.264 between the video engine and h264kit, from fmtp negotiation to RTP payloads and
 * back. A codec object owns one encoder and one decoder and lends the engine pointers to both.
 * Outgoing frames are copied into the encoder's planes and given to the kit, whose NAL units come
 * back through on_nal and leave as single units or FU-A fragments. Incoming payloads are rewritten
 * as one Annex B stream, decoded, and returned through on_picture. The local settings are shared
 * by the whole process behind a mutex, and closing a kit takes a second, separate lock. Configure
 * has to run before InitEncode, which reads the packetization mode it stored.
 */
#include "KSeptH264codec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "core/ks_time.h"
#include "RTPpacket.h"
#include "ksept_codecs.h"

namespace {

// NAL unit types as they stand in the low five bits of a header byte. 24, 28 and 29 are the RTP
// payload formats of RFC 6184, which wrap the real units.
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalStapA = 24;
constexpr int kNalFuA = 28;
constexpr int kNalFuB = 29;
// A NAL unit up to this size travels whole; larger ones as FU-A fragments of at most
// kFragment bytes of NAL data (two FU bytes before them), so that every payload fits one
// RTP packet with the engine's header byte.
constexpr size_t kSingleNalMax = 1439;
// With its two FU bytes a full fragment is 1439 bytes, the same as the largest single unit.
constexpr size_t kFragment = 1437;
// A final fragment below this is evened out with the others.
constexpr size_t kTinyRest = 20;
// Slice limit handed to the kit in packetization mode 0, which has no fragments. It stays under
// kSingleNalMax, so a slice within it is sent whole.
constexpr int kSliceMaxBytes = 1436;

// Guards g_local, which is only copied in or out under it; no other work is done while it is held.
std::mutex g_local_lock;
KSeptH264local g_local;

// RTP trace level 4 or 5 (every packet logged), and level 5 (with dumps).
bool trace_on() { return ks_rtp_trace_interval[1].load() == 0 && ks_rtp_trace_interval[0].load() == 0; }
bool trace_dumps() { return ks_rtp_trace_detail.load(); }

// Holds the process-wide H.264 lock for a scope, so each return path gives it back.
struct H264Locked {
  H264Locked() { ksept_h264_lock().Lock(); }
  ~H264Locked() { ksept_h264_lock().Unlock(); }
};

// Only closing goes through the lock: opening, encoding and decoding here run without it. Callers
// set their pointer to null afterwards, as the kit is gone.
void h264_close_encoder(h264kit::Encoder* kit) {
  H264Locked lock;
  h264kit::enc_close(kit);
}

void h264_close_decoder(h264kit::Decoder* kit) {
  H264Locked lock;
  h264kit::dec_close(kit);
}

// C-style bridge from the kit: user is the encoder that InitEncode passed to enc_open.
void on_nal(void* user, const uint8_t* nal, size_t size, uint32_t timestamp, int last) {
  static_cast<KSeptH264encoder*>(user)->Packetize(nal, size, timestamp, last);
}

// The decoder's counterpart: user is the object that InitDecode passed to dec_open.
void on_picture(void* user, const h264kit::Picture& picture) {
  static_cast<KSeptH264decoder*>(user)->OnPicture(picture);
}

// For the trace only. Index 2, "I", is the type that OnPicture treats as a key picture; a number
// outside the table gives "?".
const char* picture_type(int type) {
  static const char* const kTypes[] = {"P", "B", "I", "SP", "SI"};
  return type >= 0 && type < 5 ? kTypes[type] : "?";
}

}  // namespace

// ---- local settings, fmtp, score ----------------------------------------------------------

KSeptH264local ksept_h264_local() {
  // Returns a copy, so a caller works on one consistent set of fields even if another thread
  // replaces the settings meanwhile.
  std::lock_guard<std::mutex> lock(g_local_lock);
  return g_local;
}

// Replaces all fields at once. A codec object that is already configured keeps the mode it took;
// scoring, Configure and InitEncode read the settings afresh.
void ksept_h264_set_local(const KSeptH264local& local) {
  std::lock_guard<std::mutex> lock(g_local_lock);
  g_local = local;
}

// A function-local static is built on first use, and since C++11 that is thread-safe, so the lock
// exists whenever the first kit closes.
CKMutex& ksept_h264_lock() {
  static CKMutex lock;
  return lock;
}

// The defaults are written first, so the four results are usable whatever is returned. For
// "profile-level-id=42e01f;packetization-mode=1" the bytes are 0x42, 0xe0 and 0x1f, which gives
// profile 66, constraints 0x40, level 31, mode 1 and the result 5. With "640028" and no mode it is
// profile 100, constraints 0, level 40 and 4.
int ksept_h264_parse_fmtp(const char* fmtp, int* profile, int* constraints, int* level, int* mode) {
  *profile = 66;
  *constraints = 0;
  *level = 10;
  *mode = 0;
  // A null fmtp is taken like one without the parameter. The search is case-sensitive, and 17
  // below is the length of the name with its equals sign.
  const char* p = fmtp ? strstr(fmtp, "profile-level-id=") : nullptr;
  unsigned a = 0, b = 0, c = 0;
  // The three bytes go to temporaries, so a short value such as "42e0", which fills only two of
  // them, leaves the defaults untouched.
  if (!p || sscanf(p + 17, "%2x%2x%2x", &a, &b, &c) != 3) return 0;
  *profile = (b & 0x80) ? 66 : static_cast<int>(a);
  *constraints = static_cast<int>(b & 0x40);
  *level = static_cast<int>(c);
  // Looked for only after a whole profile-level-id: a lone "packetization-mode=1" gives 0 and mode
  // 0.
  const char* m = strstr(fmtp, "packetization-mode=");
  if (!m) return 4;
  *mode = atoi(m + 19);
  // A mode parameter without a number also ends here, with mode 0 from atoi.
  return 5;
}

// The engine sees a generic codec; only the payload name says H.264. The memset matters because
// the fields not set here, maxBitrate among them, have to be zero rather than leftover memory.
void ksept_h264_default_codec(webrtc::VideoCodec* codec) {
  memset(codec, 0, sizeof(*codec));
  codec->codecType = webrtc::kVideoCodecGeneric;
  snprintf(codec->plName, sizeof(codec->plName), "%s", "H.264");
  codec->plType = 108;
  codec->width = 352;
  codec->height = 288;
  codec->startBitrate = 100;
  codec->minBitrate = 30;
  codec->maxFramerate = 30;
}

// Ranks a remote offer against the local settings, -1 meaning incompatible. The level counts
// double, so the mode decides only between equal levels: level 31 gives 62 with mode 0 and 63 with
// mode 1, level 40 at least 80. Modes above 1 are refused, and a mode unlike the local one only if
// the local one was configured.
extern "C" int ksept_h264_score(const char* fmtp) {
  int profile, constraints, level, mode;
  const int parsed = ksept_h264_parse_fmtp(fmtp, &profile, &constraints, &level, &mode);
  const KSeptH264local local = ksept_h264_local();
  int score = parsed ? 2 * level : 0;
  // Runs for an fmtp without a profile-level-id too: its defaults, profile 66 and constraints 0,
  // must match the local settings to score 0 instead of -1.
  if (profile != local.profile || constraints != local.constraints)
    score = -1;
  else if (parsed == 5 && (mode > 1 || (local.mode_configured && mode != local.mode)))
    score = -1;
  else if (parsed == 5)
    score += mode;
  ks_log(KS_LOG_DEBUG, "H264codec:score(%s) %d\n", fmtp ? fmtp : "", score);
  return score;
}

// Builds the answer text from the parsed values instead of copying the source, so unknown
// parameters and dropped constraint bits vanish: "42e01f" comes back as "42401f". A source without
// a profile-level-id yields the defaults, "42000a"; a null one yields an empty text.
CKSString ksept_h264_fmtp(const char* source) {
  if (!source) return CKSString();
  int profile, constraints, level, mode;
  const int parsed = ksept_h264_parse_fmtp(source, &profile, &constraints, &level, &mode);
  CKSString text = CKSString::Sprintf("profile-level-id=%02X%02X%02x", profile, constraints, level);
  if (parsed == 5) text += CKSString::Sprintf(";packetization-mode=%d", mode);
  return text;
}

// ---- NAL facts ----------------------------------------------------------------------------

KSeptH264nal ksept_h264_nal_info(const uint8_t* payload, int length, bool marker) {
  // Null or empty input gives the default record: type 0 and no flag set.
  KSeptH264nal info;
  if (!payload || length < 1) return info;
  info.type = payload[0] & 0x1F;
  switch (info.type) {
    case kNalIdr:
      info.start = info.key = true;
      // A picture can span several packets; the marker picks its last one, so an IDR picture does
      // not put each of its packets into the trace.
      info.trace_always = marker;
      break;
    case kNalSps:
    case kNalPps:
      // Parameter sets are shown whatever the marker says. They start a unit but are not key,
      // which is kept for the IDR picture itself.
      info.start = info.trace_always = true;
      break;
    case kNalFuA:
    case kNalFuB:
      // Without the FU header the inner type is unknown, so the type stays 28 or 29 and no flag is
      // set.
      if (length < 2) break;
      info.type = payload[1] & 0x1F;
      info.start = (payload[1] & 0x80) != 0;
      // Only the first fragment of an IDR unit counts: an FU header of 0x85 (start bit, type 5) is
      // key, while 0x45 (end bit, type 5) is not.
      info.key = info.trace_always = info.start && info.type == kNalIdr;
      break;
    default:
      // STAP-A lands here as well: it is reported as type 24, without a look at the units inside.
      info.start = true;
      break;
  }
  return info;
}

// The packet's flag is written only once its codec data is found; for a null packet or an offset
// outside the packet nothing is touched.
KSeptH264nal ksept_h264_nal_info(RTPpacket* packet) {
  if (!packet) return KSeptH264nal();
  const int offset = packet->CodecDataOffset();
  if (offset < 0 || offset >= packet->Length()) return KSeptH264nal();
  KSeptH264nal info = ksept_h264_nal_info(packet->Data() + offset, packet->Length() - offset, packet->marker != 0);
  packet->trace_always = info.trace_always ? 1 : 0;
  return info;
}

// ---- encoder ------------------------------------------------------------------------------

KSeptH264encoder::KSeptH264encoder(KSeptH264codec* owner) : m_owner(owner) {
  // Filled here already, so that Settings() returns defined values before the first InitEncode.
  h264kit::enc_defaults(&m_settings, sizeof(m_settings));
  ks_log(KS_LOG_DEBUG, "H264encoder(%p)\n", static_cast<void*>(this));
}

// The kit is closed before the planes are freed, since Encode handed it pointers into them.
KSeptH264encoder::~KSeptH264encoder() {
  if (m_kit) h264_close_encoder(m_kit);
  m_kit = nullptr;
  FreePicture();
  ks_log(KS_LOG_DEBUG, "~H264encoder(%p)\n", static_cast<void*>(this));
}

// Swapping with an empty vector gives the memory back, which clear() would not do.
void KSeptH264encoder::FreePicture() {
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t>().swap(m_plane[i]);
    m_stride[i] = 0;
  }
}

// Builds the settings from the kit's defaults on each call, so nothing carries over from an
// earlier stream. The registered callback and a pending reset do stay in force. Success means that
// the settings passed the kit's check and the kit opened.
int32_t KSeptH264encoder::InitEncode(const webrtc::VideoCodec* codec, int32_t cores, uint32_t max_payload) {
  if (!codec) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  // A second initialisation (another size) starts a new stream.
  if (m_kit) h264_close_encoder(m_kit);
  // Set to null at once: if the check or the opening below fails, Encode finds no kit and refuses
  // frames.
  m_kit = nullptr;
  h264kit::EncSettings& s = m_settings;
  h264kit::enc_defaults(&s, sizeof(s));
  // The local profile decides, not the codec record. CABAC is on for 77, 100, 110 and 122 and off
  // for 88 and 66, which do not allow it. Any other profile falls back to 66.
  const int profile = ksept_h264_local().profile;
  if (profile == 77 || profile == 100 || profile == 110 || profile == 122) {
    s.profile = profile, s.cabac = 1;
  } else if (profile == 88) {
    s.profile = profile, s.cabac = 0;
  } else {
    s.profile = 66, s.cabac = 0;
  }
  s.width = codec->width;
  s.height = codec->height;
  s.bit_depth = 8;
  // A frame rate of 0 would make the time scale 0, so 30 takes its place.
  const int fps = codec->maxFramerate ? codec->maxFramerate : 30;
  // H.264 timing counts two ticks per frame, so the rate is time_scale / (2 * time_units): 30
  // gives 60000 / 2002, about 29.97 frames a second.
  s.time_units = 1001;
  s.time_scale = 2000 * fps;
  s.key_interval = codec->codecSpecific.keyFrameInterval;
  s.target_kbps = static_cast<int>(codec->startBitrate);
  s.max_kbps = static_cast<int>(codec->maxBitrate);
  // The mode is read only here: one that Configure changes later reaches the slice settings with
  // the next InitEncode.
  if (m_owner && m_owner->PacketizationMode() == 0) {
    s.size_limited_slices = 1;
    s.slice_max_bytes = kSliceMaxBytes;
  }
  char why[128] = "";
  const int check = h264kit::enc_check(&s, why, sizeof(why));
  const size_t luma = static_cast<size_t>(s.width) * s.height;
  // Rounded up, so that odd sizes keep their last column and row: 353x289 has chroma planes of
  // 177x145.
  const int chroma_width = (s.width + 1) / 2;
  const size_t chroma = static_cast<size_t>(chroma_width) * ((s.height + 1) / 2);
  // Planes and kit are made only from settings the kit accepts, whose width and height then size
  // the buffers.
  if (check == 0) {
    // Luma 0 with chroma 128, the neutral value, is a black picture.
    m_plane[0].assign(luma, 0);
    m_plane[1].assign(chroma, 128);
    m_plane[2].assign(chroma, 128);
    m_stride[0] = s.width;
    m_stride[1] = m_stride[2] = chroma_width;
    // The kit keeps this object's address for its callback, so the encoder must not move and must
    // outlive the kit.
    m_kit = h264kit::enc_open(&s, on_nal, this);
  }
  const int rc = m_kit ? 0 : -1;
  // Written on failure too, where the check result and the kit's reason are what explains it.
  CKSString dump = CKSString::Sprintf(
      "  profile=%d,cabac=%d,level=?\n"
      "  mode:%d,size=%dx%d,bits=%d,fps=%.2f(%d/%d)\n"
      "  gop:key-interval=%d,idr=?\n"
      "    AUD=%d,threads=%d\n"
      "  rc:target=%dkbps,max=%dkbps,qp=-1\n"
      "  slice:size-limited=%d,max=%d\n"
      "  check-settings=%d%s%s\n"
      "  vp_frame:%dx%d,strides=%d:%d:%d\n"
      "    data:%zu+%zu+%zu",
      s.profile, s.cabac, m_owner ? m_owner->PacketizationMode() : 0, s.width, s.height, s.bit_depth,
      s.time_units ? s.time_scale / (2.0 * s.time_units) : 0.0, s.time_units, s.time_scale, s.key_interval, s.aud,
      s.threads, s.target_kbps, s.max_kbps, s.size_limited_slices, s.slice_max_bytes, check, why[0] ? ":" : "", why,
      s.width, s.height, m_stride[0], m_stride[1], m_stride[2], m_plane[0].size(), m_plane[1].size(),
      m_plane[2].size());
  ks_log(KS_LOG_INFO, "H264encoder(%p).init(%dx%d,cores=%d,psize=%d):%d\n%s\n", static_cast<void*>(this), s.width,
         s.height, cores, static_cast<int>(max_payload), rc, dump.GetString());
  return m_kit ? webrtc::WEBRTC_VIDEO_CODEC_OK : webrtc::WEBRTC_VIDEO_CODEC_ERROR;
}

// The pointer is kept but not owned. While it is null, Deliver drops its payloads.
int32_t KSeptH264encoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  m_callback = callback;
  return 0;
}

// The 404 for an encoder without a kit goes to the log only; the caller gets 0 either way, so a
// repeated release is harmless. The planes stay allocated, and InitEncode must run before the next
// frame.
int32_t KSeptH264encoder::Release() {
  const int rc = m_kit ? 0 : 404;
  if (m_kit) h264_close_encoder(m_kit);
  m_kit = nullptr;
  ks_log(KS_LOG_INFO, "H264encoder(%p).release:%d\n", static_cast<void*>(this), rc);
  return 0;
}

// Copies the frame into the encoder's own planes and passes those to the kit; the output arrives
// separately, through on_nal and Packetize. It needs a successful InitEncode and a frame of
// exactly the size given there.
int32_t KSeptH264encoder::Encode(const webrtc::I420VideoFrame& frame, const webrtc::CodecSpecificInfo*,
                                 const std::vector<webrtc::FrameType>* frame_types) {
  if (!m_kit || frame.IsZeroSize()) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  // The flag is only read here. Packetize clears it when an SPS comes out, so each frame until
  // then asks for an IDR picture again.
  bool key = m_reset.load();
  CKSString types;
  if (frame_types) {
    for (webrtc::FrameType t : *frame_types) {
      types += CKSString::Sprintf(",ft:%d%s", static_cast<int>(t), t == webrtc::kVideoFrameKey ? "(key)" : "");
      if (t == webrtc::kVideoFrameKey) key = true;
    }
  }
  if (key) h264kit::enc_force_idr(m_kit);
  // Another picture size needs a new InitEncode; only strides and allocations may change between
  // frames.
  if (frame.width() != m_settings.width || frame.height() != m_settings.height) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  const webrtc::I420VideoFrame::Plane planes[3] = {webrtc::I420VideoFrame::kYPlane, webrtc::I420VideoFrame::kUPlane,
                                                   webrtc::I420VideoFrame::kVPlane};
  // Size and stride are compared because the planes are copied as raw blocks, row padding
  // included. A 352x288 frame with luma stride 384 differs from the initial 352 and reallocates
  // once; later frames of the same layout reuse the buffers.
  bool differ = false;
  for (int i = 0; i < 3; ++i)
    differ = differ || frame.allocated_size(planes[i]) != static_cast<int>(m_plane[i].size()) ||
             frame.stride(planes[i]) != m_stride[i];
  if (differ) {
    ks_log(KS_LOG_DEBUG, "H264encoder.realloc-vpf-buffer(%d+%d+%d,%d:%d:%d)\n", frame.allocated_size(planes[0]),
           frame.allocated_size(planes[1]), frame.allocated_size(planes[2]), frame.stride(planes[0]),
           frame.stride(planes[1]), frame.stride(planes[2]));
    // Sized by the frame's own allocation, as the memcpy below reads as many bytes from the frame
    // as the plane holds.
    for (int i = 0; i < 3; ++i) {
      m_plane[i].assign(static_cast<size_t>(frame.allocated_size(planes[i])), 0);
      m_stride[i] = frame.stride(planes[i]);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (!m_plane[i].empty()) memcpy(m_plane[i].data(), frame.buffer(planes[i]), m_plane[i].size());
  // The kit reads rows of stride bytes: planes too small for the picture are refused.
  const int chroma_rows = (frame.height() + 1) / 2;
  // The products are taken in 64 bits so that large strides cannot overflow an int. At 352x288
  // with strides 352:176:176 this asks for 101376 luma bytes and 25344 for each chroma plane.
  if (m_stride[0] < frame.width() || static_cast<int64_t>(m_plane[0].size()) < int64_t{m_stride[0]} * frame.height() ||
      static_cast<int64_t>(m_plane[1].size()) < int64_t{m_stride[1]} * chroma_rows ||
      static_cast<int64_t>(m_plane[2].size()) < int64_t{m_stride[2]} * chroma_rows)
    return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  const int rc = h264kit::enc_encode(m_kit, m_plane[0].data(), m_plane[1].data(), m_plane[2].data(), m_stride[0],
                                     m_stride[1], m_stride[2], frame.timestamp());
  if (trace_on())
    ks_log(KS_LOG_DEBUG, "Encode(%dx%d,time=%u)%s >> H264(rc=%d)\n", frame.width(), frame.height(), frame.timestamp(),
           types.GetString(), rc);
  return webrtc::WEBRTC_VIDEO_CODEC_OK;
}

// Turns one unit into one or more calls of Deliver, in order. All payloads are built in m_payload,
// so the previous one is overwritten by the next.
void KSeptH264encoder::Packetize(const uint8_t* nal, size_t size, uint32_t timestamp, int last) {
  if (!nal || size == 0) return;
  uint8_t header = nal[0];
  const int type = header & 0x1F;
  // Raises the reference importance bits of an IDR unit to their highest value, for example 0x25
  // to 0x65. Only the local header byte changes, not the kit's buffer.
  if (type == kNalIdr) header |= 0x60;
  // While a reset is pending everything before the next SPS is discarded, so that the far end
  // resumes with parameter sets and not in the middle of a stream. The SPS that ends the wait is
  // itself sent.
  if (m_reset.load()) {
    if (type != kNalSps) return;
    m_reset = false;
  }
  int fragments = 0;
  if (size <= kSingleNalMax) {
    m_payload.assign(nal, nal + size);
    m_payload[0] = header;
    Deliver(m_payload.data(), m_payload.size(), timestamp, last != 0);
  } else {
    // The NAL header is left out of the count because the two FU bytes carry its fields. A unit
    // that gets here has at least 1439 bytes left, more than one piece, so the start and end bits
    // never meet in one fragment.
    const size_t m = size - 1;
    const size_t n = m / kFragment, rest = m % kFragment;
    size_t piece = kFragment;
    // Spreads a tiny remainder over all n + 1 fragments without adding one. For size 2885, m is
    // 2884, n is 2 and rest is 10, so piece is 1437 - 1427 / 3 = 962 and the fragments hold 962,
    // 962 and 960 bytes instead of 1437, 1437 and 10.
    if (rest != 0 && rest < kTinyRest) piece = kFragment - (kFragment - rest) / (n + 1);
    // The indicator keeps the top three header bits and the FU header takes the type. An IDR
    // header 0x65 becomes 0x7C, followed by 0x85 in the first fragment, 0x05 in the middle ones
    // and 0x45 in the last.
    const uint8_t indicator = static_cast<uint8_t>((header & 0xE0) | kNalFuA);
    for (size_t at = 1; at < size;) {
      const size_t chunk = size - at < piece ? size - at : piece;
      const bool first = at == 1, final = at + chunk == size;
      m_payload.resize(2 + chunk);
      m_payload[0] = indicator;
      m_payload[1] = static_cast<uint8_t>(type | (first ? 0x80 : 0) | (final ? 0x40 : 0));
      memcpy(m_payload.data() + 2, nal + at, chunk);
      // Only the final fragment may pass on last, since the picture does not end before it.
      Deliver(m_payload.data(), m_payload.size(), timestamp, final && last != 0);
      ++fragments;
      at += chunk;
    }
  }
  if (trace_on()) {
    CKSString dump = trace_dumps() ? "\n" + ksept_hex_text(nal, static_cast<int>(size)) : CKSString();
    ks_log(KS_LOG_DEBUG, "H264 >> NAL(%d,size=%d,time=%u,last:%d),nFU:%d%s\n", type, static_cast<int>(size),
           timestamp, last, fragments, dump.GetString());
  }
}

// Hands one payload to the engine as an image of its own, hence _completeFrame is false. Packetize
// sets key for the final payload of a unit the kit marked as last, so the frame type says nothing
// about IDR. The buffer is m_payload, valid only until the next payload is built, so the callback
// must finish with it before returning.
void KSeptH264encoder::Deliver(const uint8_t* data, size_t length, uint32_t timestamp, bool key) {
  if (!m_callback) return;
  webrtc::EncodedImage image;
  image._buffer = const_cast<uint8_t*>(data);
  image._length = image._size = length;
  image._timeStamp = timestamp;
  image._frameType = key ? webrtc::kVideoFrameKey : webrtc::kVideoFrameDelta;
  image._completeFrame = false;
  webrtc::CodecSpecificInfo info;
  m_callback->Encoded(image, &info);
}

int32_t KSeptH264encoder::SetChannelParameters(uint32_t packet_loss, int rtt) {
  ks_log(KS_LOG_DEBUG, "H264encoder(%p).set_params(packetLoss=%d,rtt=%d)\n", static_cast<void*>(this),
         static_cast<int>(packet_loss), rtt);
  return 0;
}

// Does not touch the kit: the bit rates and frame rate given to InitEncode stay in force until the
// next one.
int32_t KSeptH264encoder::SetRates(uint32_t bit_rate, uint32_t frame_rate) {
  ks_log(KS_LOG_DEBUG, "H264encoder(%p).set_rates(bitRate=%d,frameRate=%d)\n", static_cast<void*>(this),
         static_cast<int>(bit_rate), static_cast<int>(frame_rate));
  return 0;
}

int32_t KSeptH264encoder::SetPeriodicKeyFrames(bool enable) {
  ks_log(KS_LOG_DEBUG, "H264encoder(%p).periodic_key_frames(%s)\n", static_cast<void*>(this),
         enable ? "true" : "false");
  return 0;
}

int32_t KSeptH264encoder::CodecConfigParameters(uint8_t* buffer, int32_t size) {
  ks_log(KS_LOG_DEBUG, "H264encoder(%p).config_params(buffer=%p,size=%d)\n", static_cast<void*>(this),
         static_cast<void*>(buffer), size);
  return 0;
}

// ---- decoder ------------------------------------------------------------------------------

KSeptH264decoder::KSeptH264decoder() { ks_log(KS_LOG_DEBUG, "H264decoder(%p)\n", static_cast<void*>(this)); }

KSeptH264decoder::~KSeptH264decoder() {
  if (m_kit) h264_close_decoder(m_kit);
  m_kit = nullptr;
  ks_log(KS_LOG_DEBUG, "~H264decoder(%p)\n", static_cast<void*>(this));
}

// Neither the codec record nor the core count is used. Calling it again closes the running kit and
// starts with a fresh one, while the callback and the drop count remain.
int32_t KSeptH264decoder::InitDecode(const webrtc::VideoCodec*, int32_t) {
  if (m_kit) h264_close_decoder(m_kit);
  m_kit = nullptr;
  h264kit::DecSettings s;
  h264kit::dec_defaults(&s, sizeof(s));
  s.delay = 1;
  m_kit = h264kit::dec_open(&s, on_picture, this);
  const int rc = m_kit ? 0 : -1;
  ks_log(KS_LOG_INFO, "H264decoder(%p).init:%d\n  flags=%X,nal=%d,skip=%d,delay=%d\n  mt:disable=%d,threads=%d,units=%d,picts=%d\n",
         static_cast<void*>(this), rc, static_cast<unsigned>(s.error_concealment), -1, -1, s.delay,
         s.threads > 1 ? 0 : 1, s.threads, -1, -1);
  return m_kit ? webrtc::WEBRTC_VIDEO_CODEC_OK : webrtc::WEBRTC_VIDEO_CODEC_ERROR;
}

// Only the four-byte start code is recognised, and at least one byte must follow it: a code in the
// last four bytes is not found. Writing the limit as i + 5 <= length avoids an unsigned wrap, and
// a from past the end simply gives length.
size_t KSeptH264decoder::FindStartCode(const uint8_t* data, size_t length, size_t from) {
  if (!data || length < 5) return length;
  for (size_t i = from; i + 5 <= length; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return i;
  return length;
}

// The subtraction cannot wrap: Reframe empties m_out before it sets the bound, and bytes are added
// nowhere but here. The append is all or nothing.
bool KSeptH264decoder::Put(const uint8_t* bytes, size_t n) {
  if (n > m_bound - m_out.size()) return false;
  m_out.insert(m_out.end(), bytes, bytes + n);
  return true;
}

// Each drop is counted, but the warning appears at most once per trace interval. An m_drop_trace
// of 0 means that none was logged yet, so the first drop is always reported; type -1 stands for
// bytes before the first start code.
void KSeptH264decoder::Dropped(int type, size_t size) {
  const int total = ++m_dropped;
  const int64_t now = ks_time_ms64();
  if (m_drop_trace != 0 && now - m_drop_trace < ks_rtp_trace_interval[0].load()) return;
  m_drop_trace = now;
  ks_log(KS_LOG_WARN, "H264decoder(%p):unit-dropped(type=%d,size=%d),total=%d\n", static_cast<void*>(this), type,
         static_cast<int>(size), total);
}

// Walks the input from start code to start code and rewrites each payload by type. Two fragments,
// 00 00 00 01 7C 85 AA and 00 00 00 01 7C 45 BB, become 00 00 00 01 65 AA BB. The room for a
// payload is checked before its first byte is written, which is why the results of Put are ignored
// in the loop.
size_t KSeptH264decoder::Reframe(const uint8_t* data, size_t length) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  m_out.clear();
  if (!data || length == 0) return 0;
  // Only a STAP-A grows (a 2-byte size becomes a 4-byte start code), and its units have
  // 3 bytes at least.
  size_t bound = length + 2 * (length / 3);
  if (bound > kMaxOutput) bound = kMaxOutput;
  m_bound = bound;
  m_out.reserve(bound);
  // Without a start code this is length: the input then passes through unchanged, within the
  // bound, and the loop does not run.
  size_t at = FindStartCode(data, length, 0);
  // Bytes before the first start code go on as they are.
  if (at > 0 && !Put(data, at)) Dropped(-1, at);
  while (at < length) {
    const size_t begin = at + 4;
    // The search begins one byte into the payload, so that each one has at least its header byte.
    const size_t end = FindStartCode(data, length, begin + 1 < length ? begin + 1 : length);
    // Moved on before any of the checks, so that each continue below goes to the next payload
    // instead of looping on this one.
    at = end;
    if (begin >= end) continue;
    const uint8_t* unit = data + begin;
    const size_t size = end - begin;
    const int type = unit[0] & 0x1F;
    if (type == kNalFuA) {
      // Both the indicator and the FU header are needed to rebuild anything.
      if (size < 2) {
        Dropped(type, size);
        continue;
      }
      const bool first = (unit[1] & 0x80) != 0;
      // The two FU bytes fall away; the first fragment adds a 4-byte start code and the rebuilt
      // header byte.
      const size_t need = (first ? 5 : 0) + size - 2;
      if (need > m_bound - m_out.size()) {
        Dropped(type, size);
        continue;
      }
      if (first) {
        const uint8_t header = static_cast<uint8_t>((unit[0] & 0xE0) | (unit[1] & 0x1F));
        Put(kStart, 4);
        Put(&header, 1);
      }
      // Later fragments are simply appended to what was written last, so they must arrive in order
      // with no other payload between them. The end bit is not read.
      Put(unit + 2, size - 2);
    } else if (type == kNalStapA) {
      // The whole units it holds; one whose size passes the payload ends it.
      size_t need = 0, last = 1;
      // A first pass measures, a second one writes. For 78 00 02 67 42 00 02 68 CE, p goes 1, 5,
      // 9, need grows to 12 and last becomes 9. A zero size or a unit running past the payload
      // stops the walk, keeping the whole units before it.
      for (size_t p = 1; p + 2 <= size;) {
        const size_t n = static_cast<size_t>(unit[p]) << 8 | unit[p + 1];
        if (n == 0 || p + 2 + n > size) break;
        need += 4 + n;
        p += 2 + n;
        last = p;
      }
      if (need > m_bound - m_out.size()) {
        Dropped(type, size);
        continue;
      }
      // No bounds checks are needed here: last lies on a unit boundary that the first pass
      // verified. If no unit was whole it is still 1 and nothing is written.
      for (size_t p = 1; p < last;) {
        const size_t n = static_cast<size_t>(unit[p]) << 8 | unit[p + 1];
        Put(kStart, 4);
        Put(unit + p + 2, n);
        p += 2 + n;
      }
    } else {
      // All other types are copied unchanged behind a start code, FU-B included.
      if (4 + size > m_bound - m_out.size()) {
        Dropped(type, size);
        continue;
      }
      Put(kStart, 4);
      Put(unit, size);
    }
  }
  return m_out.size();
}

int32_t KSeptH264decoder::Decode(const webrtc::EncodedImage& input, bool, const webrtc::CodecSpecificInfo*, int64_t) {
  // Stamped before the input is checked, so that an empty image also counts as an arrival for
  // Delay.
  m_last_input = ks_time_ms64();
  if (!input._buffer || input._length == 0) return webrtc::WEBRTC_VIDEO_CODEC_ERROR;
  const size_t length = Reframe(input._buffer, input._length);
  // -1 stands for no open kit or nothing left after reframing; otherwise the kit's own result goes
  // back to the engine.
  const int rc = m_kit && length ? h264kit::dec_decode(m_kit, m_out.data(), length, input._timeStamp) : -1;
  if (trace_on()) {
    CKSString dump = trace_dumps() ? "\n" + ksept_hex_text(m_out.data(), static_cast<int>(length)) : CKSString();
    ks_log(KS_LOG_DEBUG, "Decode(size=%d,time=%u) >> H264(rc=%d)%s\n", static_cast<int>(length), input._timeStamp, rc,
           dump.GetString());
  }
  return rc;
}

// Called by the kit for a decoded picture. The time is noted first, so Delay also works while no
// callback is registered.
void KSeptH264decoder::OnPicture(const h264kit::Picture& picture) {
  m_last_picture = ks_time_ms64();
  const bool key = picture.type == 2;
  const int chroma_width = (picture.width + 1) / 2, chroma_height = (picture.height + 1) / 2;
  if (trace_on())
    ks_log(KS_LOG_DEBUG, "H264 >> YUVframe[%d]:%s%s,qp=%d,time=%u (%d:%dx%d,uv=%d:%dx%d,fmt=%d,bpp=%d)\n",
           picture.number, picture_type(picture.type), key ? ":key" : "", picture.qp, picture.timestamp,
           picture.stride[0], picture.width, picture.height, picture.stride[1], chroma_width, chroma_height,
           picture.format, picture.bytes_per_sample);
  if (!m_callback) return;
  // The strides are multiplied by the sample size to get bytes; a size of 0 or less is taken as 1.
  const int bps = picture.bytes_per_sample > 0 ? picture.bytes_per_sample : 1;
  webrtc::I420VideoFrame frame;
  if (frame.CreateFrame(picture.stride[0] * picture.height * bps, picture.plane[0],
                        picture.stride[1] * chroma_height * bps, picture.plane[1],
                        picture.stride[2] * chroma_height * bps, picture.plane[2], picture.width, picture.height,
                        picture.stride[0], picture.stride[1], picture.stride[2]) != 0)
    return;
  frame.set_timestamp(picture.timestamp);
  // The notice with the picture number goes out before the frame itself.
  if (key)
    m_callback->ReceivedDecodedReferenceFrame(static_cast<uint64_t>(picture.number));
  else
    m_callback->ReceivedDecodedFrame(static_cast<uint64_t>(picture.number));
  m_callback->Decoded(frame);
}

int32_t KSeptH264decoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  m_callback = callback;
  return 0;
}

// Decode returns -1 from here on until InitDecode opens a new kit; the callback stays registered.
int32_t KSeptH264decoder::Release() {
  if (m_kit) h264_close_decoder(m_kit);
  m_kit = nullptr;
  return 0;
}

// Only logged: the kit keeps its state, and a fresh one comes from InitDecode.
int32_t KSeptH264decoder::Reset() {
  ks_log(KS_LOG_DEBUG, "H264decoder(%p).reset\n", static_cast<void*>(this));
  return 0;
}

int32_t KSeptH264decoder::SetCodecConfigParameters(const uint8_t* buffer, int32_t size) {
  ks_log(KS_LOG_WARN, "H264decoder(%p).config_params(buffer=%p,size=%d)\n", static_cast<void*>(this),
         static_cast<const void*>(buffer), size);
  return 0;
}

webrtc::VideoDecoder* KSeptH264decoder::Copy() { return nullptr; }

// Compares the last arrival with the last picture; both are atomic because another thread may ask
// while the decoder runs. With input at 1000 and a picture at 1040 the lag is 40. With the last
// picture at 900 and now at 1200 it is 200, growing until a picture comes. Nothing received gives
// 0, and input without any picture so far gives 9999.
long KSeptH264decoder::Delay(int64_t now) const {
  const int64_t input = m_last_input.load(), picture = m_last_picture.load();
  if (input == 0) return 0;
  if (picture == 0) return 9999;
  if (picture < input) return static_cast<long>(now - input);
  return static_cast<long>(picture - input);
}

// ---- codec object -------------------------------------------------------------------------

KSeptH264codec::KSeptH264codec() : KSeptCodec(14), m_encoder(this) {
  delete m_video_recv;
  delete m_video_send;
  m_video_recv = new webrtc::VideoCodec;
  m_video_send = new webrtc::VideoCodec;
  ksept_h264_default_codec(m_video_recv);
  ksept_h264_default_codec(m_video_send);
}

KSeptH264codec::~KSeptH264codec() = default;

// All checks come before the first assignment, so a refused fmtp leaves the mode, the stored text
// and the payload types as they were.
int KSeptH264codec::Configure(int pt_in, int pt_out, const char* fmtp) {
  int profile, constraints, level, mode;
  const int parsed = ksept_h264_parse_fmtp(fmtp, &profile, &constraints, &level, &mode);
  const KSeptH264local local = ksept_h264_local();
  // Modes can clash only if the local one was configured and the remote fmtp names one.
  const bool modes_differ = local.mode_configured && parsed == 5 && mode != local.mode;
  if (profile != local.profile || constraints != local.constraints || modes_differ) {
    ks_log(KS_LOG_ERROR,
           "H264codec:configure(%d,%d,%s) fails, incompatible with local (profile=0x%x,constr=0x%x,pkt-mode=%d)\n",
           pt_in, pt_out, fmtp ? fmtp : "", local.profile, local.constraints, local.mode);
    return -1;
  }
  // The remote mode comes first, then a configured local one, then 0. InitEncode reads the result
  // through PacketizationMode().
  m_mode = parsed == 5 ? mode : local.mode_configured ? local.mode : 0;
  m_remote_level = level;
  m_fmtp = fmtp ? fmtp : "";
  ks_log(KS_LOG_INFO, "H264codec:configure(%d,%d,%s) pkt-mode:%d\n", pt_in, pt_out, fmtp ? fmtp : "", m_mode);
  return KSeptCodec::Configure(pt_in, pt_out, fmtp);
}

// Sets just an atomic flag, so it can run on another thread than the encoder's: Encode turns it
// into a key frame request and Packetize ends it at the SPS.
void KSeptH264codec::Reset() { m_encoder.SetReset(); }

long KSeptH264codec::DecoderDelay() { return m_decoder.Delay(ks_time_ms64()); }

// The channel gets a pointer to a member of this object, so it must be deregistered before the
// object goes away. The payload type has to be set by then.
int KSeptH264codec::RegisterRecvCodec(webrtc::ViEExternalCodec* external, int channel) {
  if (!external) return -1;
  return external->RegisterExternalReceiveCodec(channel, static_cast<unsigned>(RecvPayloadType()), &m_decoder, false,
                                                0);
}

int KSeptH264codec::RegisterSendCodec(webrtc::ViEExternalCodec* external, int channel) {
  if (!external) return -1;
  return external->RegisterExternalSendCodec(channel, static_cast<unsigned char>(SendPayloadType()), &m_encoder,
                                             false);
}

// The payload type is read again here, so it must still be the one registered: deregister before
// configuring another. A type of 255 means there is nothing to remove. A failure is logged and not
// reported to the caller.
void KSeptH264codec::DeregisterRecvCodec(webrtc::ViEExternalCodec* external, int channel) {
  const int pt = RecvPayloadType();
  if (!external || pt == 255) return;
  ks_log(KS_LOG_DEBUG, "H264codec:unreg-in(%d),pt=%d\n", channel, pt);
  if (external->DeRegisterExternalReceiveCodec(channel, static_cast<unsigned char>(pt)) != 0)
    ks_log(KS_LOG_ERROR, "ViEExternalCodec:%s error %d\n", "DeRegisterExternalReceiveCodec", external->LastError());
}

// The same rules hold for the sending side, with the send payload type.
void KSeptH264codec::DeregisterSendCodec(webrtc::ViEExternalCodec* external, int channel) {
  const int pt = SendPayloadType();
  if (!external || pt == 255) return;
  ks_log(KS_LOG_DEBUG, "H264codec:unreg-out(%d),pt=%d\n", channel, pt);
  if (external->DeRegisterExternalSendCodec(channel, static_cast<unsigned char>(pt)) != 0)
    ks_log(KS_LOG_ERROR, "ViEExternalCodec:%s error %d\n", "DeRegisterExternalSendCodec", external->LastError());
}
