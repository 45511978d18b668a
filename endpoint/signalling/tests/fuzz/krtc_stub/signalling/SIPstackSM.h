// The gateway-event fuzz program's stand-in for the SIP stack: only the TLS option list
// the gateway connection asks for.
#pragma once
struct XKVList;
XKVList* sm_tls_transport_list();
