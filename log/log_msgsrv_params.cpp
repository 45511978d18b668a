/*
 * Builds the nested key/value list that names a primary message server and, if wanted, a backup.
 * The builders end in log_msgsrv_params, which makes one sublist per server and attaches it to the
 * result; they differ in where host, port, dbid and name come from. The two that read settings or
 * configuration objects add the transport and reconnect values afterwards, into the sublists
 * already attached. A sublist that cannot be made or attached turns the whole result into null,
 * and what was built so far is freed.
 */
#include "log_msgsrv_params.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TLogServer.h"
#include "ks_stub.h"

namespace {

// Ample for the longest text written here: "tls=-2147483648" is 15 characters plus the NUL.
const int kTransportTextSize = 32;

// One server's settings as read from its configuration.
struct ServerSettings {
  // host and name point into the settings list, so the struct must not outlive it; transport is a
  // buffer of its own because its text is composed while reading.
  const char* host;
  const char* name;
  int port;
  int dbid;
  int reconnect_timeout;
  int reconnect_attempts;
  char transport[kTransportTextSize];
};

// Makes one server sublist, or null when the list or one of its pairs cannot be made. A null name
// is left out rather than stored.
TKVList* make_server(const char* host, int port, int dbid, const char* name) {
  TKVList* server = kvlist_new();
  if (!server) return nullptr;
  if (kvlist_add_string(server, "host", host) < 0 || kvlist_add_int(server, "port", port) < 0 ||
      kvlist_add_int(server, "dbid", dbid) < 0 ||
      (name && kvlist_add_string(server, "name", name) < 0)) {
    kvlist_free(server);
    return nullptr;
  }
  return server;
}

// Takes over server in either case: on success it belongs to list, on failure it is freed here. A
// null server counts as failure, so the result of make_server can be passed straight in.
bool attach(TKVList* list, const char* key, TKVList* server) {
  if (!server) return false;
  if (kvlist_add_list_ref(list, key, server) < 0) {
    kvlist_free(server);
    return false;
  }
  return true;
}

int int_setting(XKVList* list, const char* key) {
  int found = 0;
  const int n = xkvlist_get_int(list, key, &found);
  return found ? n : 0;
}

// Whatever is absent ends up null, 0 or empty. The port is held as text and converted with atoi,
// while the dbid and the reconnect values are read as integers.
void read_settings(XKVList* list, ServerSettings* out) {
  memset(out, 0, sizeof *out);
  int found = 0;
  out->host = xkvlist_get_string(list, "host", &found);
  if (!found) out->host = nullptr;
  out->name = xkvlist_get_string(list, "name", &found);
  if (!found) out->name = nullptr;
  const char* port = xkvlist_get_string(list, "port", &found);
  out->port = found && port ? atoi(port) : 0;
  out->dbid = int_setting(list, "server_dbid");
  out->reconnect_timeout = int_setting(list, "reconnect_timeout");
  out->reconnect_attempts = int_setting(list, "reconnect_attempt");
  // Only a non-zero "tls" number yields a transport text: "1" becomes "tls=1", while "0", a word
  // such as "yes" or a missing sublist leaves it empty.
  XKVList* transport = xkvlist_get_list(list, "transport", &found);
  const char* tls = transport ? xkvlist_get_string(transport, "tls", &found) : nullptr;
  const int tls_value = tls ? atoi(tls) : 0;
  if (tls_value != 0) snprintf(out->transport, sizeof out->transport, "tls=%d", tls_value);
}

// Completes a sublist that log_msgsrv_params has already attached, so it must run after it. When
// there is none under key, as for a backup without a host, it does nothing.
void add_connection(TKVList* list, const char* key, const char* transport, int attempts,
                    int timeout) {
  TKVList* server = kvlist_get_list(list, key, nullptr);
  if (!server) return;
  kvlist_add_string(server, "transportParams", transport ? transport : "");
  kvlist_add_int(server, "reconnectAttempts", attempts);
  kvlist_add_int(server, "reconnectTimeout", timeout);
}

}  // namespace

extern "C" {

TKVList* log_msgsrv_params(const char* primary_host, int primary_port, int primary_dbid,
                           const char* primary_name, const char* backup_host, int backup_port,
                           int backup_dbid, const char* backup_name) {
  // The dbids are compared even without a backup host: 0 and 0 are refused, 5 and 0 pass.
  if (!primary_host || primary_dbid == backup_dbid) return nullptr;
  TKVList* list = kvlist_new();
  if (!list) return nullptr;
  // When the backup fails, the primary already belongs to list, so freeing list covers it.
  if (!attach(list, "primary", make_server(primary_host, primary_port, primary_dbid, primary_name)) ||
      (backup_host &&
       !attach(list, "backup", make_server(backup_host, backup_port, backup_dbid, backup_name)))) {
    kvlist_free(list);
    return nullptr;
  }
  return list;
}

TKVList* log_msgsrv_params_short(const char* primary_host, int primary_port, int primary_dbid,
                                 const char* backup_host, int backup_port, int backup_dbid) {
  return log_msgsrv_params(primary_host, primary_port, primary_dbid, nullptr, backup_host,
                           backup_port, backup_dbid, nullptr);
}

TKVList* log_msgsrv_params_from_kvlist(XKVList* primary, XKVList* backup) {
  if (!primary) return nullptr;
  ServerSettings p, b;
  read_settings(primary, &p);
  // b stays unset without a backup, which is why each later use of it is guarded by backup.
  if (backup) read_settings(backup, &b);
  // A backup without "host" passes null here and the result holds the primary alone, but its dbid
  // must still differ from the primary's.
  TKVList* list = log_msgsrv_params(p.host, p.port, p.dbid, p.name, backup ? b.host : nullptr,
                                    backup ? b.port : 0, backup ? b.dbid : 0,
                                    backup ? b.name : nullptr);
  if (!list) return nullptr;
  add_connection(list, "primary", p.transport, p.reconnect_attempts, p.reconnect_timeout);
  if (backup) add_connection(list, "backup", b.transport, b.reconnect_attempts, b.reconnect_timeout);
  return list;
}

// Takes port and transport from the endpoint entries of the primary's application record and
// leaves the rest to log_msgsrv_params. An application whose host_dbid names another host is
// refused; for the backup this is checked only when both of its objects are given.
TKVList* log_msgsrv_params_from_config(const TLogApplication* application,
                                       const TLogAppRecord* primary_app,
                                       const TLogHostObject* primary_host,
                                       const TLogAppRecord* backup_app,
                                       const TLogHostObject* backup_host) {
  if (!application || !application->applications || !primary_app || !primary_host) return nullptr;
  if (primary_app->host_dbid != primary_host->dbid) return nullptr;
  if (backup_app && backup_host && backup_app->host_dbid != backup_host->dbid) return nullptr;
  const TLogAppRecordList* records = application->applications;
  char* hosts[2] = {nullptr, nullptr};
  char* transports[2] = {nullptr, nullptr};
  int ports[2] = {0, 0};
  const TLogAppRecord* apps[2] = {primary_app, backup_app};
  const TLogHostObject* host_objects[2] = {primary_host, backup_host};
  for (int i = 0; i < records->count && records->records; ++i) {
    if (records->records[i].dbid != primary_app->dbid) continue;
    for (int k = 0; k < 2; ++k) {
      // The first entry that yields a host name wins; later records with the same dbid do not
      // change that server.
      if (!apps[k] || hosts[k]) continue;
      ks_stub_port_entry* entry = ks_stub_get_list(&records->records[i], apps[k]);
      if (entry && host_objects[k] && host_objects[k]->name) {
        hosts[k] = strdup(host_objects[k]->name);
        // The entry is freed at the end of this pass, so its port is converted and its transport
        // text duplicated before that.
        ports[k] = entry->port ? atoi(entry->port) : 0;
        transports[k] = entry->transport ? strdup(entry->transport) : nullptr;
      }
      if (entry) ks_stub_free_list(entry);
    }
  }
  // Without an entry for the primary, hosts[0] is still null and the answer is null.
  TKVList* list = log_msgsrv_params(hosts[0], ports[0], primary_app->dbid, primary_app->name,
                                    hosts[1], ports[1], backup_app ? backup_app->dbid : 0,
                                    backup_app ? backup_app->name : nullptr);
  if (list) {
    for (int k = 0; k < 2; ++k)
      if (apps[k])
        add_connection(list, k == 0 ? "primary" : "backup", transports[k],
                       apps[k]->server.reconnect_attempts, apps[k]->server.reconnect_timeout);
  }
  // Runs whether or not a list was made; free accepts the slots that are still null.
  for (int k = 0; k < 2; ++k) {
    free(hosts[k]);
    free(transports[k]);
  }
  return list;
}

void log_free_params(TKVList* list) {
  if (list) kvlist_free(list);
}

}  // extern "C"
