#include "sipconn_glue.h"

#include <string.h>

#include <atomic>

#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "core/ks_local_address.h"
#include "core/ks_names.h"

sipconn_local_addresses sipconn_local[2];
int sipconn_sip_address_mode = 2;
int sipconn_rtp_address_mode = 2;

namespace {

std::atomic<bool> g_pj_timing{false};

// Resolves one setting for one family; a literal must be an address of this machine.
bool resolve(const char* setting, int family, bool address_wanted, SmIPaddr* address, CKSString* text, int* kind) {
  int k = KS_HOST_ADDRESS;
  if (!ks_local_host_name(setting, family, address_wanted, address, text, &k)) {
    if (kind) *kind = k;
    return false;
  }
  if (kind) *kind = k;
  if (address->IsUnset()) return false;
  if (k == KS_HOST_LITERAL && ks_is_local_IP(setting) != 1) return false;
  return true;
}

bool family_works(const char* sip, const char* rtp, int family) {
  sipconn_local_addresses& slot = sipconn_local[family == 6 ? 1 : 0];
  int kind = KS_HOST_ADDRESS;
  // The SIP side keeps a host name as it was given; the media side needs the address.
  const bool ok = resolve(sip, family, false, &slot.sip, &slot.sip_text, &kind);
  sipconn_sip_address_mode = kind;
  if (!ok) return false;
  int rtp_kind = KS_HOST_ADDRESS;
  const bool rtp_ok = resolve(rtp, family, true, &slot.rtp, &slot.rtp_text, &rtp_kind);
  sipconn_rtp_address_mode = rtp_kind == KS_HOST_LITERAL ? 0 : 2;
  return rtp_ok;
}

}  // namespace

int sipconn_select_ip_family(const char* sip_address, const char* rtp_address, int family) {
  const bool v4 = family != 6 && family_works(sip_address, rtp_address, 4);
  const int mode4 = sipconn_sip_address_mode;
  const bool v6 = family != 4 && family_works(sip_address, rtp_address, 6);
  if (family != 6) sipconn_sip_address_mode = mode4;
  if (family == 4) return v4 ? 4 : -1;
  if (family == 6) return v6 ? 6 : -1;
  if (v4 && v6) return family;
  return v4 ? 4 : v6 ? 6 : -1;
}

extern "C" int PjNATH_init(void) { return 0; }
extern "C" int PjNATH_poll(int) { return 0; }

extern "C" void PjNATH_timings(int* ioqueue, int* timers, int* queues) {
  if (ioqueue) *ioqueue = 0;
  if (timers) *timers = 0;
  if (queues) *queues = 0;
}

extern "C" void PjNATH_set_timing(int on) { g_pj_timing = on != 0; }

extern "C" void ks_pjnath_log(int level, const char* text, int length) {
  if (!text) return;
  if (length < 0) length = static_cast<int>(strlen(text));
  // The ICE library's own time stamp goes.
  if (length >= 14) {
    text += 13;
    length -= 13;
  }
  const int mapped = level == 2 ? 2 : (level == 3 || level == 4) ? 3 : level > 4 ? 4 : 1;
  CKSString line;
  KSeptBase* base = KSeptBase::Instance();
  const int ksept = base ? base->CategoryLevel() : 0;
  if ((level == 3 || level == 4) && ksept == 3 && length >= 30) {
    line = "(pjnat) ";
    line += CKSString(text + 16, length - 16);
  } else {
    line = CKSString(text, length);
  }
  line += "\n";
  if (KsLogger* logger = ks_installed_logger()) logger->Line(mapped, line);
}

