/*
 * Looks up a SIP history by key and answers with one message or the whole list, as SIP text or as
 * a control-link reply. Both entry points take the history lock before Find and hold it until the
 * answer is built, because the lists they read belong to the history.
 */
#include "ks_sip_message.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "KsEndpointCore.h"
#include "common2/src/base/cmn_text.h"
#include "common2/src/base/xkvlist.h"
#include "signalling/SmSIPhistory.h"

namespace {

const char kNotFound[] = "SIP msg not found";

bool parse_key(const char* text, int* key) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // Refuses trailing characters and values beyond 32 bits, which a 64-bit long would accept and
  // the cast would cut: "12x" and "2147483648" both fail.
  if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  *key = static_cast<int>(v);
  return true;
}

// The trace list as message text: the start line (the first pair's value; its key is
// the history label), the headers, and the body with its line ends restored.
CKSString print_trace(const XKVList* trace) {
  CKSString out;
  const XKVPair* p = trace ? trace->first : nullptr;
  if (!p) return out;
  const char* start = xkvpair_string(p);
  out += start ? start : "";
  out += "\r\n";
  CKSString body;
  bool has_body = false;
  for (p = p->next; p; p = p->next) {
    const char* key = xkvpair_key(p);
    const char* value = xkvpair_string(p);
    if (!key) continue;
    if (strcmp(key, "content") == 0) {
      // The body is held back so that it follows the headers wherever "content" stands in the
      // list.
      body = value ? value : "";
      has_body = true;
      continue;
    }
    out += CKSString::Sprintf("%s: %s\r\n", key, value ? value : "");
  }
  if (has_body) {
    body.Replace("|", "\r\n");
    out += "\r\n";
    out += body;
  }
  // Drops trailing white space, so a message without a body ends without its last line end.
  int n = out.GetLength();
  const char* s = out.GetString();
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  return CKSString(s, n);
}

XKVList* reply_with_list(int key, const char* name, const XKVList* list) {
  XKVList* reply = xkvlist_new();
  xkvlist_append_pair(reply, xkvpair_new_empty_ikey(200));
  if (key > 0) xkvlist_add_int(reply, "id", key);
  // Copied so that the reply does not depend on the history once the lock is released.
  XKVList* copy = list ? xkvlist_copy_linked(list) : xkvlist_new();
  xkvlist_add_list_ref(reply, name, copy);
  return reply;
}

}  // namespace

CKSString ks_sip_message_text(const char* key, int index, const char* name) {
  int id = 0;
  if (!parse_key(key, &id)) return CKSString();
  SmSIPhistoryLock lock;
  SmSIPhistory* history = SmSIPhistory::Find(id);
  if (!history) return CKSString();
  return print_trace(index >= 0 ? history->GetByIndex(index) : history->FindLast(name, 0));
}

XKVList* ks_get_sip_message(int key, XKVList* request) {
  int flag = 0;
  XKVPair* msg = request ? xkvlist_find(request, "msg", &flag) : nullptr;
  const int type = msg ? xkvpair_type(msg) : -1;
  const char* text = type == XKV_STRING ? xkvpair_string(msg) : nullptr;
  const int number = type == XKV_INT ? xkvpair_int(msg) : 0;
  int skip = 0;
  if (text && request) {
    flag = 0;
    const int s = xkvlist_get_int(request, "skip", &flag);
    // skip applies to a text "msg"; with a number it is not read.
    if (flag) skip = s;
  }
  SmSIPhistoryLock lock;
  SmSIPhistory* history = SmSIPhistory::Find(key);
  if (!history) return ks_ctrl_reply_status(404, kNotFound);
  if (!msg || (type == XKV_INT && number == 0)) return reply_with_list(key, "sip", history->GetAll());
  const XKVList* found = nullptr;
  // "last", in any case, is passed on as a null name. A negative number or a "msg" of another type
  // leaves found null and ends in the 404.
  if (text)
    found = history->FindLast(cmn_stricmp(text, "last") == 0 ? nullptr : text, skip);
  else if (type == XKV_INT && number > 0)
    found = history->GetByIndex(number);
  if (!found) return ks_ctrl_reply_status(404, kNotFound);
  return reply_with_list(key, "msg", found);
}
