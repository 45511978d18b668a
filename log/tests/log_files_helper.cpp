// Writes one log file for the tests that run it under another clock (faketime):
// log_files_helper <base path>. Exit code 0 when the server started.
#include <stdio.h>

#include "TLogServer.h"
#include "common2/src/base/kvlist.h"
#include "log_handle_table.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  TKVList* options = kvlist_new();
  TKVList* section = kvlist_new();
  kvlist_add_string(section, "verbose", "all");
  kvlist_add_string(section, "all", argv[1]);
  kvlist_add_string(section, "time-format", "iso8601");
  kvlist_add_list(options, "log", section);
  kvlist_free(section);
  TLogApplication app{1, "phone", 0, nullptr, options, nullptr};
  TLogServer* server = new TLogServer();
  const int r = server->logInitServer(&app, nullptr, nullptr, nullptr, nullptr);
  kvlist_free(options);
  if (r != 0) return 1;
  server->WriteMessage(9900, "a line under another clock");
  log_close_handle(server->m_handle);
  return 0;
}
