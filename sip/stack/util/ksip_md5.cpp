/*
 * Computes MD5 incrementally: update gathers input into 64-byte blocks, transform folds each full
 * block into the four state words, and final pads, writes the digest and wipes the context. The
 * bit count does double duty as the message length and as the fill level of the buffer. A context
 * needs init before its first update, and init again after final.
 */
#include "ksip_md5.h"

#include <string.h>

// Per-round shift amounts and the sine-derived constants of RFC 1321, step by step.
static const uint8_t kShift[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

static const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must be 1 to 31, since a shift by 32 is undefined; the table holds 4 to 23.
static uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block into the state (RFC 1321 section 3.4).
static void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // Words are assembled low byte first, whatever the byte order of the host.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t{block[4 * i]} | (uint32_t{block[4 * i + 1]} << 8) | (uint32_t{block[4 * i + 2]} << 16) |
           (uint32_t{block[4 * i + 3]} << 24);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Each round visits all 16 words in its own order; here steps 16, 17 and 18 read words 1,
        // 6 and 11.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // Needs the old a, b, c and d, so the four variables shift along only after this sum.
    uint32_t rotated = b + rotate_left(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // x is a plain copy of the message block, so it is wiped like the context.
  explicit_bzero(x, sizeof x);
}

extern "C" {

void ksip_md5_init(ksip_md5_t* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bits = 0;
}

void ksip_md5_update(ksip_md5_t* context, const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Bytes waiting in the buffer, derived from the total: after 100 bytes, bits is 800 and used is
  // 36.
  size_t used = static_cast<size_t>((context->bits >> 3) & 63);
  context->bits += static_cast<uint64_t>(length) << 3;
  if (used) {
    size_t take = 64 - used;
    if (length < take) {
      memcpy(context->buffer + used, in, length);
      return;
    }
    memcpy(context->buffer + used, in, take);
    transform(context->state, context->buffer);
    in += take;
    length -= take;
  }
  for (; length >= 64; in += 64, length -= 64) transform(context->state, in);
  // The buffer is empty here, because the branch above either returned or flushed it, so the tail
  // goes to its start.
  if (length) memcpy(context->buffer, in, length);
}

void ksip_md5_final(uint8_t digest[KSIP_MD5_DIGEST_SIZE], ksip_md5_t* context) {
  // Saved before padding, because the update calls below advance bits.
  uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(context->bits >> (8 * i));
  // Pad to 56 bytes mod 64: a one bit, zeros, then the bit count before padding.
  static const uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((context->bits >> 3) & 63);
  // With 3 bytes waiting the pad is 53; with 60 it is 60, running into a second block. The pad is
  // 1 to 64 bytes, so kPadding suffices, and the 8 count bytes then complete a block and trigger
  // the last transform.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  ksip_md5_update(context, kPadding, pad);
  ksip_md5_update(context, count, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context->state[i] >> (8 * j));
  // A wipe the compiler may not drop as a dead store.
  explicit_bzero(context, sizeof *context);
}

void ksip_md5(const void* data, size_t length, uint8_t digest[KSIP_MD5_DIGEST_SIZE]) {
  ksip_md5_t context;
  ksip_md5_init(&context);
  ksip_md5_update(&context, data, length);
  ksip_md5_final(digest, &context);
}

}  // extern "C"
