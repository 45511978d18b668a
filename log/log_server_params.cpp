/*
 * Reads a message-server parameter list into a flat record and tells whether two lists differ.
 * Each half is found as a sublist, then its values are looked up by key and type. The comparison
 * reads both lists into records first, so pairs under other keys play no part. Records borrow
 * their texts and must not be used after the list is freed.
 */
#include "log_server_params.h"

#include <string.h>

namespace {

const TKVList* params_sublist(const TKVList* list, const char* key) {
  if (!list) return nullptr;
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_LIST, nullptr);
  return p ? static_cast<const TKVList*>(p->value) : nullptr;
}

const char* params_text_of(const TKVList* list, const char* key) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_TEXT, nullptr);
  return p ? static_cast<const char*>(p->value) : nullptr;
}

// Absent and stored 0 give the same result, so a comparison cannot tell them apart.
int32_t params_int_of(const TKVList* list, const char* key) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_INT, nullptr);
  return p ? kvpair_int_value(p) : 0;
}

void params_read_half(TLogServerParamsHalf* half, const TKVList* list) {
  // Cleared before the null test, so that two missing sublists compare as equal halves.
  memset(half, 0, sizeof *half);
  if (!list) return;
  half->host = params_text_of(list, "host");
  half->port = params_int_of(list, "port");
  half->dbid = params_int_of(list, "dbid");
  half->name = params_text_of(list, "name");
  half->transport_params = params_text_of(list, "transportParams");
  half->reconnect_attempts = params_int_of(list, "reconnectAttempts");
  half->reconnect_timeout = params_int_of(list, "reconnectTimeout");
}

bool params_texts_differ(const char* a, const char* b) {
  // With a null on either side, only null against null is equal; an absent text therefore differs
  // from an empty one.
  if (!a || !b) return a != b;
  return strcmp(a, b) != 0;
}

bool params_halves_differ(const TLogServerParamsHalf& a, const TLogServerParamsHalf& b) {
  // Texts are compared with case, so hosts "LogHost" and "loghost" count as different.
  return params_texts_differ(a.host, b.host) || a.port != b.port || a.dbid != b.dbid ||
         params_texts_differ(a.transport_params, b.transport_params) ||
         a.reconnect_attempts != b.reconnect_attempts || a.reconnect_timeout != b.reconnect_timeout;
}

}  // namespace

extern "C" {

void log_read_server_params(TLogServerParams* record, const TKVList* list) {
  if (!record) return;
  params_read_half(&record->primary, params_sublist(list, "primary"));
  params_read_half(&record->backup, params_sublist(list, "backup"));
}

int log_server_params_differ(const TKVList* a, const TKVList* b) {
  if (!a && !b) return 0;
  // A null list differs even from an empty one, although both would read as two empty halves.
  if (!a || !b) return 1;
  TLogServerParams x, y;
  log_read_server_params(&x, a);
  log_read_server_params(&y, b);
  return params_halves_differ(x.primary, y.primary) || params_halves_differ(x.backup, y.backup) ? 1 : 0;
}

}  // extern "C"
