/*
 * Forwards the counter increment to the platform layer and compares spans by content, with a null
 * pointer and a zero length both counting as empty.
 */
#include "ksip_shared.h"

#include <string.h>

#include "common2/src/base/cmn_os.h"

extern "C" {

int32_t ksip_atomic_increment(volatile int32_t* counter) { return cmn_atomic_inc(counter); }

}  // extern "C"

int ksip_span_equal(const TKSpan& a, const TKSpan& b) {
  bool a_empty = !a.ptr || a.len == 0;
  bool b_empty = !b.ptr || b.len == 0;
  if (a_empty && b_empty) return 1;
  if (a_empty || b_empty || a.len != b.len) return 0;
  return memcmp(a.ptr, b.ptr, static_cast<size_t>(a.len)) == 0 ? 1 : 0;
}
