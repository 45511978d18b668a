/*
 * Hands out cells from one pool built on first use, so that static constructors elsewhere may call
 * in before this file's own statics are set up, and counts the cells outstanding.
 */
#include "ksip_intpool.h"

#include <new>

#include "ksip_trace.h"

static int32_t g_cells_out = 0;

CKXPool<KSIP_PAGE_SIZE>& ksip_intpool(void) {
  // Placement new into raw static storage registers no destructor to run at exit.
  alignas(CKXPool<KSIP_PAGE_SIZE>) static unsigned char storage[sizeof(CKXPool<KSIP_PAGE_SIZE>)];
  static CKXPool<KSIP_PAGE_SIZE>* pool = new (storage) CKXPool<KSIP_PAGE_SIZE>(4, 0);
  return *pool;
}

// Built before main, like every process-wide pool of the stack.
static CKXPool<KSIP_PAGE_SIZE>& g_built = ksip_intpool();

extern "C" {

int32_t* ksip_intpool_alloc(void) {
  int32_t* cell = static_cast<int32_t*>(ksip_intpool().Allocate());
  if (!cell) return nullptr;
  ++g_cells_out;
  if (ksip_trace_on(5)) ksip_trace5("ksip:INTPOOL(%d): >> 0x%p\n", g_cells_out, static_cast<void*>(cell));
  return cell;
}

void ksip_intpool_free(int32_t* cell) {
  if (!cell) return;
  --g_cells_out;
  if (ksip_trace_on(5)) ksip_trace5("ksip:INTPOOL(%d): << 0x%p\n", g_cells_out, static_cast<void*>(cell));
  ksip_intpool().Free(cell);
}

int32_t ksip_intpool_count(void) { return g_cells_out; }

}  // extern "C"
