// The registration of one address of record: a SUBSCRIBE/REGISTER dialog whose
// initiating method is REGISTER. It sends the binding as its Contact, renews it at half
// the granted expiry, unregisters with Expires 0, and tells its user the course of the
// registration as six dialog events. It never accepts a REGISTER. The endpoint's
// registration derives from it. Stack thread only.
#pragma once

#include "CKSIPDialogCS.h"

// Registration events, raised after the transition that the action names.
enum {
  KSIP_REG_EVENT_SENT = 0,          // idle to request sent
  KSIP_REG_EVENT_REFRESH_SENT = 1,  // established to request sent
  KSIP_REG_EVENT_REGISTERED = 2,    // 2xx
  KSIP_REG_EVENT_FAILED = 3,        // 481 or another final response
  KSIP_REG_EVENT_TIMEOUT = 4,       // transaction timeout
  KSIP_REG_EVENT_UNREGISTERING = 5, // established to terminating
};

// The own expiry of a new registration, in seconds.
#define KSIP_REG_DEFAULT_EXPIRY 500

class CKSIPDialogRegister : public CKSIPDialogCS {
 public:
  CKSIPDialogRegister(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                      CKSIPDialogManager* manager);
  ~CKSIPDialogRegister() override;

  int Accept(CKSIPTransaction*, CKSIPWMessage*, const char*) override { return -1; }
  int AcceptRequest(CKSIPTransaction*, CKSIPWMessage*) override { return -1; }
  void OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) override;
  void OnTransitionDone(int old_state, int event, int new_state, int action,
                        TKSIPTransactionDescriptor& descriptor) override;

  virtual int StartRegistration(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                                const char* via_prefix, const char* ignored1, const char* ignored2, int ignored3,
                                const CKHdrSet* extra, int transport_type, const char* transport_host,
                                int transport_port);
  // Sends the REGISTER with Expires 0 (while registered). This is the registration's
  // own unregistration; the dialog leaves the dialog manager through DESTROY.
  int Unregister() override;
  virtual int Refresh();
  virtual int SendRegisterRequest(int method, const char* content_type, const char* body, int length,
                                  const CKHdrSet* extra);
  virtual int Unsupported(const void*, const void*, const void*, const void*, const void*) { return -1; }
  virtual int InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                         const CKSIPWEndPoint* contact, const char* via_prefix, const CKHdrSet* extra,
                         int transport_type, const char* transport_host, int transport_port);
  virtual int Close() { return Unregister(); }
  virtual void OnRegisterEvent(int event, TKSIPTransactionDescriptor* descriptor) {}

  void AddRegisterMonitor(CKSIPDialogMonitor* monitor) { AddMonitor(monitor); }
  void RemoveRegisterMonitor(CKSIPDialogMonitor* monitor) { RemoveMonitor(monitor); }
};
