/*
 * Gives each codec object private copies of the engine's records for its id, so that negotiated
 * payload types and rates can be written without touching the engine's lists. The constructor
 * makes the copies, Configure stamps them, and the payload type getters and Compare read them
 * back. The Opus variant also settles the send bit rate first.
 */
#include "KSeptCodec.h"

#include <string.h>

#include "common2/src/base/tbuf.h"
#include "core/KsLogger.h"
#include "core/SBpacket.h"
#include "ksept_codecs.h"
#include "sm_codec.h"

namespace {

// The range test comes first because shifting by a negative count or by 32 or more is undefined.
bool is_audio_id(int id) { return id > 0 && id < 32 && (SM_AUDIO_CODEC_MASK & (1u << id)) != 0; }

template <class T>
T* copy_of(const T* entry) {
  return entry ? new T(*entry) : nullptr;
}

}  // namespace

KSeptCodec::KSeptCodec(int32_t codec_id)
    : SMcodecBase(codec_id),
      m_audio_recv(nullptr),
      m_audio_send(nullptr),
      m_video_recv(nullptr),
      m_video_send(nullptr),
      m_cn(nullptr) {
  // An id the engines lack leaves every record null; the payload type getters then answer from
  // m_pt_in and m_pt_out.
  if (ksept_engine_codec_index(codec_id) < 0) return;
  if (is_audio_id(codec_id)) {
    const webrtc::CodecInst* entry = ksept_engine_audio_codec(codec_id);
    // Two copies, since the receive and send payload types may differ.
    m_audio_recv = copy_of(entry);
    m_audio_send = copy_of(entry);
    if (ksept_engine_codec_index(SM_CODEC_CN) > 0) m_cn = copy_of(ksept_engine_audio_codec(SM_CODEC_CN));
  } else {
    const webrtc::VideoCodec* entry = ksept_engine_video_codec(codec_id);
    m_video_recv = copy_of(entry);
    m_video_send = copy_of(entry);
  }
}

KSeptCodec::~KSeptCodec() {
  delete m_audio_recv;
  delete m_audio_send;
  delete m_video_recv;
  delete m_video_send;
  delete m_cn;
}

int KSeptCodec::Configure(int pt_in, int pt_out, const char*) {
  m_pt_in = pt_in;
  m_pt_out = pt_out;
  if (m_audio_recv) m_audio_recv->pltype = pt_in;
  if (m_audio_send) m_audio_send->pltype = pt_out;
  if (m_video_recv) m_video_recv->plType = static_cast<unsigned char>(pt_in);
  if (m_video_send) m_video_send->plType = static_cast<unsigned char>(pt_out);
  return 0;
}

int KSeptCodec::RecvPayloadType() const {
  if (m_audio_recv) return m_audio_recv->pltype;
  if (m_video_recv) return m_video_recv->plType;
  return m_pt_in;
}

int KSeptCodec::SendPayloadType() const {
  if (m_audio_send) return m_audio_send->pltype;
  if (m_video_send) return m_video_send->plType;
  return m_pt_out;
}

int KSeptCodec::Compare(const KSeptCodec* other) const {
  if (!other || other->m_codec_id != m_codec_id) return 8;
  int diff = 0;
  // A direction is compared only when both objects have a record for it. Receive types 96 and 97
  // with equal send types and different fmtp texts give 1 | 4 = 5.
  const bool recv = (m_audio_recv || m_video_recv) && (other->m_audio_recv || other->m_video_recv);
  if (recv && RecvPayloadType() != other->RecvPayloadType()) diff |= 1;
  const bool send = (m_audio_send || m_video_send) && (other->m_audio_send || other->m_video_send);
  if (send && SendPayloadType() != other->SendPayloadType()) diff |= 2;
  if (strcmp(m_fmtp.GetString(), other->m_fmtp.GetString()) != 0) diff |= 4;
  return diff;
}

int KSeptOpusCodec::Configure(int pt_in, int pt_out, const char* fmtp) {
  const int cap = ksept_opus_bitrate_cap();
  int rate = ksept_opus_maxaveragebitrate(fmtp);
  // With a cap of 20000, a remote 32000 becomes 20000, 5000 is raised to 6000, and an answer of
  // zero or less takes the cap.
  if (rate <= 0 || rate > cap) rate = cap;
  if (rate < 6000) rate = 6000;
  if (m_audio_send) m_audio_send->rate = rate;
  ks_log(KS_LOG_INFO, "OpusCodec:configure(%d,%d,%s) bitrate=%.1fkbps\n", pt_in, pt_out, fmtp ? fmtp : "",
         rate / 1000.0);
  return KSeptCodec::Configure(pt_in, pt_out, fmtp);
}

CKSString ksept_hex_text(const void* bytes, int length) {
  tbuf_t out;
  char memory[1024];
  tbuf_init(&out, memory, sizeof(memory), 1);
  ks_hex_dump(&out, static_cast<const uint8_t*>(bytes), length, 12);
  // Taken before tbuf_free gives up the buffer; null data yields an empty text.
  CKSString text(out.data ? out.data : "");
  tbuf_free(&out);
  return text;
}
