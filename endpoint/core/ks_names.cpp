/*
 * Turns codes and states into fixed names through constant tables indexed by the code, and back
 * again for session states. The table lookups share one bounds check and return static text that
 * callers must not free. Beyond the tables, it decides whether a host is this machine, trying a
 * literal parse before the resolver, and writes UTF-16 as plain ASCII.
 */
#include "ks_names.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "SmIPaddr.h"
#include "ks_ip_helpers.h"

namespace {

// A name's position is its code, so a new result code needs its name at the same index; the tables
// below follow the same rule.
const char* const kResults[] = {"success",  "already-initialized", "invalid-arg", "call-not-connected",
                                "failure",  "device-busy",         "disabled"};

const char* const kSessionStates[] = {
    "unknown",        "alerting",       "connected",       "disconnected",
    "in-progress",    "held",           "media-offer",     "offer-waiting",
    "media-accepted", "media-rejected", "ringing",         "VQ-alarm-raised",
    "VQ-alarm-cleared",
};

const char* const kConnectionStates[] = {"none", "standalone", "disabled", "trying", "failed", "ready", "shutdown"};

const char* const kAccountOps[] = {"register", "unregister", "subscribe", "unsubscribe", "MWI-update"};

const char* const kDtmfMethods[] = {"audio-tone", "rfc2833", "INFO"};

const char* const kVideoStates[] = {"inactive", "active", "paused"};

template <size_t N>
const char* name_of(const char* const (&names)[N], int value, const char* other) {
  // N comes from the table itself: the result table has 7 names, so 6 gives "disabled" while 7 and
  // -1 give the fallback.
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : other;
}

// An IPv4 or IPv6 literal ("[v6]" too, no zone); false for anything else.
bool literal_address(const char* host, SmIPaddr* address) {
  char bare[INET6_ADDRSTRLEN + 1];
  const size_t length = strlen(host);
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    // bare holds 47 bytes, so up to 46 characters between the brackets fit with the terminator.
    if (length - 2 >= sizeof(bare)) return false;
    memcpy(bare, host + 1, length - 2);
    bare[length - 2] = '\0';
    host = bare;
  }
  uint8_t bytes[16];
  if (inet_pton(AF_INET, host, bytes) == 1) {
    address->SetIPv4(bytes, 0);
    return true;
  }
  if (inet_pton(AF_INET6, host, bytes) == 1) {
    address->SetIPv6(bytes, 0, 0);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

const char* ks_result_name(int code) { return name_of(kResults, code, "?"); }

const char* ks_bool_name(int value) { return value == 0 ? "false" : value == 1 ? "true" : "unknown"; }

const char* ks_session_state_name(int state) { return name_of(kSessionStates, state, "?"); }

int ks_session_state_from_name(const char* text) {
  if (!text) return 0;
  for (size_t i = 0; i < sizeof kSessionStates / sizeof kSessionStates[0]; ++i)
    if (strcmp(kSessionStates[i], text) == 0) return static_cast<int>(i);
  // Unmatched text and "unknown" both give 0, so a caller cannot tell them apart.
  return 0;
}

const char* ks_connection_state_name(int state) { return name_of(kConnectionStates, state, "?"); }

const char* ks_account_op_name(int operation) { return name_of(kAccountOps, operation, "?"); }

const char* ks_dtmf_method_name(int method) { return name_of(kDtmfMethods, method, "?"); }

const char* ks_video_state_name(int state) { return name_of(kVideoStates, state, "unknown"); }

int ks_is_local_IP(const char* host) {
  // A ".invalid" name resolves to the unset address, which is no address at all.
  if (!host || !*host || ks_is_invalid_name(host)) return -1;
  SmIPaddr address;
  // The HTTP API asks with the peer's address for every request: a literal needs no
  // resolver (whose lookup and trace text cost more than the rest of the check).
  if (!literal_address(host, &address) && !address.Resolve(KS_FAMILY_ANY, host, false)) return -1;
  return address.IsLocal(true) ? 1 : 0;
}

}  // extern "C"

CKSString ks_wide_to_text(const char16_t* text) {
  if (!text) return CKSString("NULL");
  std::string out;
  char code[16];
  for (const char16_t* p = text; *p; ++p) {
    if (*p < 128) {
      out += static_cast<char>(*p);
    } else {
      // Works on single UTF-16 units without padding: U+00E9 becomes \e9, and U+1F600, a surrogate
      // pair, becomes \d83d\de00.
      snprintf(code, sizeof(code), "\\%x", static_cast<unsigned>(*p));
      out += code;
    }
  }
  return CKSString(out.c_str());
}
