// One leg of a back-to-back pair of INVITE dialogs: each leg is linked to a peer leg,
// and the transactions of the two legs are paired by id (the local id, LTID, and the
// peer's, RTID). A third leg may act as the bridge controller of an IN and an OUT leg
// (third-party call control). The links travel in the HA records. Nothing in this
// system makes such a leg; their creator links them. Stack thread only.
#pragma once
#include <stdint.h>

#include "CKSIPDialogInvite.h"

// Option flags of a bridged leg (KSIP_DIOPT_BRIDGED marks the controller).
#define KSIP_DIOPT_3PCC_LEG 0x10000u
#define KSIP_DIOPT_LINKED_TO 0x80u

// Descriptor flags of linked transactions.
#define KSIP_TD_LINK_PENDING 0x2u
#define KSIP_TD_LINKED 0x4u
#define KSIP_TD_DROP_LINK 0x8u
#define KSIP_TD_THROUGH_BRIDGE 0x100u

class CKSIPAsDialogInvite : public CKSIPDialogInvite {
 public:
  enum Role { kRoleNone = 0, kRoleController = 1, kRoleIn = 2, kRoleOut = 3 };
  typedef CKHashEx<unsigned long, unsigned long> LinkTable;

  CKSIPAsDialogInvite(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                      CKSIPDialogManager* manager);
  ~CKSIPAsDialogInvite() override;

  int HandleTransactionEvent(int event, CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  int RegisterTransaction(TKSIPTransactionDescriptor& descriptor) override;
  int Serialize(CKSString& text) override;
  int Deserialize(CKSIPDialogHAScanner& record, const char* text) override;
  int DESTROY() override;
  int AcceptRequest(CKSIPTransaction* transaction, CKSIPWMessage* request) override;
  int AcceptACK(CKSIPWMessage* ack) override;

  // Added operations.
  virtual void SetTransactionLink(uint32_t ltid, uint32_t rtid);
  virtual void RemoveTransactionLink(uint32_t ltid, uint32_t rtid);
  virtual int GetLinkTarget(CKXPtrCOM<CKSIPAsDialogInvite>& out, int method);
  virtual void DropLink();
  virtual void Unlink();
  virtual int BridgeOn(CKSIPAsDialogInvite* in, CKSIPAsDialogInvite* out);
  virtual int BridgeOff();
  // The 3PCC controller and its OUT leg.
  int SendRequest(int method, const char* content_type, const char* body, int length, const CKHdrSet* extra,
                  TKSIPTransactionDescriptor* info) override;
  int UnregisterTransaction(TKSIPTransactionDescriptor& descriptor) override;
  void OnRequestBuilt(int method, const char* content_type, const char* body, int length, CKHdrSet& headers,
                      TKSIPTransactionDescriptor* info, CKSIPWMessage* message) override;
  int HandleResponse(CKSIPTransaction* transaction, TKSIPTransactionDescriptor& descriptor) override;
  int SendACKForTransaction(TKSIPTransactionDescriptor& descriptor, const char* content_type, const char* body,
                            int length, const CKHdrSet* extra) override;
  // An OUT leg fires the events of its bridged transactions on its peer first.
  int Fire(int event, void* data) override;
  virtual int RelayBridgedInvite(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  virtual int RelayBridgedAck(int type, CKSIPWMessage* message, TKSIPTransactionDescriptor& rd, uint32_t& ltid);
  virtual int SendBridgedInvite(const char* content_type, const char* body, int length, const CKHdrSet* extra,
                                TKSIPTransactionDescriptor* info);
  virtual int SendBridgedAck(TKSIPTransactionDescriptor& descriptor, const char* content_type, const char* body,
                             int length, const CKHdrSet* extra);
  // Starts the peer leg with this leg's received INVITE (state called only).
  virtual int InitiateLink(TKSIPTransactionDescriptor* descriptor, const CKSIPWURI* request_uri,
                           const CKHdrSet* extra, const char* contact, const char* via_prefix, int transport_type,
                           const char* transport_host, int transport_port, TKSIPTransactionDescriptor* info);
  // An event of the peer's transaction (descriptor rd, its message) on this leg; ltid
  // is the linked local transaction. 0 or -1.
  // The headers of a peer's message that go on with its relay.
  virtual void CopyHeaders(CKHdrSet& set, CKSIPWMessage* message);
  // A Refer-To whose Replaces names one leg names its peer's dialog instead.
  virtual void TranslateReferTo(const CKSString& value, CKHdrSet& set, int flag);
  // "call-id;to-tag=..;from-tag=.." of a dialog, tags as its far end sees them.
  virtual void FormatReplaces(CKSIPDialog* dialog, CKSString& out);
  virtual int ProcessLinkedEvent(int type, CKSIPWMessage* message, TKSIPTransactionDescriptor& rd, uint32_t& ltid);
  // The re-issuers: the peer's request, CANCEL, PRACK, response or ACK made again on
  // this leg; ltid is the linked local transaction (set by those that send one).
  virtual int ProcessLTE_REQ(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  virtual int ProcessLTE_CANCEL(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  virtual int ProcessLTE_PRACK(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  virtual int ProcessLTE_RESP(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  virtual int ProcessLTE_ACK(TKSIPTransactionDescriptor& rd, CKSIPWMessage* message, uint32_t& ltid);
  // The ACK of a 2xx this leg received, made from the ACK its peer accepted.
  virtual int Process_LinkedACK(CKSIPWMessage* ack);
  virtual int SendLinkedEmptyAck();

  void SetLinkedDialog(CKSIPAsDialogInvite* peer);
  void GetLinkedDialog(CKXPtrCOM<CKSIPAsDialogInvite>& out) const { out = m_peer; }

  CKSIPAsDialogInvite* GetPeer() const { return m_peer.Get(); }
  CKSIPAsDialogInvite* GetInLeg() const { return m_inLeg.Get(); }
  CKSIPAsDialogInvite* GetOutLeg() const { return m_outLeg.Get(); }
  int GetBridgeRole() const { return m_bridgeRole; }
  const LinkTable& Links() const { return m_links; }
  // The LTID linked to a peer's transaction, 0 for none.
  uint32_t LinkedLocal(uint32_t rtid) const;
  uint32_t GetSuppressedMethods() const { return m_suppressed; }
  void SetSuppressedMethods(uint32_t mask) { m_suppressed = mask; }
  const CKSString& GetTargetHost() const { return m_targetHost; }
  void SetTargetHost(const CKSString& host) { m_targetHost = host; }
  bool Got2xx() const { return m_got2xx != 0; }

 protected:
  // The stored descriptor's link word: the RTID.
  static uint32_t& LinkWord(TKSIPTransactionDescriptor& d) { return d.user6; }
  void TraceFlags(const TKSIPTransactionDescriptor& d);
  // A request re-issued on this leg (info) linked to the peer's (rtid); ltid gets it.
  void LinkReissued(const TKSIPTransactionDescriptor& info, uint32_t rtid, uint32_t& ltid);
  // An OUT leg of a 3PCC bridge with its peer, for a transaction sent for the bridge.
  bool MirrorsToPeer(const TKSIPTransactionDescriptor* d) const {
    return m_bridgeRole == kRoleOut && (m_optionFlags & KSIP_DIOPT_3PCC_LEG) && !m_peer.IsEmpty() && d &&
           (d->flags & KSIP_TD_BRIDGED);
  }

  CKXPtrCOM<CKSIPAsDialogInvite> m_peer;
  int32_t m_bridgeRole = kRoleNone;
  CKXPtrCOM<CKSIPAsDialogInvite> m_inLeg;
  CKXPtrCOM<CKSIPAsDialogInvite> m_outLeg;
  LinkTable m_links{1, 1.0f, 1.0f};
  int32_t m_got2xx = 0;
  uint32_t m_suppressed = 0;
  CKSString m_targetHost;
};
