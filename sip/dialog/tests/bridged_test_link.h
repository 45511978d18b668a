// What the creator of a bridged pair does with an incoming call, for the tests and the
// benchmark (nothing in the system makes such legs): the near leg has accepted the
// INVITE; the far leg starts its own INVITE to the target with the copied headers and
// the body, and the legs and their two INVITE transactions are linked both ways.
#pragma once
#include "CKSIPAsDialogInvite.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/transaction/CKSIPTransaction.h"

namespace dialog_test {

// 0, or the far leg's Initiate failure; info gets the far leg's INVITE.
inline int link_bridged_call(CKSIPAsDialogInvite* near_leg, CKSIPAsDialogInvite* far_leg, CKSIPTransaction* t,
                             CKSIPWMessage* r, CKSIPWMessageFactory& messages, const CKSIPWURI& target,
                             const char* via, int port, TKSIPTransactionDescriptor& info) {
  near_leg->SetLinkedDialog(far_leg);
  far_leg->SetLinkedDialog(near_leg);
  CKHdrSet headers(messages.BufferManager());
  far_leg->CopyHeaders(headers, r);
  CKSString type = r->m_contentType.IsSet() ? ksip_dialog_text(ksip_dialog_trim(r->m_contentType.Value())) : "";
  TKSpan body = r->Body();
  int rc = far_leg->Initiate(&target, &r->m_fromValue, &r->m_toValue, via, type.IsEmpty() ? nullptr : type.GetString(),
                             body.ptr, body.len, &headers, 1, "127.0.0.1", port, &info);
  if (rc != 0 || info.id == 0) return rc != 0 ? rc : -1;
  near_leg->SetTransactionLink(static_cast<uint32_t>(t->GetId()), info.id);
  far_leg->SetTransactionLink(info.id, static_cast<uint32_t>(t->GetId()));
  return 0;
}

}  // namespace dialog_test
