// A small front end for trying the endpoint by hand and from scripts: starts the core from
// a configuration file, opens the configured connections and reads verbs from stdin:
//   dial <connection> <number> | answer <call> | hangup <call> | hold <call>
//   retrieve <call> | dtmf <call> <digits> | quit
// Each verb prints "<verb> <result>".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/KsConnection.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/KsXML.h"
#include "signalling/KSeptAccount.h"

namespace {

// Until the SIP accounts exist: accounts that only hold their place in the table.
KSeptAccount* plain_account(int id, int app_id, const ks_account_settings*) { return new KSeptAccount(id, app_id); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <configuration file>\n", argv[0]);
    return 2;
  }
  KsEpConfig* config = new KsEpConfig(argv[1], "Harness", nullptr);
  if (config->Load(nullptr) != KS_CONFIG_OK) {
    fprintf(stderr, "harness: cannot load %s\n", argv[1]);
    delete config;
    return 2;
  }
  KSeptAccount::SetFactory(&plain_account);
  KsLogger* logger = new KsLogger(config);
  KsEndpointCore core;
  const int init = core.Initialize(logger, config);
  const int start = core.Start();
  printf("start %d %d\n", init, start);
  fflush(stdout);
  std::vector<KsConnection*> connections;
  KsXML* proxy = nullptr;
  for (KsXML* set = config->GetConnectivitySet(nullptr, &proxy); set; set = config->GetConnectivitySet(set, &proxy)) {
    KsConnection* c = core.CreateConnection();
    printf("open %d %d\n", c->Id(), c->open(set, proxy));
    connections.push_back(c);
  }
  fflush(stdout);
  char line[1024];
  while (fgets(line, sizeof(line), stdin)) {
    char verb[32] = "", a[512] = "", b[512] = "";
    if (sscanf(line, "%31s %511s %511s", verb, a, b) < 1) continue;
    const int n = atoi(a);
    KsConnection* first = connections.empty() ? nullptr : connections.front();
    int r = -1;
    if (strcmp(verb, "quit") == 0) break;
    if (strcmp(verb, "dial") == 0) {
      KsConnection* c = n >= 0 && n < static_cast<int>(connections.size()) ? connections[n] : nullptr;
      long dialog = 0;
      ks_dial_options options{1, nullptr};
      r = c ? c->dial(b, &options, &dialog) : KS_INVALID_ARG;
      printf("dial %d %ld\n", r, dialog);
    } else if (strcmp(verb, "answer") == 0) {
      printf("answer %d\n", first ? first->answer(n, nullptr) : KS_DISABLED);
    } else if (strcmp(verb, "hangup") == 0) {
      printf("hangup %d\n", first ? first->hangup(n) : KS_DISABLED);
    } else if (strcmp(verb, "hold") == 0) {
      printf("hold %d\n", ks_hold(n));
    } else if (strcmp(verb, "retrieve") == 0) {
      printf("retrieve %d\n", first ? first->retrieve(n) : KS_DISABLED);
    } else if (strcmp(verb, "dtmf") == 0) {
      printf("dtmf %d\n", ks_send_dtmf(n, b));
    } else {
      printf("%s unknown\n", verb);
    }
    fflush(stdout);
  }
  core.Shutdown();
  for (KsConnection* c : connections) delete c;
  printf("stopped\n");
  return 0;
}
