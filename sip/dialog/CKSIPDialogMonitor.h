// Observers of dialog events. A dialog tells every monitor in its monitor table each
// event it reports to its own user (CKSIPDialog::NotifyMonitors); a monitor may remove
// itself from inside the call. Stack thread only.
#pragma once

#include "TKSIPTransactionDescriptor.h"

class CKSIPDialog;

class CKSIPDialogMonitor {
 public:
  virtual int OnDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) = 0;

 protected:
  virtual ~CKSIPDialogMonitor() {}
};

// A monitor of INVITE dialogs: the general entry forwards to the INVITE one.
class CKSIPDialogInviteMonitor : public CKSIPDialogMonitor {
 public:
  int OnDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) override {
    return OnInviteDialogEvent(event, dialog, descriptor);
  }
  virtual int OnInviteDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) = 0;
};
