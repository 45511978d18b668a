#include "sipconn_glue.h"

#include <string.h>

#include <atomic>

#include "core/KSeptBase.h"
#include "core/KsLogger.h"
#include "core/ks_local_address.h"
#include "core/ks_names.h"
#include "core/ks_time.h"
#include "platform/ice/plat_ice.h"

sipconn_local_addresses sipconn_local[2];
int sipconn_sip_address_mode = 2;
int sipconn_rtp_address_mode = 2;

namespace {

std::atomic<bool> g_pj_timing{false};
// The last poll's step durations, read by the main loop's late-tick line (same thread).
int g_pj_ioqueue_ms = 0;
int g_pj_timer_ms = 0;
int g_pj_queue_ms = 0;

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

extern "C" int PjNATH_init(void) {
  plat_ice_init_result result;
  const pj_status_t status = plat_ice_init(&result);
  if (result.reinit) {
    // A restarted main loop: the new thread took the context over.
    ks_log(KS_LOG_INFO, "PjNATH:re-init\n");
    return status;
  }
  ks_log(KS_LOG_INFO, "PjNATH:init%s\n", result.line.c_str());
  return status;
}

extern "C" int PjNATH_poll(int) {
  // ConnLib has already waited out the tick: the ICE context is only drained, never waited on.
  plat_ice_timings t;
  plat_ice_poll(g_pj_timing ? &t : nullptr);
  g_pj_ioqueue_ms = t.ioqueue_ms;
  g_pj_timer_ms = t.timer_ms;
  g_pj_queue_ms = t.flush_ms;
  return 0;
}

extern "C" void PjNATH_set_log_level(int level) { plat_ice_set_log_writer(ks_pjnath_log, level); }

extern "C" void PjNATH_timings(int* ioqueue, int* timers, int* queues) {
  if (ioqueue) *ioqueue = g_pj_ioqueue_ms;
  if (timers) *timers = g_pj_timer_ms;
  if (queues) *queues = g_pj_queue_ms;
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

