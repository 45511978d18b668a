// The endpoint's session description: what a received or locally made SDP body says
// about the call's media (at most one audio and one video stream, every payload format
// matched against the codec table, SRTP keys and DTLS fingerprints in two crypto
// descriptors). Parsing is narrow and never fails the object: the status tells the
// caller. The owner (the call leg, the call dialog) deletes it. Main-loop thread.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"
#include "core/SmDoNotCopy.h"
#include "core/SmIPaddr.h"
#include "SmCryptoDescr.h"
#include "sip/stack/message/CKSDPMessage.h"

enum {
  SM_MEDIA_AUDIO = 0,
  SM_MEDIA_VIDEO = 1,
  SM_MEDIA_UNKNOWN = 2,
  SM_MEDIA_TEXT = 3,
  SM_MEDIA_APPLICATION = 4,
  SM_MEDIA_MESSAGE = 5,
  SM_MEDIA_IMAGE = 6,
  SM_MEDIA_SESSION = 10,  // parser state: session level
};

// Media-line word: bits 0..3 the kind, then these.
enum {
  SM_MLINE_UNUSED = 0x10,
  SM_MLINE_AVPF = 0x20,
  SM_MLINE_SAVP = 0x40,
  SM_MLINE_UDPTL = 0x80,
  SM_MLINE_UNKNOWN_PROFILE = 0x100,
};

enum {
  SM_DIR_INACTIVE = 0x000,
  SM_DIR_RECVONLY = 0x200,
  SM_DIR_SENDONLY = 0x400,
  SM_DIR_SENDRECV = 0x600,
  SM_DIR_NONE = 0x800,
};

constexpr int SM_SDP_MAX_CODECS = 16;
constexpr int SM_SDP_MAX_MLINES = 15;
constexpr uint32_t SM_SDP_AVPF_BIT = 1u << 30;

// One accepted payload format.
struct SmSDPcodec {
  int32_t kind = 0;
  int32_t payload_type = 0;
  int32_t nte_payload_type = 0;
  int32_t port = 0;
  int32_t ptime = 0;
  SmIPaddr address;
  int32_t direction = SM_DIR_NONE;
  int32_t codec_id = 0;
  char* fmtp = nullptr;            // owned
  SmSDPcodec* supplement = nullptr;  // into the same description
};

class SmSDP : public CKSDPMessage, public SmDoNotCopy {
 public:
  // An empty description for a local offer or answer.
  SmSDP();
  ~SmSDP() override;

  using CKSDPMessage::Parse;
  // The parsing constructor's work; the SRTP mode of the codec table's use_srtp parser.
  static SmSDP* Parse(const char* text, int length, int srtp_mode);

  CKSString Print();
  // Back to an empty description (the stack's message part too); frees what it held.
  void Reset() override;

  // Queries.
  SmSDPcodec* FindMedia(int kind, uint32_t mask);
  const SmSDPcodec* FindMedia(int kind, uint32_t mask) const;
  SmSDPcodec* FindCodec(int codec_id);
  const SmSDPcodec* FindCodec(int codec_id) const;
  int IsMediaActive(int kind) const;
  bool Equals(const SmSDP& other) const;
  bool SameMediaAddress(const SmSDP& other, int index) const;
  bool HasCandidates(int kind) const;

  // Attributes: lists by kind (0 audio, 1 video, any other value the session level).
  XKVList* GetMediaAttrs(int kind) const;
  const char* GetMediaAttr(int kind, const char* name) const;
  void SetMediaAttr(int kind, const char* name, const char* value);
  void RemoveMediaAttr(int kind, const char* name);
  static const char* MediaTypeName(int kind);
  static CKSString GetWord(const char* line, int n);

  // Offer and answer.
  static SmSDP* OfferSDP(uint32_t preferred, uint32_t allowed, XKVList* codecs, const SmSDP* previous, int audio_port,
                         int video_port, int mode);
  static SmSDP* InitialOfferSDP(int audio_port, int video_port, uint32_t preferred, uint32_t allowed, XKVList* codecs,
                                const char* x_media_op, int mode);
  // The answer's priority: "cfg" (false) or "offer" (true).
  static SmSDP* AnswerSDP(const SmSDP* remote, const SmSDP* previous, uint32_t preferred, uint32_t allowed,
                          XKVList* codecs, const char* x_media_op, int mode, bool offer_priority = false);
  int AddCodecs(int kind, uint32_t first, uint32_t second, const SmSDP* previous, XKVList* codecs, int port, int nte,
                int direction);
  void AddMediaLine(int kind, int mode, int profile);
  void SetupCrypto(int flags, int kind, int tag, int role);

  // Checks and helpers of the parser (public for the tests).
  bool CheckMediaProfile(int* word, int kind, const char* profile, int srtp_mode);
  int CheckCodecLine(int kind, int payload_type, CKSString* log, int port, int ptime, int direction);
  bool ParseConnection(const char* value, int length, SmIPaddr* address);
  void AddAttrLine(int kind, const char* value, int length);

  // Fields, open to the call leg, the dialogs and the media like the rest of the model.
  int32_t m_nte[2] = {0, 0};
  CKSString m_raw;
  uint8_t m_is_offer = 0;
  SmIPaddr m_address;
  uint64_t m_session_id = 1;       // 64-bit: browsers send 19-digit ids
  uint64_t m_session_version = 1;
  SmSDPcodec m_codecs[SM_SDP_MAX_CODECS];
  int32_t m_mlines[16] = {};
  uint32_t m_mask = 0;
  CKSString m_session_name;
  int32_t m_codec_count = 0;
  int32_t m_mline_count = 0;
  int32_t m_status = 0;
  CKSString m_origin;
  CKSString m_x_media_op;
  SmCryptoDescr m_crypto[2];
  XKVList* m_attrs[16] = {};

 private:
  struct Span {
    const char* ptr;
    int len;
  };
  void ParseBody(const char* text, int length, int srtp_mode);
  void ReadCrypto(int kind, int* word, const char* name, const char* value, int length, int acap);
  void ReadDtls(int kind);
  SmSDPcodec* AddEntry(int kind, int codec_id, int port, int payload_type, int nte, int ptime, int direction,
                       const char* fmtp, const SmIPaddr& address);
  // The DTLS lines a media line's crypto block writes from its descriptor.
  struct DtlsPrinted {
    bool fingerprint = false;
    bool setup = false;
  };
  DtlsPrinted CryptoPrints(int word) const;
  void PrintCrypto(CKSString* out, int index) const;
  // Leaves out the DTLS attributes that a crypto block writes instead.
  void PrintAttrs(CKSString* out, int kind, const DtlsPrinted& skip) const;

  char* m_parse_text = nullptr;  // the mutable copy the line index points into
  Span* m_rtpmap = nullptr;      // parse-time tables, kind*128 + payload type
  Span* m_fmtp = nullptr;
};

// Helpers of the offer/answer builders.
CKSString sdp_configured_fmtp(XKVList* params, const char* offered);
int sdp_crypto_flags_for_mode(int mode);
uint32_t sdp_pick_codecs(uint32_t remote, uint32_t kind_mask, uint32_t preferred, uint32_t allowed);
// An SDP text for a log: the 40 key characters after every "inline:" become "*****".
CKSString sdp_log_text(const char* text);
// The next session id of empty descriptions (process-wide counter).
uint64_t sdp_next_session_id();
