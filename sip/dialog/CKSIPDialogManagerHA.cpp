// The dialog manager's dialog-info notifications and high-availability replication in
// their dormant form: nothing in this system enables either, so sync records are not
// sent (-1), no sync dialog matches, no record is applied and no notification is
// built. The role switch and the unregistration of a replicated dialog, which the
// stuck-dialog sweep uses, work as they will with the feature on.
#include "CKSIPDialogManager.h"
#include "CKSIPDialogCS.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/util/ksip_trace.h"

int CKSIPDialogManager::OnInviteDialogEvent(int event, CKSIPDialog*, TKSIPTransactionDescriptor* descriptor) {
  // Only the sync dialog reports here, and there is none while HA is off.
  if (!m_haEnabled || m_syncDialog.IsEmpty()) return 0;
  ksip_trace3("ksip:DLGMNGR:HA:DLG << EVENT(%d) << TRN[%d]\n", event,
              descriptor ? static_cast<int>(descriptor->id) : 0);
  return 0;
}

int CKSIPDialogManager::HAInit() { return -1; }

CKSIPDialog* CKSIPDialogManager::HAMatchInvite(CKSIPTransaction*, CKSIPWMessage*) { return nullptr; }

int CKSIPDialogManager::HAHandleRequest(CKSIPDialog*, TKSIPTransactionDescriptor*) { return -1; }

int CKSIPDialogManager::SyncHandleData(const char*) { return -1; }

int CKSIPDialogManager::HARegister(CKSIPDialogHAScanner&) { return -1; }

int CKSIPDialogManager::HAApplyFull(CKSIPDialogHAScanner&, const char*) { return -1; }

int CKSIPDialogManager::HALink(CKSIPDialogHAScanner&) { return -1; }

int CKSIPDialogManager::HAUnregisterRecord(CKSIPDialogHAScanner&) { return -1; }

int CKSIPDialogManager::HAUnregister(uint32_t dialog_id) {
  IdTable::Node* n = m_byId.Find(dialog_id);
  if (!n || n->value.IsEmpty()) return -1;
  CKXPtrCOM<CKSIPDialog> dialog(n->value.Get());
  if (m_dialogFactory) m_dialogFactory->ReleaseDialog(dialog.Get());
  CKXPtrCOM<CKSIPDialog> by_id = TakeOut(m_byId, n);
  CKXPtrCOM<CKSIPDialog> by_call_id;
  for (CallIdTable::Node* c = m_byCallId.Find(dialog->GetCallId()); c; c = m_byCallId.FindNext(c)) {
    if (!c->value.IsEmpty() && c->value->GetDialogId() == dialog_id) {
      by_call_id = TakeOut(m_byCallId, c);
      break;
    }
  }
  if (dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE) UnlinkBridged(dialog.Get());
  dialog->SetDialogId(0);
  // The count the dialog keeps once the references held here are gone.
  int left = dialog->GetRefCount() - 1 - (by_id.IsEmpty() ? 0 : 1) - (by_call_id.IsEmpty() ? 0 : 1);
  ksip_trace3("ksip:DLGMNGR(%d): UNREGISTERED >> HA >> DLG[%d:R=%d]\n", static_cast<int>(m_byId.Size()),
              static_cast<int>(dialog_id), left);
  return 0;
}

int CKSIPDialogManager::HAApplyAppData(CKSIPDialogHAScanner&) { return -1; }

int CKSIPDialogManager::SyncReg(CKSIPDialog*) { return -1; }

int CKSIPDialogManager::SyncFull(CKSIPDialog*) { return -1; }

int CKSIPDialogManager::SyncLink(CKSIPDialog*) { return -1; }

int CKSIPDialogManager::SyncUnreg(CKSIPDialog*) { return -1; }

int CKSIPDialogManager::SyncAppData(CKSIPDialog*, const char*) { return -1; }

void CKSIPDialogManager::SwitchToBackup() { ksip_trace3("ksip:DLGMNGR:HA: PRIMARY >> BACKUP\n"); }

void CKSIPDialogManager::SwitchToPrimary() { ksip_trace3("ksip:DLGMNGR:HA: BACKUP >> PRIMARY \n"); }

void CKSIPDialogManager::ImportCIT(CKSIPDialog*) {}

int CKSIPDialogManager::EnableHAApp() { return -1; }

int CKSIPDialogManager::EnableHAActive(CKSIPWMessageFactory*, CKSIPTransactionManager*, const char*, const char*, int,
                                       const char*, int) {
  return -1;
}

int CKSIPDialogManager::EnableHAPassive(CKSIPWMessageFactory*, CKSIPTransactionManager*, const char*, const char*) {
  return -1;
}

void CKSIPDialogManager::SetHARole(bool primary) {
  unsigned char old_role = m_primary;
  m_primary = primary ? 1 : 0;
  if (m_haEnabled) {
    if (old_role && !m_primary) SwitchToBackup();
    if (!old_role && m_primary) SwitchToPrimary();
  }
  if (m_transactions) m_transactions->SetBackup(!primary);
}

CKSIPDialogCS* CKSIPDialogManager::DialogInfoAccepted(CKSIPWMessageFactory*, CKSIPTransactionManager*,
                                                      CKSIPTransaction*, CKSIPWMessage*, const char*, const char*) {
  return nullptr;
}

void CKSIPDialogManager::DialogInfoEvent(int, CKSIPDialog*, TKSIPTransactionDescriptor*) {}

void CKSIPDialogManager::DialogInfoNotify(CKSIPDialog*, int, const char*) {}
