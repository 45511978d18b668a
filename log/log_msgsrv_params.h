// Builders of the message-server parameter list that log_create and log_configure
// take: a "primary" and an optional "backup" sublist with "host", "port", "dbid",
// "name", "transportParams", "reconnectAttempts" and "reconnectTimeout". They only
// build lists; every result is the caller's, freed with log_free_params.
#pragma once
#include <stdint.h>

#include "common2/src/base/kvlist.h"
#include "common2/src/base/xkvlist.h"

// What log_msgsrv_params_from_config reads of the configuration objects.
struct TLogServerInfo {
  int32_t reconnect_timeout;
  int32_t reconnect_attempts;
};

struct TLogAppRecord {
  int32_t dbid;
  const char* name;
  int32_t host_dbid;
  TLogServerInfo server;
};

struct TLogHostObject {
  int32_t dbid;
  const char* name;
};

// The application records an application description points to.
struct TLogAppRecordList {
  int32_t count;
  const TLogAppRecord* records;
};

struct TLogApplication;

extern "C" {

// Null without a primary host, when primary and backup dbids are equal, or when a
// sublist cannot be made. Without a backup host the list holds "primary" only; names
// are added only when given.
TKVList* log_msgsrv_params(const char* primary_host, int primary_port, int primary_dbid,
                           const char* primary_name, const char* backup_host, int backup_port,
                           int backup_dbid, const char* backup_name);
TKVList* log_msgsrv_params_short(const char* primary_host, int primary_port, int primary_dbid,
                                 const char* backup_host, int backup_port, int backup_dbid);
// From server settings: "host", "name", "port" (text), "server_dbid",
// "reconnect_timeout", "reconnect_attempt" and "transport"/"tls"; backup may be null.
TKVList* log_msgsrv_params_from_kvlist(XKVList* primary, XKVList* backup);
// From configuration objects; the port entries come from the endpoint core, which
// supplies none, so the result is null there.
TKVList* log_msgsrv_params_from_config(const TLogApplication* application,
                                       const TLogAppRecord* primary_app,
                                       const TLogHostObject* primary_host,
                                       const TLogAppRecord* backup_app,
                                       const TLogHostObject* backup_host);
// Accepts null.
void log_free_params(TKVList* list);

}  // extern "C"
