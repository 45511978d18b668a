// One account's SIP stack: the stack core's members assembled and wired (buffers, timer
// wheel, message factory, transport manager, transaction manager, error TU, dialog
// manager, the UDP, TCP and TLS listeners), and at once the factory through which the
// core makes transports, client transactions and server-transaction users. Requests that
// match no dialog are answered here. Created on the account's connecting thread, driven
// on the main-loop thread afterwards; no lock.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "core/SmIPaddr.h"
#include "sip/dialog/CKSIPDialogManager.h"
#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/transaction/CKSIPErrorTU.h"
#include "sip/stack/transaction/CKSIPMessageHandler.h"
#include "sip/stack/transaction/CKSIPTransactionFactory.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/transaction/ktime_wheel_cmnlib.h"
#include "sip/stack/transport/CKSIPTransportFactory.h"
#include "signalling/SIPListenerSM.h"
#include "signalling/SIPTransportManagerSM.h"

class CKHdrSet;
class CKSIPDialogInvite;
class CKSIPWEndPoint;
class CKSIPWURI;
class VodoDN;
class SIPConnectionSM;
class KSeptSIPconn;
typedef struct XKVList XKVList;

class SIPstackSM : public CKSIPMessageHandler,
                   public CKSIPTransportFactory,
                   public CKSIPTransactionFactory,
                   public CKSIPDialogFactory {
 public:
  // family_mode 4, 6, 46 or 64; 0 or less takes the process-wide preference.
  SIPstackSM(int sip_port, int tls_port, int srtp_mode, int family_mode);
  ~SIPstackSM() override;

  // Messages that no transaction matched: ACKs go to their dialog, the rest is dropped.
  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* transport) override;
  // 0, or the error of the listener that stopped the start.
  virtual int Start();
  // Closes listeners and connections; the object deletes itself 36 s later.
  virtual void Stop();
  // Deletes the stopped stacks whose 36 s have not run out: the endpoint's shutdown calls it
  // after its main loop has ended and before the connection library goes (its timers with it).
  static void DeleteStoppedStacks();
  CKSIPTransactionManager* GetTransactionManager() { return &m_transactions; }
  // A received block to the transport's framing; nothing for length 0 or less.
  virtual int DeliverData(const char* bytes, int length, int connection_id, CKSIPTransport* transport);
  virtual int SendOnConnection(const char* bytes, int length, SIPConnectionSM* connection);
  // The text as the log may show it (DTMF digits masked when the filter is on).
  virtual CKSString FilterTrace(const char* text);
  SIPListenerSM* GetUDPListener() { return &m_udp; }
  SIPListenerSM* GetTCPListener() { return &m_tcp; }
  SIPListenerSM* GetTLSListener() { return &m_tls; }
  virtual int AssignUnmatchedRequest(CKSIPTransaction* transaction, CKSIPWMessage* request);
  // The call dialog of an initial INVITE, or none (a To tag: the caller answers 400).
  virtual CKSIPDialog* CreateINVITEDialog(CKSIPTransaction* transaction, CKSIPWMessage* request);
  // The account's answer to an initial INVITE: a status code and the call leg; 404 here.
  virtual int OnINVITE(CKSIPDialog* dialog, CKSIPWMessage* request, const CKSString& user, const CKSString& params,
                       int* rue, KSeptSIPconn** call);
  // Called by the call dialog when it accepts an initial INVITE.
  KSeptSIPconn* on_incoming_dialog(CKSIPDialog* dialog, CKSIPWMessage* request, int* rue, int* status);

  // Transport factory.
  CKSIPTransport* CreateTransportForSocket(int type, int socket, void* arg) override;
  CKSIPTransport* CreateTransport(int type, const char* host, int port) override;
  void DestroyTransport(CKSIPTransport* transport) override;
  // Transaction factory: the user of a new server transaction.
  int BindServerTU(CKSIPTransaction* transaction, CKSIPWMessage* request) override;
  // The endpoint's client transactions.
  CKSIPCTNonInvite* NewClientNonInvite() override;
  CKSIPCTInvite* NewClientInvite() override;
  // Dialog factory: the stack never makes dialogs from replicated records.
  CKSIPDialog* CreateDialog(CKSIPDialogHAScanner&) override { return nullptr; }
  void ReleaseDialog(CKSIPDialog*) override {}

  int FamilyMode() const { return m_family_mode; }
  int SIPPort() const { return m_sip_port; }
  int TLSPort() const { return m_tls_port; }
  int SRTPMode() const { return m_srtp_mode; }
  // Option flags OR-ed into every call dialog the stack makes (100rel, session timers).
  uint32_t DialogFlags() const { return m_dialog_flags; }
  void SetDialogFlags(uint32_t flags) { m_dialog_flags = flags; }
  CKSIPWMessageFactory* MessageFactory() { return &m_messages; }
  SIPTransportManagerSM* TransportManager() { return &m_transports; }
  CKSIPDialogManager* DialogManager() { return &m_dialogs; }
  XKVList* TLSOptions() const { return m_tls_options; }
  SIPConnectionSM* Connections() const { return m_connections; }
  // Unlinks a stream connection that goes away.
  void Unlink(SIPConnectionSM* connection);

  // Addressing. The local Contact: "<sip:[user@]addr:port[;transport=..]>[;user params]"
  // without template, else the template with [addr], [port], [dn], [transport] and
  // [+sip.instance] substituted.
  CKSString& BuildContact(CKSString& out, const char* user, int transport_type, const char* contact_template);
  void SetContactTemplate(const char* text) { m_contact_template = text ? text : ""; }
  // The learned address when set, else the process-wide SIP address of the family.
  SmIPaddr GetLocalAddress() const;
  CKSString GetLocalAddressText() const;
  void SetLearnedAddress(const SmIPaddr& address);
  void ResetLearnedAddress();
  // Every listener gets the process-wide SIP address text of the family (4 or 6).
  void SetListenerAddress(int family);
  // Learning from a response's top Via received/rport: -1 received is no address, 0
  // nothing learned, 1001 this host's address changed, else the response's transport.
  int CheckReceivedRport(CKSIPWMessage* response, bool learn, int transport_type);
  void SetSIPPort(int port) { m_sip_port = port; }

  // The addressing of a new dialog or out-of-dialog request of the account: proxy host,
  // port (1 when none was given, for SRV), transport type, Via prefix, and the parsed
  // From, To and Request-URI (over the stack's own texts, valid until the next call),
  // with optional copies of the three texts. from: null for the account's DN,
  // sm_from_register for REGISTER addressing, else a From value taken verbatim.
  // 0, or -484 when no server is known or it does not parse.
  int dialogParams(VodoDN* account, const char* from, const char* destination, CKSString& proxy_host, int& port,
                   int& transport_type, CKSString& via, CKSIPWEndPoint& from_out, CKSString* from_text,
                   CKSIPWEndPoint& to_out, CKSString* to_text, CKSIPWURI& request_uri, CKSString* request_uri_text);
  // The host part "1" or "2" (alone or before ";") as that server of the account.
  CKSString ExpandServerIndex(VodoDN* account, const CKSString& host_part);
  // ["<"] scheme ":" [user "@"] (domain, else proxy host [":" port]) [">"].
  static CKSString FormatURI(bool angle, const char* scheme, const CKSString& user, const CKSString& domain,
                             const CKSString& proxy_host, int port);
  // The given header set or a new one (the caller's to release).
  CKHdrSet* EnsureHeaderSet(CKHdrSet* headers);
  // The extra headers, then the account's User-Agent unless the set has one.
  CKHdrSet* AddUserAgent(VodoDN* account, XKVList* extra, CKHdrSet* headers);
  // Max-Forwards 70 unless the set has one.
  CKHdrSet* AddMaxForwards(CKHdrSet* headers);
  const CKSString& FromText() const { return m_from_text; }
  const CKSString& ToText() const { return m_to_text; }
  const CKSString& RequestURIText() const { return m_request_uri_text; }

  // The Call-ID host word shared by every stack of the process; empty before a start.
  static CKSString CallIdHostWord();
  // Tests only: forgets the word, so that the next start draws again.
  static void ResetCallIdHostWord();

 protected:
  // Stores the code in the transaction and makes the error TU its user.
  int Answer(CKSIPTransaction* transaction, CKSIPWMessage* request, int status);

  int32_t m_family_mode;
  int32_t m_sip_port;
  int32_t m_tls_port;
  int32_t m_srtp_mode;
  CKSIPBufferManager m_buffers;
  ktime_wheel_cmnlib m_wheel;
  CKSIPWMessageFactory m_messages;
  SIPTransportManagerSM m_transports;
  CKSIPTransactionManager m_transactions;
  CKSIPErrorTU m_error_tu;
  CKSIPDialogManager m_dialogs;
  SIPListenerSM m_udp;
  CKSString m_contact_template;
  SIPListenerSM m_tcp;
  SIPListenerSM m_tls;
  XKVList* m_tls_options = nullptr;
  SIPConnectionSM* m_connections = nullptr;
  SmIPaddr m_learned_address;
  CKSString m_learned_address_text;
  CKSString m_from_text;
  CKSString m_to_text;
  CKSString m_request_uri_text;
  bool m_started = false;
  uint32_t m_dialog_flags = 0;
};

// The from argument of dialogParams that asks for REGISTER addressing.
extern const char sm_from_register[];

// The process-wide dialog id counter: the next id, drawn atomically.
int sm_next_dialog_id();
// A new "transport" list of TLS options: "tls" = "1" and the endpoint's TLS settings
// that are set (the caller owns it and adds the target name).
XKVList* sm_tls_transport_list();
// Registers the dialog under the given id (a call created with a known id).
int sm_register_dialog_with_id(CKSIPDialogManager* manager, CKSIPDialog* dialog, int id);
