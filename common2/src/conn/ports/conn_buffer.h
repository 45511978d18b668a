// Time-stamped output records and the chains that hold a transport's output. Copied
// output is coalesced into 16 KB blocks of the block pool. Chains have no lock (their
// owner's lock guards them); the byte total of all chains is kept atomically.
#pragma once
#include <stdint.h>

#include "ConnAddress.h"

typedef struct conn_buffer_s {
  struct conn_buffer_s* next;
  int32_t reserved;
  int64_t created;   // seconds since 1970
  char* data;
  int32_t used;
  int32_t capacity;  // equal to used for records that wrap a caller's buffer
  void* cookie;      // caller's completion cookie, null when none
  int32_t owned;     // data belongs to the record
  uint8_t address[CONN_SOCKADDR_MAX];  // datagram records only
  int32_t addressLength;
} conn_buffer_t;

typedef struct conn_chain_s {
  conn_buffer_t* head;
  conn_buffer_t* tail;
  int64_t bytes;  // sum of `used`
} conn_chain_t;

// One piece of a gathered write.
typedef struct conn_iobuf_s {
  const void* data;
  int32_t length;
} conn_iobuf_t;

extern "C" {

// Records are allocated with malloc; conn_buffer_free releases the data only, and the
// caller frees the record (conn_buffer_delete does both).
conn_buffer_t* conn_buffer_new(int capacity);
conn_buffer_t* conn_buffer_wrap(const void* data, int length, int copy, void* cookie);
void conn_buffer_free(conn_buffer_t* record);
void conn_buffer_delete(conn_buffer_t* record);
int conn_buffer_count(void);

void conn_chain_init(conn_chain_t* chain);
int conn_chain_append(conn_chain_t* chain, const void* data, int length, int copy, void* cookie);
int conn_chain_append_vector(conn_chain_t* chain, const conn_iobuf_t* buffers, int count, void* cookie);
int conn_chain_append_datagrams(conn_chain_t* chain, const conn_iobuf_t* buffers, int count, void* cookie,
                                const CONN_ADDRESS* address);
// The first record, taken off; the caller frees it.
conn_buffer_t* conn_chain_pop(conn_chain_t* chain);
int conn_chain_expired(const conn_chain_t* chain, int64_t seconds);

// Queued output bytes of all chains together.
int64_t conn_chain_total_bytes(void);
void conn_chain_reset_total(void);

}  // extern "C"
