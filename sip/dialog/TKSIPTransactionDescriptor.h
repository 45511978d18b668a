// The record by which a dialog knows one of its transactions, also the request
// information that SendRequest and Cancel take in and hand back. Plain data, copied by
// value; stack thread only.
#pragma once
#include <stdint.h>

class CKSIPTransaction;

// Descriptor flags.
#define KSIP_TD_KEEP 0x1u            // keep registered after the current event
#define KSIP_TD_WITH_ID 0x10u        // send with the given transaction id
#define KSIP_TD_NO_EVENTS 0x40u      // suppress dialog events for this transaction
#define KSIP_TD_BRIDGED 0x200u       // belongs to the dialog named by the owner field
#define KSIP_TD_NO_REGISTER 0x400u   // do not register the new transaction

// Descriptor sides.
#define KSIP_TD_CLIENT 0
#define KSIP_TD_SERVER 1

struct TKSIPTransactionDescriptor {
  uint32_t id = 0;  // 0: no transaction
  uint32_t cseq = 0;
  uint16_t side = KSIP_TD_CLIENT;
  uint32_t method = 0;
  CKSIPTransaction* transaction = nullptr;
  uint32_t user1 = 0;  // user words belong to the dialog kinds
  uint32_t user2 = 0;
  uint32_t flags = 0;
  uint32_t user3 = 0;
  uint32_t user4 = 0;
  uint32_t owner = 0;  // dialog id of the owner of a bridged transaction
  uint32_t user5 = 0;
  uint32_t user6 = 0;

  void Clear() { *this = TKSIPTransactionDescriptor(); }
  bool IsServer() const { return side == KSIP_TD_SERVER; }
};
