// Arbitrary long-poll bodies through the gateway client's message reader, once without
// a call and once with a call of a scripted stand-in leg: whatever arrives, the client
// never crashes, never keeps a leg it dropped, and holds at most one call.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common2/src/base/xkvlist.h"
// The stand-in leg (its header shadows the endpoint's in the client's files too).
#include "krtc_stub/signalling/KSeptSIPconn.h"
#include "signalling/KrtcClient.h"
#include "signalling/VodoDN.h"
#include "signalling/sipconn_glue.h"
#include "sip/dialog/CKSIPDialog.h"

int KSeptSIPconn::s_deleted = 0;

// What the rest of the endpoint provides in the program.
sipconn_local_addresses sipconn_local[2];
int sipconn_sip_address_mode = 0;
void ks_sdp_identity(const char** product, const char** version) {
  *product = "KSept";
  *version = "0.0";
}
XKVList* sm_tls_transport_list() { return xkvlist_new(); }
void VodoDN::AddViaRport(CKSIPDialog*) {}
extern "C" const char* ks_core_version(void) { return "0.0"; }

namespace {

// The leg's answers, picked by the input's first byte.
const int kStatuses[] = {200, 0, 488, 180, 486, 603};

const char kOffer[] =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 4000 typ host\r\n"
    "a=candidate:2 1 udp 1694498815 192.0.2.1 4000 typ srflx raddr 127.0.0.1 rport 4000\r\n";

class FuzzAccount : public VodoAccount, public KrtcUser {
 public:
  void on_sign_in(int, const char*, bool) override {}
  void on_signed_out() override {}
  CKSString GetUser() override { return "1001"; }
  VodoPC* GetPeerConnection() override { return nullptr; }
  SIPstackSM* GetStack() override { return nullptr; }
  bool GetCredentials(CKSString&, CKSString&) override { return false; }
  int GetIntOption(const char*) override { return -1; }
  const char* GetTextOption(const char*) override { return nullptr; }
  XKVList* GetListOption(const char*) override { return nullptr; }
  const char* SecureContact() override { return nullptr; }
  KSeptSIPconn* NewCall(int, int, VodoCallParams* params) override {
    if (status < 0) return nullptr;
    params->status = status == 0 ? 180 : status;
    return NewLeg();
  }
  KSeptSIPconn* NewLeg() {
    ++made;
    SmSDP* offer = with_offer ? SmSDP::Parse(kOffer, static_cast<int>(strlen(kOffer)), 0) : nullptr;
    if (offer) offer->m_is_offer = 1;
    return new KSeptSIPconn(status, offer);
  }
  int status = 200;
  bool with_offer = false;
  int made = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzAccount account;
  const uint8_t script = data[0];
  account.status = (script & 0x80) ? -1 : kStatuses[(script & 0x0F) % (sizeof kStatuses / sizeof kStatuses[0])];
  account.with_offer = (script & 0x10) != 0;
  const bool pragma = (script & 0x20) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int pass = 0; pass < 2; ++pass) {
    const int deleted = KSeptSIPconn::s_deleted;
    // No gateway to reach: every post fails at once, and the reader's rules still run.
    auto* client = new KrtcClient("127.0.0.1:9", "", "", 0, &account);
    account.made = 0;
    if (pass == 1 && client->StartCall(account.NewLeg(), "peer") != 0) abort();
    client->OnEventText(text.c_str(), pragma ? "peer-f" : nullptr);
    KSeptSIPconn* left = client->ActiveCall();
    // Every leg made is either still the active call or deleted.
    if (account.made - (KSeptSIPconn::s_deleted - deleted) != (left ? 1 : 0)) abort();
    delete left;
    delete client;
  }
  return 0;
}
