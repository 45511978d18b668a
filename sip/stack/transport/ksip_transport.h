// The two transport numberings that meet in the stack: the SIP transport type (1 UDP,
// 2 TCP, 3 TLS) and the protocol kind of the CL2 connection layer (0 TCP, 1 UDP,
// 2 TLS), their names and the conversions between them.
#pragma once

extern "C" {

// "UDP", "TCP", "TLS", or "UNKNOWN" for any other type.
const char* ksip_transport_type_name(int type);
// "TCP", "UDP", "TLS", or "UNKNOWN" for any other kind.
const char* ksip_cl2_protocol_name(int kind);
// UDP gives 1, TLS 2, every other type 0 (TCP).
int ksip_transport_to_cl2_protocol(int type);
// 1 (UDP) gives 1, 2 (TLS) gives 3, every other kind 2 (TCP).
int ksip_cl2_protocol_to_transport(int kind);

}  // extern "C"
