/*
 * Extends a dialog's Via prefix by reading the current text, adding a parameter and setting the
 * result.
 */
#include "VodoDN.h"

#include "sip/dialog/CKSIPDialog.h"

CKSString sm_dialog_via_text(CKSIPDialog* dialog) { return dialog ? dialog->GetViaPrefix() : CKSString(); }

void VodoDN::AddViaRport(CKSIPDialog* dialog) {
  if (!dialog || !GetTextOption("sip-via-rport")) return;
  dialog->SetViaPrefix(sm_dialog_via_text(dialog) + ";rport");
}
