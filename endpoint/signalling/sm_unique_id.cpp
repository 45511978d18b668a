/*
 * Fills 18 bytes from the kernel, or from a counter and the clock when that fails, sets the GUID
 * bits in them and encodes them as Base64.
 */
#include "sm_unique_id.h"

#include <stdint.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>

#include "signalling/sm_base64.h"

CKSString sm_unique_id() {
  uint8_t bytes[18];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues behind those already
    // filled.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: still unique within the process.
    static std::atomic<uint64_t> counter{0};
    const uint64_t a = counter.fetch_add(1) ^ static_cast<uint64_t>(time(nullptr)) << 20;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(a >> ((i % 8) * 8));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[32];
  base64_encode(bytes, static_cast<int>(sizeof bytes), text);
  return CKSString(text);
}
