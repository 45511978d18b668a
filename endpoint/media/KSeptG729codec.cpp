#include <string.h>

#include <mutex>

#include "KSeptCodec.h"
#include "RTPpacket.h"
#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "ksept_codecs.h"
#include "ksept_g729_payload.h"
#include "sm_codec.h"

namespace {

// What a silent frame before speech is sent as; made once, by the first object.
uint8_t g_silence_frame[10];
std::once_flag g_silence_once;

std::unique_ptr<uint64_t[]> state_block(uint32_t bytes) {
  return std::unique_ptr<uint64_t[]>(new uint64_t[(bytes + 7) / 8]());
}

// The codec list's id of the engine's mono 8000 Hz L16 entry.
constexpr int kL16MonoId = 2;

int trace_level() { return ks_rtp_trace_level.load(); }

}  // namespace

KSeptG729codec::KSeptG729codec()
    : KSeptCodec(SM_CODEC_G729),
      m_encoder(state_block(g729_encoder_size())),
      m_decoder(state_block(g729_decoder_size())),
      m_annexb(ksept_g729_annexb_default()) {
  std::call_once(g_silence_once, [] { ksept_g729_make_silence_frame(g_silence_frame); });
  const int enc = g729_encoder_init(reinterpret_cast<G729EncoderState*>(m_encoder.get()));
  const int dec = g729_decoder_init(reinterpret_cast<G729DecoderState*>(m_decoder.get()));
  // The engine runs its L16 codec under the G.729 payload type, 20 ms packets both ways.
  // An engine without L16 keeps what the base found.
  if (const webrtc::CodecInst* l16 = ksept_engine_audio_codec(kL16MonoId)) {
    delete m_audio_recv;
    delete m_audio_send;
    m_audio_recv = new webrtc::CodecInst(*l16);
    m_audio_send = new webrtc::CodecInst(*l16);
    m_audio_recv->pacsize = m_audio_send->pacsize = 160;
  }
  ks_log(KS_LOG_INFO, "G729codec(%p):%d:%d\n", static_cast<void*>(this), enc, dec);
}

KSeptG729codec::~KSeptG729codec() { ks_log(KS_LOG_INFO, "~G729codec(%p)\n", static_cast<void*>(this)); }

int KSeptG729codec::Configure(int pt_in, int pt_out, const char* fmtp) {
  if (ksept_g729_annexb_off(fmtp)) m_annexb = 0;
  m_fmtp = fmtp ? fmtp : "";
  ks_log(KS_LOG_INFO, "G729codec:configure(%d,%d,%s) annexB=%d\n", pt_in, pt_out, m_fmtp.GetString(),
         m_annexb.load());
  return KSeptCodec::Configure(pt_in, pt_out, fmtp);
}

int KSeptG729codec::SetPtime(int ptime_ms) {
  if (ptime_ms != 10 && ptime_ms != 20 && ptime_ms != 30 && ptime_ms != 40) return -1;
  if (m_audio_recv) m_audio_recv->pacsize = 8 * ptime_ms;
  if (m_audio_send) m_audio_send->pacsize = 8 * ptime_ms;
  return 0;
}

int KSeptG729codec::Encode(RTPpacket* packet) {
  if (!packet || packet->payload_length < 0) return -1;
  const int pcm_length = packet->payload_length;
  KSeptG729Frames frames;
  ksept_g729_encode_frames(reinterpret_cast<G729EncoderState*>(m_encoder.get()), packet->Payload(), pcm_length,
                           m_annexb.load(), &frames);
  uint8_t payload[KSEPT_G729_MAX_PAYLOAD];
  const int length = ksept_g729_pack(frames, g_silence_frame, m_last_sid, payload);
  const int level = trace_level();
  if (frames.errors > 0 || level == 4 || level == 5) {
    const CKSString dump = level == 5 ? ksept_hex_text(packet->Payload(), pcm_length) : CKSString();
    ks_log(KS_LOG_DEBUG, "Encode(%d,len=%d) >> G729(%s,err=%d,len=%d)%s\n", frames.count, pcm_length,
           frames.letters, frames.errors, length, dump.GetString());
  }
  // Less than one frame of PCM: sent as it is, the far end would take L16 for G.729.
  if (length == 0) return -1;
  packet->SetPayload(length, payload);
  return 0;
}

int KSeptG729codec::Decode(RTPpacket* packet) {
  if (!packet || packet->payload_length < 0) return -1;
  const int length = packet->payload_length;
  uint8_t pcm[KSEPT_G729_MAX_PCM];
  int32_t errors = 0;
  const int pcm_length = ksept_g729_decode_payload(reinterpret_cast<G729DecoderState*>(m_decoder.get()),
                                                   packet->Payload(), length, pcm, &errors);
  const int level = trace_level();
  if (level == 4 || level == 5) {
    const CKSString dump = level == 5 ? ksept_hex_text(packet->Payload(), length) : CKSString();
    ks_log(KS_LOG_DEBUG, "Decode(len=%d) >> G729(err=%d,len=%d)%s\n", length, errors, pcm_length, dump.GetString());
  }
  // No whole frame: an empty L16 payload would reach the engine.
  if (pcm_length == 0) return -1;
  packet->SetPayload(pcm_length, pcm);
  return 0;
}
