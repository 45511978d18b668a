/*
 * Checks how the connection parameters of a primary and a backup server are read from an option
 * list, and which values make two such lists count as different. params builds a list from two
 * halves and can alter exactly one of the twelve compared values, so the second test can go
 * through them one at a time. The texts that were read are checked while their source list is
 * still alive.
 */
#include "log_server_params.h"

#include <gtest/gtest.h>

#include <string>

#include "log_msgsrv_params.h"

namespace {

TKVList* half(const char* host, int port, int dbid, const char* name, const char* transport, int attempts,
              int timeout) {
  TKVList* l = kvlist_new();
  kvlist_add_string(l, "host", host);
  kvlist_add_int(l, "port", port);
  kvlist_add_int(l, "dbid", dbid);
  kvlist_add_string(l, "name", name);
  kvlist_add_string(l, "transportParams", transport);
  kvlist_add_int(l, "reconnectAttempts", attempts);
  kvlist_add_int(l, "reconnectTimeout", timeout);
  return l;
}

// Both halves from twelve numbers and texts; a field index and a change alter one.
TKVList* params(int changed = -1, bool backup = true) {
  const char* texts[] = {"primary.example", "tls=0", "backup.example", "tls=1"};
  int numbers[] = {6000, 11, 2, 30, 6001, 12, 3, 40};
  // Copies, so that a change can append to one text and leave the rest alone.
  std::string t[4] = {texts[0], texts[1], texts[2], texts[3]};
  // Fields in the compared order: host, port, dbid, transportParams, attempts, timeout.
  const int text_of_field[12] = {0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1};
  // Each field has an index in one of the two tables and -1 in the other. Field 7, the backup
  // port, has -1 above and 4 here, so params(7) turns 6001 into 6002.
  const int number_of_field[12] = {-1, 0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7};
  if (changed >= 0) {
    if (text_of_field[changed] >= 0) t[text_of_field[changed]] += "x";
    else numbers[number_of_field[changed]] += 1;
  }
  TKVList* list = kvlist_new();
  TKVList* p = half(t[0].c_str(), numbers[0], numbers[1], "primary", t[1].c_str(), numbers[2], numbers[3]);
  kvlist_add_list(list, "primary", p);
  kvlist_free(p);
  if (backup) {
    TKVList* b = half(t[2].c_str(), numbers[4], numbers[5], "backup", t[3].c_str(), numbers[6], numbers[7]);
    kvlist_add_list(list, "backup", b);
    kvlist_free(b);
  }
  return list;
}

TEST(LogServerParams, ReadFillsBothHalvesOrLeavesTheMissingOneEmpty) {
  TKVList* both = params();
  TLogServerParams r;
  log_read_server_params(&r, both);
  EXPECT_STREQ(r.primary.host, "primary.example");
  EXPECT_EQ(r.primary.port, 6000);
  EXPECT_EQ(r.primary.dbid, 11);
  EXPECT_STREQ(r.primary.name, "primary");
  EXPECT_STREQ(r.primary.transport_params, "tls=0");
  EXPECT_EQ(r.primary.reconnect_attempts, 2);
  EXPECT_EQ(r.primary.reconnect_timeout, 30);
  EXPECT_STREQ(r.backup.host, "backup.example");
  EXPECT_EQ(r.backup.port, 6001);
  EXPECT_EQ(r.backup.dbid, 12);
  EXPECT_STREQ(r.backup.transport_params, "tls=1");
  EXPECT_EQ(r.backup.reconnect_timeout, 40);
  kvlist_free(both);

  TKVList* primary_only = params(-1, false);
  // Reads into the same structure again, so the backup values of the first read must be wiped: the
  // port has to be 0 and not 6001.
  log_read_server_params(&r, primary_only);
  EXPECT_STREQ(r.primary.host, "primary.example");
  EXPECT_EQ(r.backup.host, nullptr);
  EXPECT_EQ(r.backup.port, 0);
  EXPECT_EQ(r.backup.dbid, 0);
  EXPECT_EQ(r.backup.transport_params, nullptr);
  kvlist_free(primary_only);

  // The short builder writes no reconnect values: they read as 0.
  TKVList* built = log_msgsrv_params("h", 5, 1, nullptr, nullptr, 0, 0, nullptr);
  log_read_server_params(&r, built);
  EXPECT_STREQ(r.primary.host, "h");
  EXPECT_EQ(r.primary.reconnect_attempts, 0);
  EXPECT_EQ(r.primary.name, nullptr);
  // A list from log_msgsrv_params is released with log_free_params, not with kvlist_free.
  log_free_params(built);
  // A null list is accepted and clears the host left by the read before.
  log_read_server_params(&r, nullptr);
  EXPECT_EQ(r.primary.host, nullptr);
}

TEST(LogServerParams, DifferOnEachComparedValueAndNotOnNames) {
  TKVList* a = params();
  // Two missing lists count as equal; one missing list differs from a present one whichever side
  // it is on.
  EXPECT_EQ(log_server_params_differ(nullptr, nullptr), 0);
  EXPECT_EQ(log_server_params_differ(a, nullptr), 1);
  EXPECT_EQ(log_server_params_differ(nullptr, a), 1);
  EXPECT_EQ(log_server_params_differ(a, a), 0);
  const char* fields[12] = {"primary host", "primary port", "primary dbid", "primary transportParams",
                            "primary reconnectAttempts", "primary reconnectTimeout", "backup host",
                            "backup port", "backup dbid", "backup transportParams",
                            "backup reconnectAttempts", "backup reconnectTimeout"};
  for (int f = 0; f < 12; ++f) {
    // The index follows the field order inside params, and the names in fields must keep to the
    // same order or a failure names the wrong value.
    TKVList* b = params(f);
    EXPECT_EQ(log_server_params_differ(a, b), 1) << fields[f];
    kvlist_free(b);
  }
  TKVList* renamed = params();
  TKVList* p = kvlist_get_list(renamed, "primary", nullptr);
  // Adding appends and does not replace, so the old name has to go first. p belongs to renamed and
  // is not freed by itself.
  kvlist_delete(p, "name");
  kvlist_add_string(p, "name", "another name");
  EXPECT_EQ(log_server_params_differ(a, renamed), 0);
  kvlist_free(renamed);
  TKVList* no_backup = params(-1, false);
  EXPECT_EQ(log_server_params_differ(a, no_backup), 1);
  kvlist_free(no_backup);
  kvlist_free(a);
}

}  // namespace
