// Interaction attributes: the name/value block that records of interaction events
// carry, built from the event's attribute message.
#pragma once
#include "log_attr_packer.h"
#include "common2/src/base/msg.h"

extern "C" {

// Resets the packer and packs the known attributes of the message in its order
// (IID, PIID, OIID, FIID as 16 hex digits; DNIS, ANI, TDN, ODN as texts), ("IID", "0")
// when it has no IID, then ("OPER", "<type>\n"). The block stays the packer's.
// 0, 29 without a packer or message, or the packer's error.
int log_interaction_attributes(TLogAttrPacker* packer, msg_t* message, const void** block,
                               int* length);

}  // extern "C"
