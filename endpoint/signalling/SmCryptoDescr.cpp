/*
 * Holds and converts the keying material of one media stream: a random or given SDES key, and a
 * fingerprint that is read from and written as hex text. The descriptor owns both buffers; SetKey
 * and SetFingerprint replace them with copies, and Clear frees them and zeroes the fields.
 * CopyFrom builds on these three, so a copy shares no memory with its source.
 */
#include "SmCryptoDescr.h"

#include <stdio.h>
#include <string.h>

#include "common2/src/base/cmn_log.h"
#include "platform/os/plat_random.h"
#include "sm_base64.h"

SmCryptoDescr::~SmCryptoDescr() { Clear(); }

int SmCryptoDescr::initSRTP(int tag) {
  uint8_t key[SM_CRYPTO_KEY_LENGTH];
  if (plat::random_bytes(key, sizeof key) != 0) {
    cmn_log(0, "libSRTP: could not create random key\n");
    return 0;
  }
  SetKey(key);
  memset(key, 0, sizeof key);
  m_tag = tag;
  // Assigned, not or-ed: a DTLS or option flag set earlier is lost, so options must be set
  // afterwards.
  m_flags = SM_CRYPTO_SDES;
  cmn_log(0, "initSRTP(SDES,tag=%d)ok\n", tag);
  return 1;
}

void SmCryptoDescr::initDTLS(int tag, int setup_role) {
  m_flags = SM_CRYPTO_DTLS;
  m_tag = tag;
  m_setup = setup_role;
  cmn_log(0, "initDTLS-SRTP(tag=%d,setup=%d)ok\n", tag, setup_role);
}

// The old key is wiped and freed before the new one is read, so key must not point into m_key.
void SmCryptoDescr::SetKey(const uint8_t* key) {
  if (m_key) {
    memset(m_key, 0, static_cast<size_t>(m_key_length));
    delete[] m_key;
  }
  m_key = new uint8_t[SM_CRYPTO_KEY_LENGTH + 2]();
  memcpy(m_key, key, SM_CRYPTO_KEY_LENGTH);
  m_key_length = SM_CRYPTO_KEY_LENGTH;
}

void SmCryptoDescr::GetKeyBase64(char* buffer) const {
  buffer[0] = 0;
  // 30 bytes make 40 Base64 characters without padding; with the NUL that is 41.
  if (m_key && m_key_length == SM_CRYPTO_KEY_LENGTH) base64_encode(m_key, m_key_length, buffer);
}

void SmCryptoDescr::FingerprintText(char* buffer, int size) const {
  if (size < 1) return;
  buffer[0] = 0;
  if (!m_fingerprint || m_fingerprint_length < 1 || size < 3) return;
  int used = snprintf(buffer, static_cast<size_t>(size), "%02X", m_fingerprint[0]);
  // Each further byte needs three characters and room for the NUL: with size 6, used is 2, 2 + 3 <
  // 6 holds, and the text ends as "AB:CD".
  for (int i = 1; i < m_fingerprint_length && used + 3 < size; i++)
    used += snprintf(buffer + used, static_cast<size_t>(size - used), ":%02X", m_fingerprint[i]);
}

// Length 0 removes the fingerprint. The old buffer is freed before the copy, so bytes must not
// point into it.
bool SmCryptoDescr::SetFingerprint(const uint8_t* bytes, int length, int hash_size) {
  if (length > SM_CRYPTO_MAX_FINGERPRINT || length < 0) return false;
  delete[] m_fingerprint;
  m_fingerprint = nullptr;
  if (length > 0) {
    m_fingerprint = new uint8_t[length];
    memcpy(m_fingerprint, bytes, static_cast<size_t>(length));
  }
  m_fingerprint_length = length;
  m_hash_size = hash_size;
  return true;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SmCryptoDescr::ParseFingerprint(int hash_size, const char* text) {
  uint8_t bytes[SM_CRYPTO_MAX_FINGERPRINT];
  int count = 0;
  const char* p = text;
  while (p && count < SM_CRYPTO_MAX_FINGERPRINT) {
    int high = hex_digit(p[0]);
    if (high < 0) break;
    int low = hex_digit(p[1]);
    if (low < 0) {  // a one-character pair is read as it stands and ends the text
      bytes[count++] = static_cast<uint8_t>(high);
      break;
    }
    bytes[count++] = static_cast<uint8_t>(high << 4 | low);
    // "AB:CD" gives two bytes, since the character after "CD" is no colon; "AB:" gives one, as the
    // next pair has no digit.
    if (p[2] != ':') break;
    p += 3;
  }
  SetFingerprint(bytes, count, hash_size);
}

void SmCryptoDescr::CopyFrom(const SmCryptoDescr& other) {
  if (&other == this) return;
  Clear();
  // The mask keeps the SDES, DTLS and unencrypted-SRTCP bits and drops capability negotiation and
  // REFUSED: 0x9 becomes 0x1.
  m_flags = other.m_flags & 0xA7;
  m_tag = other.m_tag;
  m_setup = other.m_setup;
  if (other.m_key && other.m_key_length == SM_CRYPTO_KEY_LENGTH) SetKey(other.m_key);
  m_hash_size = other.m_hash_size;
  if (other.m_fingerprint_length > 0) SetFingerprint(other.m_fingerprint, other.m_fingerprint_length, other.m_hash_size);
}

void SmCryptoDescr::Clear() {
  if (m_key) {
    memset(m_key, 0, static_cast<size_t>(m_key_length));  // keys do not linger in freed memory
    delete[] m_key;
  }
  m_key = nullptr;
  delete[] m_fingerprint;
  m_fingerprint = nullptr;
  m_tag = m_flags = m_key_length = m_fingerprint_length = m_hash_size = 0;
  m_setup = 0;
}
