#include "log_server_params.h"

#include <string.h>

namespace {

const TKVList* sublist(const TKVList* list, const char* key) {
  if (!list) return nullptr;
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_LIST, nullptr);
  return p ? static_cast<const TKVList*>(p->value) : nullptr;
}

const char* text_of(const TKVList* list, const char* key) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_TEXT, nullptr);
  return p ? static_cast<const char*>(p->value) : nullptr;
}

int32_t int_of(const TKVList* list, const char* key) {
  TKVPair* p = kvlist_find_typed(list, key, KVLIST_INT, nullptr);
  return p ? kvpair_int_value(p) : 0;
}

void read_half(TLogServerParamsHalf* half, const TKVList* list) {
  memset(half, 0, sizeof *half);
  if (!list) return;
  half->host = text_of(list, "host");
  half->port = int_of(list, "port");
  half->dbid = int_of(list, "dbid");
  half->name = text_of(list, "name");
  half->transport_params = text_of(list, "transportParams");
  half->reconnect_attempts = int_of(list, "reconnectAttempts");
  half->reconnect_timeout = int_of(list, "reconnectTimeout");
}

bool texts_differ(const char* a, const char* b) {
  if (!a || !b) return a != b;
  return strcmp(a, b) != 0;
}

bool halves_differ(const TLogServerParamsHalf& a, const TLogServerParamsHalf& b) {
  return texts_differ(a.host, b.host) || a.port != b.port || a.dbid != b.dbid ||
         texts_differ(a.transport_params, b.transport_params) ||
         a.reconnect_attempts != b.reconnect_attempts || a.reconnect_timeout != b.reconnect_timeout;
}

}  // namespace

extern "C" {

void log_read_server_params(TLogServerParams* record, const TKVList* list) {
  if (!record) return;
  read_half(&record->primary, sublist(list, "primary"));
  read_half(&record->backup, sublist(list, "backup"));
}

int log_server_params_differ(const TKVList* a, const TKVList* b) {
  if (!a && !b) return 0;
  if (!a || !b) return 1;
  TLogServerParams x, y;
  log_read_server_params(&x, a);
  log_read_server_params(&y, b);
  return halves_differ(x.primary, y.primary) || halves_differ(x.backup, y.backup) ? 1 : 0;
}

}  // extern "C"
