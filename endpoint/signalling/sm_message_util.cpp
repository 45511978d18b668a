/*
 * Reads bodies and header values out of a parsed message as copied text, and makes random tokens
 * and GUID texts. The functions with an out text empty it before anything can fail, so a caller
 * sees an empty text, not a stale one.
 */
#include "sm_message_util.h"

#include <string.h>

#include "common2/src/base/ksip_uuid.h"
#include "platform/os/plat_random.h"
#include "sip/stack/message/CKSIPHdrIterator.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/util/ksip_base64.h"

namespace {

CKSString span_text(const TKSpan& s) { return s.ptr && s.len > 0 ? CKSString(s.ptr, s.len) : CKSString(); }

void join_values(CKSString& out, CKHdrIterator& it) {
  out.Empty();
  for (int found = it.First(); found; found = it.Next()) {
    // The comma depends on the text so far, not on the count: the values "", "a", "" give "a,".
    if (!out.IsEmpty()) out += ",";
    out += span_text(it.GetValueSpan());
  }
}

}  // namespace

bool sm_is_retryable_failure(int code) {
  // Takes negated status codes: -503 is retryable, a plain 503 is not.
  switch (code) {
    case -1:
    case -408:
    case -480:
    case -486:
    case -500:
    case -503:
    case -504:
      return true;
    default:
      return false;
  }
}

void sm_message_body(CKSString& out, CKSIPWMessage* message, CKSString* content_type) {
  out.Empty();
  if (!message) return;
  out = span_text(message->Body());
  // Without a body the type is emptied too; a null message returned earlier and left content_type
  // as it was.
  if (content_type) *content_type = out.IsEmpty() ? CKSString() : span_text(message->m_contentType.Value());
}

void sm_header_values_by_id(CKSString& out, CKSIPWMessage* message, int header_id) {
  out.Empty();
  if (!message || header_id <= 0) return;
  CKSIPHdrIterator it(message->MessageStart(), &message->Headers(), header_id);
  join_values(out, it);
}

void sm_header_values_by_name(CKSString& out, CKSIPWMessage* message, const char* name) {
  out.Empty();
  if (!message || !name || !*name) return;
  CKSIPHdrIterator it(message->MessageStart(), &message->Headers(), name, true);
  join_values(out, it);
}

void sm_random_token(CKSString& out) {
  // Per thread, so that callers on other threads never share the bytes being encoded.
  thread_local unsigned char buffer[18];
  ksip_uuid_t guid;
  uint8_t bits[2] = {0, 0};
  out.Empty();
  if (ksip_uuid_create(&guid) != 0 || plat::random_bytes(bits, sizeof bits) != 0) return;
  static_assert(sizeof guid == 16, "a GUID record is 16 bytes");
  memcpy(buffer, &guid, 16);
  buffer[16] = bits[0];
  buffer[17] = bits[1];
  char text[32];
  // 18 bytes are six full blocks of three, hence exactly 24 characters and no padding; another
  // length counts as failure and leaves out empty.
  if (ksip_base64_encode(buffer, sizeof buffer, text, sizeof text) != 24) return;
  text[24] = '\0';
  out = text;
}

void sm_guid_text(CKSString& out) {
  out.Empty();
  ksip_uuid_t guid;
  char text[KSIP_UUID_TEXT_SIZE];
  if (ksip_uuid_create(&guid) != 0 || ksip_uuid_to_string(&guid, text) != 0) return;
  out = text;
}
