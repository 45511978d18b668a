/*
 * Makes deep copies of a security configuration, looks up its named pairs and releases it. Copying
 * starts by clearing the target, so the target must already hold null or owned heap pointers; an
 * uninitialised record would have garbage freed.
 */
#include "sc_config.h"

#include <stdlib.h>
#include <string.h>

#include "api/ConnStatus.h"
#include "common2/src/base/tmalloc.h"

namespace {
char* dup_or_null(const char* text) { return text ? tstrdup(text) : nullptr; }
}  // namespace

extern "C" {

void sc_config_clear(CONN_SC_CONFIG* config) {
  if (!config) return;
  // Addresses of the fields, not their values, so the loop can null each pointer after freeing it
  // and a second clear is harmless.
  char** texts[] = {&config->certificate, &config->certificate_key, &config->trusted_ca, &config->crl};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
  for (SC_CONFIG_PAIR& pair : config->pairs) {
    free(pair.name);
    free(pair.value);
    pair.name = pair.value = nullptr;
  }
  config->pair_count = 0;
}

int sc_config_copy(const CONN_SC_CONFIG* source, CONN_SC_CONFIG* target) {
  if (!source || !target) return CONN_ERR_ARG;
  sc_config_clear(target);
  target->certificate = dup_or_null(source->certificate);
  target->certificate_key = dup_or_null(source->certificate_key);
  target->trusted_ca = dup_or_null(source->trusted_ca);
  target->crl = dup_or_null(source->crl);
  target->flags = source->flags;
  target->protocol = source->protocol;
  int count = source->pair_count;
  // The count is clamped to the array: -3 copies no pairs, and anything above SC_MAX_PAIRS copies
  // exactly that many.
  if (count < 0) count = 0;
  if (count > SC_MAX_PAIRS) count = SC_MAX_PAIRS;
  for (int i = 0; i < count; ++i) {
    target->pairs[i].name = dup_or_null(source->pairs[i].name);
    target->pairs[i].value = dup_or_null(source->pairs[i].value);
  }
  target->pair_count = count;
  target->client_auth = source->client_auth;
  return 0;
}

const char* sc_config_pair(const CONN_SC_CONFIG* config, const char* name) {
  if (!config || !name) return nullptr;
  // A negative count simply skips the loop.
  int count = config->pair_count < SC_MAX_PAIRS ? config->pair_count : SC_MAX_PAIRS;
  for (int i = 0; i < count; ++i)
    if (config->pairs[i].name && strcmp(config->pairs[i].name, name) == 0) return config->pairs[i].value;
  return nullptr;
}

}  // extern "C"
