// A subscription: the SUBSCRIBE/REGISTER dialog whose initiating method is SUBSCRIBE.
// As subscriber it sends the SUBSCRIBE with Contact and Expires, refreshes it at half
// the granted expiry and ends it with Expires 0; as notifier it accepts a SUBSCRIBE and
// sends NOTIFYs. It tells its user the course of the subscription as ten dialog events.
// Only SUBSCRIBE and NOTIFY are sent in the dialog. The endpoint's subscription derives
// from it. Stack thread only.
#pragma once

#include "CKSIPDialogCS.h"

// Subscription events, raised after the transition that the action names.
enum {
  KSIP_SUB_EVENT_SENT = 0,          // initiating SUBSCRIBE sent
  KSIP_SUB_EVENT_ACCEPTED = 1,      // 2xx to it
  KSIP_SUB_EVENT_REJECTED = 2,      // final rejection of it
  KSIP_SUB_EVENT_TIMEOUT = 3,       // it timed out
  KSIP_SUB_EVENT_REFRESH_SENT = 4,  // refreshing SUBSCRIBE sent
  KSIP_SUB_EVENT_RECEIVED = 5,      // an initiating SUBSCRIBE received
  KSIP_SUB_EVENT_EXPIRED = 6,       // the subscription expired
  KSIP_SUB_EVENT_REFRESH = 7,       // a refreshing SUBSCRIBE received
  KSIP_SUB_EVENT_REQUEST = 8,       // another in-dialog request (a NOTIFY) received
  KSIP_SUB_EVENT_TERMINATED = 9,    // ended by a terminating request
};

// The own expiry of a new subscription, in seconds.
#define KSIP_SUB_DEFAULT_EXPIRY 600

class CKSIPDialogSubscribe : public CKSIPDialogCS {
 public:
  CKSIPDialogSubscribe(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                       CKSIPDialogManager* manager);
  ~CKSIPDialogSubscribe() override;

  // A body goes with the SUBSCRIBE only when its length is not 0.
  int Initiate(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
               const char* via_prefix, const char* content_type, const char* body, int length, const CKHdrSet* extra,
               int transport_type, const char* transport_host, int transport_port,
               TKSIPTransactionDescriptor* info) override;
  // Only while idle and with a Contact, which becomes the dialog's; -1 otherwise.
  virtual int InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                         const CKSIPWEndPoint* contact, const char* via_prefix, const CKHdrSet* extra,
                         int transport_type, const char* transport_host, int transport_port);
  virtual int InitiateTo(const CKSIPWURI* target, const CKSIPWEndPoint* local, const CKSIPWEndPoint* remote,
                         const CKSIPWEndPoint* contact, const char* via_prefix, const CKHdrSet* extra,
                         int transport_type, const char* transport_host, int transport_port,
                         const char* content_type, const char* body, int length);
  // SUBSCRIBE with Expires 0 (while established).
  virtual int Terminate();
  // SUBSCRIBE and NOTIFY only; -1 for any other method.
  int SendRequest(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                  TKSIPTransactionDescriptor* info) override;
  // A NOTIFY, with an Event header when a package is given.
  virtual int SendNotify(const char* event_package, const char* content_type, const char* body, int length,
                         TKSIPTransactionDescriptor* info);
  // Every request of the dialog's Call-ID belongs to it: a NOTIFY may come before the
  // answer that tells the notifier's tag.
  bool Match(CKSIPWMessage* request) override;
  int OnIncomingInitial(TKSIPTransactionDescriptor& descriptor) override;
  int OnIncomingRefresh(TKSIPTransactionDescriptor& descriptor) override;
  void OnTransitionDone(int old_state, int event, int new_state, int action,
                        TKSIPTransactionDescriptor& descriptor) override;
  void OnDialogEvent(int event, TKSIPTransactionDescriptor* descriptor) override;
  virtual void OnSubscribeEvent(int event, TKSIPTransactionDescriptor* descriptor) {}

  // The subscription event of a state-machine action; -1 for none.
  static int EventOfAction(int action);

  // As a dialog-info notifier: the watched resource, the Contact of the answers and
  // NOTIFYs, and the expiry granted when the subscriber asks for none.
  const CKSString& GetWatchedResource() const { return m_watchedResource; }
  void SetWatchedResource(const CKSString& name) { m_watchedResource = name; }
  const CKSString& GetLocalContact() const { return m_localContactText; }
  void SetLocalContact(const CKSString& contact) { m_localContactText = contact; }
  uint32_t GetDefaultExpiry() const { return m_defaultExpiry; }
  void SetDefaultExpiry(uint32_t seconds) {
    m_defaultExpiry = seconds;
    m_ownExpiry = seconds;
  }

 protected:
  CKSString m_spare;
  CKSString m_watchedResource;
  uint32_t m_defaultExpiry = KSIP_SUB_DEFAULT_EXPIRY;
};
