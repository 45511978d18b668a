// Arbitrary bodies through the session-description parser with each SRTP mode, then
// through the answer builder and the printer.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
// Numeric addresses in c= lines resolve, as the address cache resolves them without a
// query, so that descriptions with a connection reach the media model; host names are
// never looked up while fuzzing.
static int numeric_lookup(const char* host, int family, int port, SmIPaddr* out, int, CKSString*) {
  uint8_t bytes[16];
  if (family != AF_INET6 && inet_pton(AF_INET, host, bytes) == 1) {
    out->SetIPv4(bytes, port);
    return 1;
  }
  if (family != AF_INET && inet_pton(AF_INET6, host, bytes) == 1) {
    out->SetIPv6(bytes, port, 0);
    return 1;
  }
  return -1;
}

// What the model prints from a received description is lines of text (no NUL, every CR
// and LF a line end) that read back into a description printing the same text.
static void CheckPrinted(SmSDP* sdp, int mode) {
  const CKSString printed = sdp->Print();
  const char* text = printed.GetString();
  const int n = printed.GetLength();
  for (int i = 0; i < n; i++) {
    if (text[i] == '\0') abort();
    if (text[i] == '\r' && (i + 1 == n || text[i + 1] != '\n')) abort();
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) abort();
  }
  if (sdp->m_status != 1) return;
  SmSDP* back = SmSDP::Parse(text, n, mode);
  back->m_is_offer = sdp->m_is_offer;
  back->m_raw.Empty();
  const CKSString again = back->Print();
  if (back->m_status != 1 || again.GetLength() != n || memcmp(again.GetString(), text, static_cast<size_t>(n)) != 0)
    abort();
  delete back;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    cmn_set_log_callback(nullptr, quiet);
    ks_set_getaddrinfo(numeric_lookup);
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
    CheckPrinted(remote, mode);
    delete reoffer;
    delete answer;
    delete remote;
  }
  return 0;
}
