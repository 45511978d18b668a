/*
 * Constant tables scanned row by row give the names, and short if chains convert between the
 * numberings. Nothing here keeps state, and the returned names are string literals the caller must
 * not free.
 */
#include "ksip_transport.h"

#include "message/CKSIPWVia.h"

struct TKSIPTransportName {
  int code;
  const char* name;
};

static const TKSIPTransportName kTransportTypes[] = {
    {KSIP_TRANSPORT_UDP, "UDP"},
    {KSIP_TRANSPORT_TCP, "TCP"},
    {KSIP_TRANSPORT_TLS, "TLS"},
};

static const TKSIPTransportName kCl2Kinds[] = {
    {0, "TCP"},
    {1, "UDP"},
    {2, "TLS"},
};

template <int N>
static const char* name_of(const TKSIPTransportName (&table)[N], int code) {
  for (const TKSIPTransportName& row : table)
    if (row.code == code) return row.name;
  return "UNKNOWN";
}

extern "C" {

const char* ksip_transport_type_name(int type) { return name_of(kTransportTypes, type); }

const char* ksip_cl2_protocol_name(int kind) { return name_of(kCl2Kinds, kind); }

// An unknown type silently becomes TCP: 7 gives 0, which converts back to 2, though its name is
// "UNKNOWN".
int ksip_transport_to_cl2_protocol(int type) {
  if (type == KSIP_TRANSPORT_UDP) return 1;
  if (type == KSIP_TRANSPORT_TLS) return 2;
  return 0;
}

int ksip_cl2_protocol_to_transport(int kind) {
  if (kind == 1) return KSIP_TRANSPORT_UDP;
  if (kind == 2) return KSIP_TRANSPORT_TLS;
  return KSIP_TRANSPORT_TCP;
}

}  // extern "C"
