// How one media's SRTP is keyed: an SDES key carried in the SDP (AES_CM_128_HMAC_SHA1_80
// only), a DTLS-SRTP fingerprint and setup role, or both, with the unencrypted-SRTCP
// option and the capability-negotiation form as flags. Owned by its session
// description; main-loop thread.
#pragma once
#include <stdint.h>

#include "core/SmDoNotCopy.h"

enum {
  SM_CRYPTO_SDES = 0x1,
  SM_CRYPTO_DTLS = 0x2,
  SM_CRYPTO_UNENCRYPTED_SRTCP = 0x4,
  SM_CRYPTO_CAPNEG = 0x8,
  SM_CRYPTO_REFUSED = 0x400,  // a crypto attribute was offered, none was acceptable
};
constexpr int SM_CRYPTO_KEY_LENGTH = 30;      // 16-byte master key + 14-byte salt
constexpr int SM_CRYPTO_KEY_TEXT_LENGTH = 40;  // its Base64 text
constexpr int SM_CRYPTO_MAX_FINGERPRINT = 64;

class SmCryptoDescr : public SmDoNotCopy {
 public:
  SmCryptoDescr() {}
  virtual ~SmCryptoDescr();

  // A fresh SDES key from the kernel's generator; 1, or 0 (logged, descriptor unchanged).
  int initSRTP(int tag);
  // DTLS-SRTP only (any SDES flag is dropped).
  void initDTLS(int tag, int setup_role);
  // The key as 40 Base64 characters and a NUL (buffer of 41 or more); empty without key.
  void GetKeyBase64(char* buffer) const;
  // Upper-case hex pairs separated by ':' while the buffer has room.
  void FingerprintText(char* buffer, int size) const;
  // A copy; a length above 64 is refused (false, unchanged).
  bool SetFingerprint(const uint8_t* bytes, int length, int hash_size);
  // Hex pairs separated by ':' (at most 64); a malformed text gives a shorter one.
  void ParseFingerprint(int hash_size, const char* text);
  // Stores a 30-byte key (tests and the SDP reader).
  void SetKey(const uint8_t* key);
  void CopyFrom(const SmCryptoDescr& other);
  void Clear();

  int m_tag = 0;
  int m_flags = 0;
  int m_key_length = 0;
  uint8_t* m_key = nullptr;  // m_key_length bytes (+2 zero bytes on copies)
  int m_hash_size = 0;       // 1 SHA-1, 256 SHA-256
  uint8_t* m_fingerprint = nullptr;
  int m_fingerprint_length = 0;
  int m_setup = 0;           // 0 none, 1 active, 2 passive, 3 actpass, 4 holdconn
};
