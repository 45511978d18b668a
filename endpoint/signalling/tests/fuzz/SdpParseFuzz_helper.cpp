// Arbitrary bodies through the session-description parser with each SRTP mode, then
// through the answer builder and the printer.
#include <stddef.h>
#include <stdint.h>

#include "common2/src/base/cmn_log.h"
#include "signalling/SmSDP.h"
#include "signalling/sipconn_glue.h"

// What the rest of the endpoint provides in the program.
sipconn_local_addresses sipconn_local[2];
int sipconn_sip_address_mode = 0;
void ks_sdp_identity(const char** product, const char** version) {
  *product = "KSept";
  *version = "0.0";
}
extern "C" const char* ks_core_version(void) { return "0.0"; }

static int quiet(void*, int, const char*, va_list) { return 0; }
// Host names in c= lines are never looked up while fuzzing.
static int no_lookup(const char*, int, int, SmIPaddr*, int, CKSString*) { return -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    cmn_set_log_callback(nullptr, quiet);
    ks_set_getaddrinfo(no_lookup);
    return true;
  }();
  (void)started;
  if (size > 65535) return 0;
  static XKVList* codecs = [] {
    XKVList* list = xkvlist_new();
    xkvlist_add_empty(list, "PCMU");
    xkvlist_add_empty(list, "PCMA");
    xkvlist_add_int(list, "opus", 111);
    xkvlist_add_int(list, "VP8", 96);
    xkvlist_add_int(list, "red/90000", 116);
    xkvlist_add_int(list, "ulpfec", 117);
    return list;
  }();
  static const int kModes[] = {0x0, 0x5, 0xA, 0xB, 0xE, 0xF, 0x1F};
  for (int mode : kModes) {
    SmSDP* remote = SmSDP::Parse(reinterpret_cast<const char*>(data), static_cast<int>(size), mode);
    remote->m_is_offer = 1;
    SmSDP* answer = SmSDP::AnswerSDP(remote, nullptr, 0xFFFFFFFFu, 0, codecs, "", mode | 0x800);
    answer->Print();
    SmSDP* reoffer = SmSDP::OfferSDP(0x000DF0F8u, 0, codecs, remote, 4000, 4002, mode | 0x800);
    reoffer->Print();
    remote->m_raw.Empty();
    remote->Print();
    delete reoffer;
    delete answer;
    delete remote;
  }
  return 0;
}
