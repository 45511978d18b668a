// MD5 of RFC 1321 for the digest computations: four 32-bit state words, a 64-bit bit
// count and a 64-byte block buffer; init, update, final. Final wipes the context, so
// no part of a hashed secret stays behind in it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define KSIP_MD5_DIGEST_SIZE 16

typedef struct ksip_md5_s {
  uint32_t state[4];
  uint64_t bits;
  uint8_t buffer[64];
} ksip_md5_t;

extern "C" {

void ksip_md5_init(ksip_md5_t* context);
void ksip_md5_update(ksip_md5_t* context, const void* data, size_t length);
void ksip_md5_final(uint8_t digest[KSIP_MD5_DIGEST_SIZE], ksip_md5_t* context);
// init, update and final in one.
void ksip_md5(const void* data, size_t length, uint8_t digest[KSIP_MD5_DIGEST_SIZE]);

}  // extern "C"
