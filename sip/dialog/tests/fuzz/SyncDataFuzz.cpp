// Fuzz target: high-availability sync records as a backup receives them, applied to a
// manager whose stack makes INVITE dialogs from registration records, then the switch
// to primary that imports what the records left. Nothing may crash or leak, and the
// sync dialog's id is never taken by a record.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "CKSIPDialogHAScanner.h"
#include "CKSIPDialogInvite.h"
#include "CKSIPDialogManager.h"
#include "common2/src/base/tests/fuzz/fuzz_check.h"
#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"

namespace {

class Factory : public CKSIPDialogFactory {
 public:
  explicit Factory(CKSIPWMessageFactory* messages) : m_messages(messages) {}
  CKSIPDialog* CreateDialog(CKSIPDialogHAScanner&) override {
    return new CKSIPDialogInvite(m_messages, nullptr, manager);
  }
  void ReleaseDialog(CKSIPDialog*) override {}
  CKSIPWMessageFactory* m_messages;
  CKSIPDialogManager* manager = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CKSIPBufferManager buffers;
  static CKSIPWMessageFactory messages(&buffers);
  Factory factory(&messages);
  CKSIPDialogManager manager(&factory, nullptr);
  factory.manager = &manager;
  manager.EnableHAApp();
  // Records may come one after another, separated by an empty line.
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find("\r\n\r\n", start);
    std::string record = input.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
    manager.HandleSyncData(record.c_str());
    if (end == std::string::npos) break;
    start = end + 4;
  }
  FUZZ_CHECK(!manager.DialogsById().Find(KSIP_DLG_SYNC_DIALOG_ID), "a record took the sync dialog's id");
  manager.SetHARole(true);
  manager.UnregisterAllDialogs();
  return 0;
}
