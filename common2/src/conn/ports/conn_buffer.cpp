/*
 * Holds a transport's outgoing bytes as a chain of records, oldest at the head. Small copied
 * writes are packed into the free room of the last record, while referenced data and datagrams get
 * records of their own. Linking a record or filling one goes together with adding the bytes to
 * both the chain's sum and the process-wide total, and the pop takes the record's `used` off both
 * again. So `used` of a queued record may change only together with those sums.
 */
#include "conn_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "api/ConnStatus.h"
#include "conn_block_pool.h"
#include "common2/src/base/conn_clock.h"

namespace {

std::atomic<int64_t> g_total_bytes{0};
// Counts the records that exist; a diagnostic, so relaxed ordering is enough.
std::atomic<int> g_records{0};

// Whole seconds, rounded down: 1999 ms gives 1.
int64_t now_seconds() { return conn_wall_clock_ms(nullptr) / 1000; }

conn_buffer_t* new_record() {
  // The zeroing matters: a wrapped record that borrows its data never sets `owned`, and relies on
  // finding it 0 here.
  conn_buffer_t* r = static_cast<conn_buffer_t*>(calloc(1, sizeof(conn_buffer_t)));
  if (!r) return nullptr;
  r->created = now_seconds();
  g_records.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void link(conn_chain_t* chain, conn_buffer_t* r) {
  r->next = nullptr;
  if (chain->tail)
    chain->tail->next = r;
  else
    chain->head = r;
  chain->tail = r;
}

void grow(conn_chain_t* chain, int64_t n) {
  chain->bytes += n;
  g_total_bytes.fetch_add(n);
}

}  // namespace

extern "C" {

conn_buffer_t* conn_buffer_new(int capacity) {
  if (capacity < 0) return nullptr;
  conn_buffer_t* r = new_record();
  if (!r) return nullptr;
  r->data = static_cast<char*>(conn_block_alloc(static_cast<size_t>(capacity)));
  if (!r->data) {
    free(r);
    g_records.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  r->capacity = capacity;
  r->owned = 1;
  return r;
}

conn_buffer_t* conn_buffer_wrap(const void* data, int length, int copy, void* cookie) {
  // Null data passes only with length 0, an empty record.
  if (length < 0 || (!data && length > 0)) return nullptr;
  conn_buffer_t* r = new_record();
  if (!r) return nullptr;
  if (copy) {
    r->data = static_cast<char*>(conn_block_copy(data, static_cast<size_t>(length)));
    if (!r->data) {
      free(r);
      g_records.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    r->owned = 1;
  } else {
    r->data = static_cast<char*>(const_cast<void*>(data));
  }
  r->used = r->capacity = length;
  r->cookie = cookie;
  return r;
}

void conn_buffer_free(conn_buffer_t* record) {
  if (!record) return;
  g_records.fetch_sub(1, std::memory_order_relaxed);
  // The block goes back with its capacity, the size it was asked for, and not with `used`.
  // Borrowed data is left to the caller.
  if (record->owned && record->data) conn_block_free(record->data, static_cast<size_t>(record->capacity));
  record->data = nullptr;
  record->owned = 0;
}

void conn_buffer_delete(conn_buffer_t* record) {
  conn_buffer_free(record);
  free(record);
}

int conn_buffer_count(void) { return g_records.load(std::memory_order_relaxed); }

void conn_chain_init(conn_chain_t* chain) {
  if (!chain) return;
  chain->head = chain->tail = nullptr;
  chain->bytes = 0;
}

int conn_chain_append(conn_chain_t* chain, const void* data, int length, int copy, void* cookie) {
  if (!chain || length < 0 || (!data && length > 0)) return CONN_ERR_ARG;
  // A cookie asks for completion of that very buffer: it is referenced, never copied
  // nor merged.
  if (cookie || !copy) {
    // A length of 0 still makes a record here, so the cookie has something to travel on.
    conn_buffer_t* r = conn_buffer_wrap(data, length, 0, cookie);
    if (!r) return CONN_ERR_NOMEM;
    link(chain, r);
    grow(chain, length);
    return CONN_SUCCESS;
  }
  const char* from = static_cast<const char*>(data);
  int left = length;
  conn_buffer_t* last = chain->tail;
  if (last && left > 0) {
    // Wrapped records have capacity equal to `used`, so room is 0 and neither a caller's buffer
    // nor a datagram is ever extended.
    int room = last->capacity - last->used;
    if (room > 0) {
      // With 16000 of 16384 bytes used, an append of 1000 puts 384 here and leaves 616 for a new
      // record.
      int n = room < left ? room : left;
      memcpy(last->data + last->used, from, static_cast<size_t>(n));
      last->used += n;
      from += n;
      left -= n;
      grow(chain, n);
    }
  }
  if (left > 0) {
    // A remainder larger than a block stays in one piece: 40000 bytes make one record of capacity
    // 40000.
    conn_buffer_t* r = conn_buffer_new(left > CONN_BLOCK_SIZE ? left : CONN_BLOCK_SIZE);
    if (!r) return CONN_ERR_NOMEM;
    memcpy(r->data, from, static_cast<size_t>(left));
    r->used = left;
    link(chain, r);
    grow(chain, left);
  }
  return CONN_SUCCESS;
}

int conn_chain_append_vector(conn_chain_t* chain, const conn_iobuf_t* buffers, int count, void* cookie) {
  if (!chain || !buffers) return CONN_SUCCESS;
  // The cookie rides on the last piece only, so it comes off the chain once, after the pieces
  // queued before it.
  for (int i = 0; i < count; ++i)
    conn_chain_append(chain, buffers[i].data, buffers[i].length, cookie ? 0 : 1, i == count - 1 ? cookie : nullptr);
  return CONN_SUCCESS;
}

int conn_chain_append_datagrams(conn_chain_t* chain, const conn_iobuf_t* buffers, int count, void* cookie,
                                const CONN_ADDRESS* address) {
  if (!address || address->kind != CONN_ADDR_SOCKET) return CONN_ERR_INTERNAL;
  if (!chain || (!buffers && count > 0)) return CONN_ERR_ARG;
  int alen = address->length;
  if (alen < 0) alen = 0;
  if (alen > CONN_SOCKADDR_MAX) alen = CONN_SOCKADDR_MAX;
  for (int i = 0; i < count; ++i) {
    if (buffers[i].length < 0) return CONN_ERR_ARG;
    // One record for each datagram keeps the message boundaries, and unlike the gathered write
    // each record carries the cookie.
    conn_buffer_t* r = conn_buffer_wrap(buffers[i].data, buffers[i].length, cookie ? 0 : 1, cookie);
    if (!r) return CONN_ERR_NOMEM;
    memcpy(r->address, address->data, CONN_SOCKADDR_MAX);
    r->addressLength = alen;
    link(chain, r);
    grow(chain, buffers[i].length);
  }
  return CONN_SUCCESS;
}

conn_buffer_t* conn_chain_pop(conn_chain_t* chain) {
  if (!chain || !chain->head) return nullptr;
  conn_buffer_t* r = chain->head;
  chain->head = r->next;
  // A tail left pointing at the popped record would make the next link write into memory the
  // caller may have freed.
  if (!chain->head) chain->tail = nullptr;
  r->next = nullptr;
  chain->bytes -= r->used;
  g_total_bytes.fetch_sub(r->used);
  return r;
}

int conn_chain_expired(const conn_chain_t* chain, int64_t seconds) {
  if (!chain || !chain->head) return 0;
  // The head is the oldest record, and bytes merged into it later do not renew its time. The limit
  // is strict: created at 100 with 5 seconds allowed, it expires at 106, not at 105.
  return now_seconds() - chain->head->created > seconds;
}

int64_t conn_chain_total_bytes(void) { return g_total_bytes.load(); }
void conn_chain_reset_total(void) { g_total_bytes = 0; }

}  // extern "C"
