// The process-wide glue of the call legs that the core needs before the legs exist: the
// choice of the IP family with the SIP and RTP local addresses per family, the ICE
// library's start and per-tick poll (hooks that do nothing until ICE comes); the DNS
// whitelist reset is SmDNS.h, the SIP message history SmSIPhistory.h.
#pragma once
#include "common2/src/base/CKSString.h"
#include "core/SmIPaddr.h"
// The DNS whitelist that the core resets lives with SRV resolution.
#include "signalling/SmDNS.h"

// The local addresses of one family, as the SIP side and the media legs use them.
struct sipconn_local_addresses {
  SmIPaddr sip;
  CKSString sip_text;
  SmIPaddr rtp;
  CKSString rtp_text;
};
// Filled by sipconn_select_ip_family; index 0 IPv4, 1 IPv6. Written while the engine
// configures itself or by the main loop's address check, read anywhere after.
extern sipconn_local_addresses sipconn_local[2];
// How the SIP address setting names the address: 0 a literal, 1 a host name, 2 automatic.
extern int sipconn_sip_address_mode;
// The same for the RTP address setting: 0 a literal, 2 otherwise (learned addresses then
// move the media address too).
extern int sipconn_rtp_address_mode;

// The family that works for both settings: requested 4 or 6 gives it or -1; any other
// request gives the request when both families work, else the one that works, else -1.
int sipconn_select_ip_family(const char* sip_address, const char* rtp_address, int family);

extern "C" {

// The ICE library's start on the main loop's first tick, and the per-tick poll; 0.
int PjNATH_init(void);
int PjNATH_poll(int tick_ms);
// The durations of the last poll's three steps (I/O queue, timers, send queues), in ms.
void PjNATH_timings(int* ioqueue, int* timers, int* queues);
void PjNATH_set_timing(int on);
// Routes the ICE library's log lines through ks_pjnath_log, up to level (0..5).
void PjNATH_set_log_level(int level);
// The ICE library's log lines into the endpoint log (installed by the ICE glue).
void ks_pjnath_log(int level, const char* text, int length);

}  // extern "C"
