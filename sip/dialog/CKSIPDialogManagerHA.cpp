// The dialog manager's dialog-info notifications and high-availability replication.
// Nothing in this system switches either on: with HA off the sync senders answer -1,
// no sync dialog matches and no record is applied; with no resource names no
// notification is built. The role switch and the unregistration of a replicated
// dialog, which the stuck-dialog sweep uses, work in either case.
#include <string.h>

#include <string>

#include "CKSIPDialogHAScanner.h"
#include "CKSIPDialogInvite.h"
#include "CKSIPDialogManager.h"
#include "CKSIPDialogSubscribe.h"
#include "common2/src/base/conn_clock.h"
#include "ksip_dialog_util.h"
#include "sip/stack/message/CKSIPWMessage.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "sip/stack/transaction/CKSIPServerTransaction.h"
#include "sip/stack/transaction/CKSIPTransaction.h"
#include "sip/stack/transaction/CKSIPTransactionManager.h"
#include "sip/stack/util/ksip_trace.h"

namespace {

// Both nodes address the same sync dialog, so its Call-ID is fixed for the project.
const char kSyncCallId[] = "7c3e9a5f1b2d4e6081a3c5e7f9b1d3e5@ksipsync";
// The active node sends its INVITE to this URI and HAMatchInvite on the passive node compares the
// Request-URI with the same text, so both nodes must run with the same value.
const char kSyncUri[] = "sip:ksipsync";
const char kSyncParty[] = "<sip:ksipsync>";
const char kSyncContentType[] = "application/ksipsync";
// Both values go to the session timer set up in MakeSyncDialog. The interval is in seconds:
// SwitchToPrimary multiplies a dialog's interval by 1000 to get milliseconds.
const int kSyncInterval = 20;
const int kSyncMinSE = 10;

// The kind travels as field 1 of a record and selects the handler in SyncHandleData on the other
// node, so renumbering one node alone would make the peer apply records wrongly.
enum { kRecordReg = 1, kRecordUnreg = 2, kRecordFull = 3, kRecordAppData = 4, kRecordLink = 5 };

// The names serve the traces. The default branch stands for kRecordLink and would also name any
// kind added without a case of its own.
const char* record_name(int kind) {
  switch (kind) {
    case kRecordReg: return "SYNC-REG";
    case kRecordUnreg: return "SYNC-UNREG";
    case kRecordFull: return "SYNC-FULL";
    case kRecordAppData: return "SYNC-APP-DATA";
    default: return "SYNC-LINK";
  }
}

// Peers choose the Call-ID, tags and URIs: an unescaped "<" or "&" would break every
// watcher's document or let a caller add elements of its own.
CKSString xml_escaped(const CKSString& text) {
  // One pass over the input, so the ampersands it writes are not escaped again: a"b<c becomes
  // a&quot;b&lt;c. Quotes are replaced too, because DialogInfoNotify puts most results inside
  // quoted attributes.
  CKSString out;
  for (int i = 0; i < text.GetLength(); ++i) {
    char c = text.GetString()[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Everything else is copied byte by byte, so a multi-byte UTF-8 character passes through
      // unchanged.
      default: out += CKSString(&c, 1);
    }
  }
  return out;
}

// The kind flag alone does not make the class: a subclass may set it on another base.
CKSIPDialogInvite* as_invite(CKSIPDialog* dialog) {
  return dialog && (dialog->GetKindFlags() & KSIP_DLGSIG_INVITE) ? dynamic_cast<CKSIPDialogInvite*>(dialog) : nullptr;
}

// A message holding a copy of the text in a buffer of its own; empty when it does not
// parse as a whole message.
CKXPtrCOM<CKSIPWMessage> parsed_message(CKSIPWMessageFactory* factory, const CKSString& text) {
  CKXPtrCOM<CKSIPWMessage> out;
  if (!factory || text.IsEmpty()) return out;
  factory->NewMessage(out);
  if (out.IsEmpty()) return out;
  CKXPtr<char> buffer;
  // The extra byte holds the terminator, which the length given to ParseShared does not count.
  factory->AllocBuffer(buffer, text.GetLength() + 1);
  if (buffer.IsEmpty()) {
    out.Reset();
    return out;
  }
  memcpy(buffer.Get(), text.GetString(), static_cast<size_t>(text.GetLength()));
  buffer.Get()[text.GetLength()] = '\0';
  // A partly parsed message is dropped here, so callers need to test nothing but IsEmpty.
  if (out->ParseShared(buffer, text.GetLength()) != KSIP_STATE_PARSED) out.Reset();
  return out;
}

}  // namespace

const char* CKSIPDialogManager::SyncCallId() { return kSyncCallId; }

// ---- dialog-info ----

CKSIPDialogCS* CKSIPDialogManager::DialogInfoAccepted(CKSIPWMessageFactory* factory,
                                                      CKSIPTransactionManager* transactions,
                                                      CKSIPTransaction* transaction, CKSIPWMessage* request,
                                                      const char* via_prefix, const char* contact) {
  if (!request || !transaction || !via_prefix) return nullptr;
  // The user part of the To URI is the watched name. It becomes the table key, so a dialog's
  // GetDialogInfoResource must yield the same text for its notifications to reach this subscriber.
  CKSString name = ksip_dialog_text(request->m_toValue.m_uri.m_user);
  if (name.IsEmpty()) return nullptr;
  CKXPtrCOM<CKSIPDialogSubscribe> sub(new CKSIPDialogSubscribe(factory, transactions, this));
  // Set before the accept: the initiating SUBSCRIBE is reported (and answered here)
  // from inside it, and its answer carries the Contact and the expiry.
  sub->SetWatchedResource(name);
  sub->SetLocalContact(contact ? contact : "");
  sub->SetDefaultExpiry(KSIP_SUB_DEFAULT_EXPIRY);
  sub->AddMonitor(this);
  // On failure nothing has entered the table yet. The monitor goes first, so whatever DESTROY may
  // report no longer reaches the manager through it.
  if (sub->Accept(transaction, request, via_prefix) != 0) {
    sub->RemoveMonitor(this);
    sub->DESTROY();
    return nullptr;
  }
  // The table allows several entries under one key, so each watcher of the same name gets its own.
  SubscriptionTable::Node* n = m_subscriptions.Insert(name);
  if (n) n->value.Assign(sub.Get());
  ksip_trace3("ksip:DLGMNGR:DLGINFO:ACCEPTED(\"%s\"):DLG[%d]\n", name.GetString(),
              static_cast<int>(sub->GetDialogId()));
  // The local reference ends with the return; the one in the table keeps the dialog alive for the
  // caller, until DialogInfoRemove takes it out.
  return sub.Get();
}

void CKSIPDialogManager::DialogInfoEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) {
  if (!dialog) return;
  ksip_trace3("ksip:DLGMNGR:DLGINFO: << EVENT(%d)<< DLG[%d]\n", event, static_cast<int>(dialog->GetDialogId()));
  // Only the subscriptions accepted here are the manager's to answer.
  CKSIPDialogSubscribe* sub = dynamic_cast<CKSIPDialogSubscribe*>(dialog);
  // The cast gives null for other dialog classes, and a subscription without a watched name did
  // not come from DialogInfoAccepted.
  if (!sub || sub->GetWatchedResource().IsEmpty()) return;
  switch (event) {
    case KSIP_SUB_EVENT_RECEIVED:
    case KSIP_SUB_EVENT_REFRESH:
      // A first or refreshing SUBSCRIBE gets a plain 200 with no body. The dialog stays in the
      // table.
      if (descriptor) sub->SendResponse(*descriptor, 200, nullptr, nullptr, 0, nullptr, 0);
      break;
    case KSIP_SUB_EVENT_TERMINATED:
      // An unsubscribe is still owed its answer; nobody else gives it.
      if (descriptor && descriptor->IsServer() && descriptor->transaction &&
          static_cast<CKSIPServerTransaction*>(descriptor->transaction)->GetResponseStatus() < 200)
        sub->SendResponse(*descriptor, 200, nullptr, nullptr, 0, nullptr, 0);
      // This has to follow the answer, because it destroys the dialog that sends it. The status
      // test above lets the 200 out just when no final response has gone yet, that is at 0 or a
      // 1xx.
      DialogInfoRemove(sub);
      break;
    // An expiry has no request waiting for an answer, so the subscription is simply removed.
    case KSIP_SUB_EVENT_EXPIRED:
      DialogInfoRemove(sub);
      break;
    default:
      break;
  }
}

// Looks the subscription up by its name and then by dialog id, since several watchers may share
// the name. When no entry fits, nothing happens and the dialog is not destroyed here.
void CKSIPDialogManager::DialogInfoRemove(CKSIPDialogSubscribe* sub) {
  const CKSString& name = sub->GetWatchedResource();
  uint32_t id = sub->GetDialogId();
  for (SubscriptionTable::Node* n = m_subscriptions.Find(name); n; n = m_subscriptions.FindNext(n)) {
    if (n->value.IsEmpty() || n->value->GetDialogId() != id) continue;
    ksip_trace3("ksip:DLGMNGR:DLGINFO:REMOVED(\"%s\"):DLG[%d]\n", name.GetString(), static_cast<int>(id));
    // This copy keeps the dialog alive while its table entry goes and through the two calls below.
    // The name is a reference into that same dialog, so it depends on this as well.
    CKXPtrCOM<CKSIPDialogCS> held = n->value;
    n->value.Reset();
    m_subscriptions.RemoveNode(n);
    held->RemoveMonitor(this);
    held->DESTROY();
    // The node just removed was the loop's position, so the walk must not go on to FindNext.
    return;
  }
}

// Builds one dialog-info document and sends the same text to each subscription under the dialog's
// resource name. A dialog with id 0 is not registered and is not reported.
void CKSIPDialogManager::DialogInfoNotify(CKSIPDialog* dialog, int version, const char* state) {
  if (!state || !dialog || dialog->GetDialogId() == 0) return;
  const CKSString& name = dialog->GetDialogInfoResource();
  // Leaving here when nobody watches the name spares building the document.
  if (name.IsEmpty() || !m_subscriptions.Find(name)) return;
  ksip_trace3("ksip:DLGMNGR:DLGINFO:DLG[%d:%s] >> %s(%d)>>\n", static_cast<int>(dialog->GetDialogId()),
              name.GetString(), state, version);
  CKSString entity = dialog->GetDialogInfoEntity();
  // Without an entity of its own the dialog is described by the URI of its remote end point.
  if (entity.IsEmpty()) entity = ksip_dialog_value_text(dialog->GetRemoteEndPoint().m_uri);
  CKSString body = "<?xml version=\"1.0\"?>\n";
  body += "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\n";
  // The version comes from the caller. The escaped temporary lives until the end of the full
  // expression, so its pointer stays valid while Sprintf reads it.
  body += CKSString::Sprintf("version=\"%d\" state=\"full\" entity=\"%s\">\n", version,
                             xml_escaped(entity).GetString());
  CKSString call_id = xml_escaped(dialog->GetCallId());
  CKSString local_tag = xml_escaped(dialog->GetLocalTag());
  // Before the remote side has given a tag, the remote-tag attribute is left out instead of being
  // written empty.
  if (dialog->GetRemoteTag().IsEmpty())
    body += CKSString::Sprintf("<dialog id=\"%d\" call-id=\"%s\" local-tag=\"%s\">",
                               static_cast<int>(dialog->GetDialogId()), call_id.GetString(), local_tag.GetString());
  else
    body += CKSString::Sprintf("<dialog id=\"%d\" call-id=\"%s\" local-tag=\"%s\" remote-tag=\"%s\">",
                               static_cast<int>(dialog->GetDialogId()), call_id.GetString(), local_tag.GetString(),
                               xml_escaped(dialog->GetRemoteTag()).GetString());
  body += CKSString::Sprintf("<state>%s</state>", xml_escaped(state).GetString());
  body += "</dialog></dialog-info>";
  // A NOTIFY may end a subscription and change the table: the walk holds its own copies.
  std::vector<CKXPtrCOM<CKSIPDialogCS>> targets;
  for (SubscriptionTable::Node* n = m_subscriptions.Find(name); n; n = m_subscriptions.FindNext(n))
    if (!n->value.IsEmpty()) targets.push_back(n->value);
  // The downcast inside relies on DialogInfoAccepted putting CKSIPDialogSubscribe objects into
  // this table; another class entered there would break it.
  for (auto& sub : targets)
    static_cast<CKSIPDialogSubscribe*>(sub.Get())
        ->SendNotify("dialog", "application/dialog-info+xml", body.GetString(), body.GetLength(), nullptr);
}

// ---- enabling and roles ----

void CKSIPDialogManager::MakeSyncDialog(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                        const char* contact, bool refresher) {
  // A sync dialog left from an earlier attempt must leave both indexes before the new one enters
  // under the same id and Call-ID, or lookups could still find the old one.
  if (!m_syncDialog.IsEmpty()) {
    m_syncDialog->RemoveMonitor(this);
    if (IdTable::Node* n = m_byId.Find(KSIP_DLG_SYNC_DIALOG_ID)) TakeOut(m_byId, n);
    // Entries of other dialogs may share the Call-ID key, so the pointer decides. The loop stops
    // after TakeOut because that removes the node it stands on.
    for (CallIdTable::Node* c = m_byCallId.Find(kSyncCallId); c; c = m_byCallId.FindNext(c))
      if (c->value.Get() == m_syncDialog.Get()) {
        TakeOut(m_byCallId, c);
        break;
      }
    m_syncDialog->SetDialogId(0);
    m_syncDialog.Reset();
  }
  // Kept without ownership for later use by HAInit, SendSyncACK and SyncHandleData, so the factory
  // has to outlive them.
  m_syncFactory = factory;
  CKSIPDialogInvite* d = new CKSIPDialogInvite(factory, transactions, this);
  m_syncDialog.Assign(d);
  d->AddKindFlags(KSIP_DLGSIG_HA_SEND);
  d->SetCallId(kSyncCallId);
  d->SetDialogId(KSIP_DLG_SYNC_DIALOG_ID);
  // Index reads the current id and Call-ID, so both must be set before this call.
  Index(d);
  d->SetLocalContactText(contact ? contact : "");
  // No user of ours adds it to this dialog's requests, and peers refuse them without.
  d->GetExtraHeaders().AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  // The active node takes the refresher's part and the passive node does not, so one side is in
  // charge of the refreshes. OnInviteDialogEvent answers the refresh event with a new INVITE.
  if (refresher)
    d->EnableSessionTimerAsRefresher(kSyncInterval, kSyncMinSE);
  else
    d->EnableSessionTimer(kSyncInterval, kSyncMinSE);
  d->AddMonitor(this);
}

// In this mode no sync dialog is made: SendRecord hands its text to OnSyncData. No handshake will
// follow, so the link counts as established at once, but records still need the primary role from
// SetHARole.
int CKSIPDialogManager::EnableHAApp() {
  if (m_haEnabled) return -1;
  m_haEnabled = 1;
  m_haAppMode = 1;
  m_syncEstablished = 1;
  m_syncInitiator = 0;
  ksip_trace3("ksip:DLGMNGR:HA:ENABLED(APP)\n");
  return 0;
}

int CKSIPDialogManager::EnableHAPassive(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                        const char* contact, const char* via_prefix, const char* peer_host,
                                        int peer_port) {
  if (m_haEnabled) return -1;
  m_syncInitiator = 0;
  m_haAppMode = 0;
  m_syncContact = contact ? contact : "";
  m_syncViaPrefix = via_prefix ? via_prefix : "";
  // A null host is stored as empty, and HAMatchInvite then refuses every sync INVITE.
  m_peerHost = peer_host ? peer_host : "";
  m_peerPort = peer_port;
  // The passive node sends nothing here. The dialog waits for the peer's INVITE, which
  // HAMatchInvite hands to it.
  MakeSyncDialog(factory, transactions, contact, false);
  m_haEnabled = 1;
  ksip_trace3("ksip:DLGMNGR:HA:ENABLED(PASSIVE)\n");
  return 0;
}

int CKSIPDialogManager::EnableHAActive(CKSIPWMessageFactory* factory, CKSIPTransactionManager* transactions,
                                       const char* contact, const char* via_prefix, int peer_transport,
                                       const char* peer_host, int peer_port) {
  if (m_haEnabled) return -1;
  // Set before HAInit, so that a failure event reported while the INVITE goes out would already
  // find the initiator role.
  m_syncInitiator = 1;
  m_haAppMode = 0;
  m_syncContact = contact ? contact : "";
  m_syncViaPrefix = via_prefix ? via_prefix : "";
  m_peerTransport = peer_transport;
  m_peerHost = peer_host ? peer_host : "";
  m_peerPort = peer_port;
  MakeSyncDialog(factory, transactions, contact, true);
  // On failure m_haEnabled stays 0, so the call can be repeated; MakeSyncDialog then replaces the
  // dialog made by this attempt.
  if (HAInit() != 0) {
    m_syncInitiator = 0;
    m_haEnabled = 0;
    ksip_trace3("ksip:DLGMNGR:HA:ERROR - FAILED TO ENABLED(ACTIVE)\n");
    return -1;
  }
  m_haEnabled = 1;
  ksip_trace3("ksip:DLGMNGR:HA:ENABLED(ACTIVE)\n");
  return 0;
}

// Sends the sync INVITE from the stored peer and contact values, which is why OnInviteDialogEvent
// can call it again after a failure. It gives -1 when there is no sync dialog or factory or a
// fixed address does not parse, otherwise the result of Initiate.
int CKSIPDialogManager::HAInit() {
  CKSIPDialog* d = m_syncDialog.Get();
  if (!d || !m_syncFactory) return -1;
  CKSIPWURI uri;
  CKSIPWEndPoint from;
  CKSIPWEndPoint to;
  if (ksip_dialog_parse(m_syncFactory, uri, kSyncUri, static_cast<int>(strlen(kSyncUri))) != 0 ||
      ksip_dialog_parse(m_syncFactory, from, kSyncParty, static_cast<int>(strlen(kSyncParty))) != 0 ||
      ksip_dialog_parse(m_syncFactory, to, kSyncParty, static_cast<int>(strlen(kSyncParty))) != 0)
    return -1;
  // This text is for the trace; Initiate gets the number itself. 2 reads as TCP, 3 as TLS and any
  // other value as UDP.
  const char* transport = m_peerTransport == 2 ? "TCP" : m_peerTransport == 3 ? "TLS" : "UDP";
  ksip_trace3("ksip:DLGMNGR:HA: >> INIT >> %s:%d(%s) ...\n", m_peerHost.GetString(), m_peerPort, transport);
  TKSIPTransactionDescriptor info;
  return d->Initiate(&uri, &from, &to, m_syncViaPrefix.GetString(), nullptr, nullptr, 0, nullptr, m_peerTransport,
                     m_peerHost.GetString(), m_peerPort, &info);
}

void CKSIPDialogManager::SetHARole(bool primary) {
  unsigned char old_role = m_primary;
  m_primary = primary ? 1 : 0;
  if (m_haEnabled) {
    // The switches run on a change of role alone. Setting the same role twice must not run
    // SwitchToBackup again, as each run raises the CSeq numbers by another 2000.
    if (old_role && !m_primary) SwitchToBackup();
    if (!old_role && m_primary) SwitchToPrimary();
  }
  // The transaction manager learns the role whether or not HA is enabled.
  if (m_transactions) m_transactions->SetBackup(!primary);
}

// ---- the sync dialog ----

CKSIPDialog* CKSIPDialogManager::HAMatchInvite(CKSIPTransaction* transaction, CKSIPWMessage* request) {
  if (!m_haEnabled || !transaction || !request || request->GetMethodId() != KSIP_METHOD_INVITE || m_syncInitiator ||
      m_syncDialog.IsEmpty())
    return nullptr;
  // Any other Request-URI belongs to an ordinary call, and null tells the caller that the sync
  // dialog does not take it.
  if (!(ksip_dialog_text(request->m_requestUri) == CKSString(kSyncUri))) return nullptr;
  // The sync dialog creates and changes dialogs at the peer's word: only the
  // configured peer may open it.
  int source_port = request->m_sourcePort != 0 ? request->m_sourcePort : request->m_topVia.m_port;
  // The addresses are compared as text, so the host given to EnableHAPassive must be spelled
  // exactly like the source address stored in the request. A configured port of 0 skips the port
  // test.
  if (m_peerHost.IsEmpty() || strcmp(request->m_sourceAddress, m_peerHost.GetString()) != 0 ||
      (m_peerPort != 0 && source_port != m_peerPort)) {
    ksip_trace1("ksip:DLGMNGR:HA:ERROR - SYNC INVITE FROM %s:%d REFUSED\n", request->m_sourceAddress, source_port);
    return nullptr;
  }
  CKSIPDialogInvite* d = static_cast<CKSIPDialogInvite*>(m_syncDialog.Get());
  // The same dialog object serves each new sync INVITE, for instance after the peer restarted, so
  // the timers and state of the earlier session are cleared before Accept.
  d->ClearSessionTimers();
  d->SetState(0);
  // Cleared before Accept because events 12 and 25 set it; clearing it afterwards could undo an
  // event reported from inside. Until it is set again, SendRecord answers -1.
  m_syncEstablished = 0;
  if (d->Accept(transaction, request, m_syncViaPrefix.GetString()) != 0) return nullptr;
  ksip_trace3("ksip:TRN[%d]: SetTU << %p;  \n", transaction->GetId(), static_cast<void*>(d));
  transaction->SetTU(d);
  return d;
}

int CKSIPDialogManager::OnInviteDialogEvent(int event, CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) {
  // Only the sync dialog has the manager among its monitors.
  if (!dialog || dialog != m_syncDialog.Get()) return 0;
  CKSIPDialogInvite* d = static_cast<CKSIPDialogInvite*>(dialog);
  ksip_trace3("ksip:DLGMNGR:HA:DLG << EVENT(%d) << TRN[%d]\n", event,
              descriptor ? static_cast<int>(descriptor->id) : 0);
  switch (event) {
    // These events all mean that the sync link is lost. The initiator resets the dialog and sends
    // a new INVITE; the passive node keeps its dialog and waits for the peer to call again through
    // HAMatchInvite.
    case 2:
    case 3:
    case 5:
    case 18:
    case 34:
    case 41:
    case 42:
      ksip_trace1("ksip:DLGMNGR:HA:ERROR:DLG EVENT(%d) INDICATES HA SYNC FAILURE\n", event);
      m_syncEstablished = 0;
      if (m_syncInitiator) {
        ksip_trace3("ksip:DLGMNGR:HA:SYNCINITIATOR=TRUE: >> RE-INITIATE >>\n");
        d->ClearSessionTimers();
        d->SetState(0);
        HAInit();
      } else {
        ksip_trace3("ksip:DLGMNGR:HA:SYNCINITIATOR=FALSE: >> NOOP <<\n");
      }
      break;
    case 4:
      ksip_trace3("ksip:DLGMNGR:HA: ACCEPTED >> ACK >>\n");
      // In SIP the ACK for a 2xx to an INVITE comes from the transaction's user and not from the
      // transaction, so the manager has to send it. Without it the peer would go on repeating its
      // 2xx.
      if (descriptor) SendSyncACK(*descriptor);
      m_syncEstablished = 1;
      break;
    case 12:
    case 25:
      ksip_trace3("ksip:DLGMNGR:HA: ACCEPTED >> 200 OK >>\n");
      // The peer's INVITE is accepted without a body, since the sync dialog carries no media.
      if (descriptor) d->SendResponse(*descriptor, 200, nullptr, nullptr, 0, nullptr, 0);
      m_syncEstablished = 1;
      break;
    case 24:
      HAHandleRequest(dialog, descriptor);
      break;
    case 33:
      // The method is tested because ACK exists for INVITE alone; a 2xx to an INFO that carried a
      // record needs none.
      if (descriptor && descriptor->method == KSIP_METHOD_INVITE) SendSyncACK(*descriptor);
      break;
    case KSIP_DI_E_SE_REFRESH:
      // A new INVITE without a body refreshes the session before its interval runs out.
      d->SendRequest(KSIP_METHOD_INVITE, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    default:
      break;
  }
  return 0;
}

void CKSIPDialogManager::SendSyncACK(TKSIPTransactionDescriptor& descriptor) {
  CKSIPDialogInvite* d = static_cast<CKSIPDialogInvite*>(m_syncDialog.Get());
  CKHdrSet extra(m_syncFactory ? m_syncFactory->BufferManager() : nullptr);
  extra.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  d->SendACKForTransaction(descriptor, nullptr, nullptr, 0, &extra);
}

// Handles requests inside the sync dialog. It answers 500 when the request cannot be reached, 200
// without applying anything on the primary, 488 for anything but an INFO of the sync type, and 200
// once a record has been handled.
int CKSIPDialogManager::HAHandleRequest(CKSIPDialog* dialog, TKSIPTransactionDescriptor* descriptor) {
  if (!dialog || !descriptor) return -1;
  CKSIPWMessage* request = descriptor->transaction ? descriptor->transaction->GetRequest() : nullptr;
  if (!request) return dialog->SendResponse(*descriptor, 500, nullptr, nullptr, 0, nullptr, 0);
  // The primary is the source of the replicated state, so it does not let a record change its
  // dialogs, yet it still gives the peer a final answer.
  if (m_primary) {
    ksip_trace3("ksip:DLGMNGR:HA:PRIMARY:IGNORE: << REQ <<\n");
    return dialog->SendResponse(*descriptor, 200, nullptr, nullptr, 0, nullptr, 0);
  }
  CKSString type = ksip_dialog_text(ksip_dialog_trim(request->m_contentType.Value()));
  if (request->GetMethodId() != KSIP_METHOD_INFO || !(type == CKSString(kSyncContentType)))
    return dialog->SendResponse(*descriptor, 488, nullptr, nullptr, 0, nullptr, 0);
  ksip_trace3("ksip:DLGMNGR:HA: << REQ <<\n");
  // Records come only from the sync dialog that the peer opened or answered.
  if (dialog == m_syncDialog.Get() && m_syncEstablished && request->m_body && request->m_bodyLength > 0)
    SyncHandleData(CKSString(request->m_body, request->m_bodyLength).GetString());
  // The answer does not depend on the result of SyncHandleData, so a 200 tells the peer that the
  // record arrived and not that it was applied.
  int rc = dialog->SendResponse(*descriptor, 200, nullptr, nullptr, 0, nullptr, 0);
  ksip_trace3("ksip:DLGMNGR:HA:SYNC:OK\n");
  return rc;
}

// ---- sending records ----

int CKSIPDialogManager::SendRecord(int kind, CKSIPDialog* dialog, const char* app_text) {
  // Records flow from the primary to the backup. The tests up to the sync check decide whether
  // anything goes out, and -1 means nothing was sent.
  if (!m_haEnabled || !m_primary) return -1;
  const char* name = record_name(kind);
  if (!dialog) {
    if (kind == kRecordReg || kind == kRecordLink) ksip_trace3("ksip:DLGMNGR:HA:%s:DLG==NULL\n", name);
    return -1;
  }
  int id = static_cast<int>(dialog->GetDialogId());
  // Replication is chosen per dialog: without this option the dialog is left out even while HA is
  // on.
  if (!(dialog->GetOptionFlags() & KSIP_DLGOPT_HA)) {
    if (kind == kRecordReg || kind == kRecordLink) ksip_trace3("ksip:DLGMNGR:HA:%s:DLG[%d]:Disabled\n", name, id);
    return -1;
  }
  if (kind == kRecordLink) {
    if (!(dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) {
      ksip_trace3("ksip:DLGMNGR:HA:SYNC-LINK:DLG[%d]:NON-KSIP_DLGSIG_AS_INVITE,ignored\n", id);
      return -1;
    }
    // A dialog without an id cannot be named in a record. This counts as success although nothing
    // is sent.
    if (id == 0) return 0;
  }
  if (!m_syncEstablished) return -1;
  // A record is lines of number=value ended by CR LF, beginning with the kind and the dialog id.
  // Unregistering dialog 57 takes just these two: 1=2 and 2=57.
  CKSString record = CKSString::Sprintf("1=%d\r\n2=%d\r\n", kind, id);
  switch (kind) {
    case kRecordReg:
      // A new dialog also needs its Call-ID and kind flags on the peer, where HARegister enters it
      // under that Call-ID.
      record += CKSString::Sprintf("3=%s\r\n4=%u\r\n", dialog->GetCallId().GetString(), dialog->GetKindFlags());
      dialog->AppendSyncRegData(record);
      break;
    case kRecordFull:
      dialog->Serialize(record);
      break;
    case kRecordAppData:
      // The text is appended as it stands, so it must already consist of lines in the record's
      // form.
      if (app_text) record += app_text;
      break;
    case kRecordLink:
      // LinkedPeerId gives 0 for a dialog without a peer, and HALink takes 400=0 as the order to
      // unlink, so one kind of record covers both linking and unlinking.
      record += CKSString::Sprintf("400=%u\r\n", LinkedPeerId(dialog));
      break;
    default:
      break;
  }
  if (m_haAppMode) {
    // The text belongs to this call. An override of OnSyncData that needs it later must copy it.
    OnSyncData(record.GetString());
    ksip_trace3("ksip:DLGMNGR:HA:%s:DLG[%d]: >> APP\n", name, id);
    return 0;
  }
  if (m_syncDialog.IsEmpty()) {
    ksip_trace3("ksip:DLGMNGR:HA:%s:DLG[%d]:ERROR-NO SYNC DLG;IGNORED\n", name, id);
    return -1;
  }
  m_syncDialog->SendRequest(KSIP_METHOD_INFO, kSyncContentType, record.GetString(), record.GetLength(), nullptr,
                            nullptr);
  ksip_trace3("ksip:DLGMNGR:HA:%s:DLG[%d]:SENT\n", name, id);
  // 0 means the INFO was handed to the sync dialog; the result of SendRequest is not passed on.
  return 0;
}

int CKSIPDialogManager::SyncReg(CKSIPDialog* dialog) { return SendRecord(kRecordReg, dialog, nullptr); }

int CKSIPDialogManager::SyncFull(CKSIPDialog* dialog) { return SendRecord(kRecordFull, dialog, nullptr); }

int CKSIPDialogManager::SyncLink(CKSIPDialog* dialog) { return SendRecord(kRecordLink, dialog, nullptr); }

// Call this while the dialog still has its id. Once the id is reset to 0, the record would no
// longer name the peer's copy.
int CKSIPDialogManager::SyncUnreg(CKSIPDialog* dialog) { return SendRecord(kRecordUnreg, dialog, nullptr); }

int CKSIPDialogManager::SyncAppData(CKSIPDialog* dialog, const char* text) {
  return SendRecord(kRecordAppData, dialog, text);
}

// ---- applying records ----

int CKSIPDialogManager::SyncHandleData(const char* text) {
  if (!text || !*text) return 0;
  ksip_trace3("ksip:DLGMNGR:HA:SyncHandleData:<<\n");
  // The scanner works in place; the record's texts are copied out of it.
  std::string copy(text);
  // In application mode no sync dialog has brought a factory, so the manager's own buffers are
  // used.
  CKSIPDialogHAScanner record(m_syncFactory ? m_syncFactory->BufferManager() : &m_recordBuffers);
  if (record.Scan(&copy[0], static_cast<int>(copy.size())) != 0) {
    ksip_trace3("ksip:DLGMNGR:HA:SyncHandleData:WARNING:CANNOT PARSE SYNC DATA;>>\n");
    return -1;
  }
  int rc = 0;
  // A kind without a case leaves rc at 0, so such a record is dropped without an error.
  switch (record.m_recordKind) {
    case kRecordReg: rc = HARegister(record); break;
    case kRecordUnreg: rc = HAUnregisterRecord(record); break;
    // The full record also needs the original text, because the scanner has worked on the copy.
    case kRecordFull: rc = HAApplyFull(record, text); break;
    case kRecordAppData: rc = HAApplyAppData(record); break;
    case kRecordLink: rc = HALink(record); break;
    default: break;
  }
  ksip_trace3("ksip:DLGMNGR:HA:SyncHandleData:(%d)>>\n", rc);
  return rc;
}

int CKSIPDialogManager::HARegister(CKSIPDialogHAScanner& record) {
  uint32_t id = static_cast<uint32_t>(record.m_dialogId);
  // Id 0 means not registered and 1 is the sync dialog's own.
  if (id <= KSIP_DLG_SYNC_DIALOG_ID) return -1;
  // The same id under the same Call-ID is a repeated registration: it is refused and the existing
  // dialog stays. The same id under another Call-ID gets past this loop and displaces the older
  // dialog below.
  for (CallIdTable::Node* c = m_byCallId.Find(record.m_callId); c; c = m_byCallId.FindNext(c)) {
    if (!c->value.IsEmpty() && c->value->GetDialogId() == id) {
      ksip_trace1("ksip:DLGMNGR(%d):ERROR:DLG[%d]:CALLID[%s] ALREADY IN THE INDEX", static_cast<int>(m_byId.Size()),
                  static_cast<int>(id), record.m_callId.GetString());
      return -1;
    }
  }
  // Without a factory, or when it makes nothing, the record fails here, before either index has
  // changed.
  CKSIPDialog* made = m_dialogFactory ? m_dialogFactory->CreateDialog(record) : nullptr;
  if (!made) return -1;
  CKXPtrCOM<CKSIPDialog> dialog(made);
  dialog->SetDialogId(id);
  dialog->SetCallId(record.m_callId);
  dialog->SetLocalCSeq(1000);
  dialog->SetRemoteCSeq(0);
  // Holds the displaced dialog after its entry by id is gone, so that its Call-ID can still be
  // read to find the second entry.
  CKXPtrCOM<CKSIPDialog> displaced;
  if (IdTable::Node* old = m_byId.Find(id)) {
    ksip_trace3("ksip:DLGMNGR(%d):ERROR:DLG[%d] ALREADY IN THE INDEX - REMOVED\n", static_cast<int>(m_byId.Size()),
                static_cast<int>(id));
    displaced = TakeOut(m_byId, old);
    if (!displaced.IsEmpty()) {
      for (CallIdTable::Node* c = m_byCallId.Find(displaced->GetCallId()); c; c = m_byCallId.FindNext(c))
        if (c->value.Get() == displaced.Get()) {
          TakeOut(m_byCallId, c);
          break;
        }
      // Id 0 marks the dialog as not registered for anyone who still holds a reference to it.
      displaced->SetDialogId(0);
    }
  }
  Index(dialog.Get());
  // The counter stands for the last id handed out. For a replicated id 500 it is given 1500, which
  // keeps the next local draw well clear of 500.
  SetIdCounter(id + 1000);
  ksip_trace3("ksip:DLGMNGR(%d): REGISTERED << HA << DLG[%d]\n", static_cast<int>(m_byId.Size()),
              static_cast<int>(id));
  ksip_trace3("ksip:DLGMNGR:HA:SYNC:DLG[%d]:REG-OK\n", static_cast<int>(id));
  return 0;
}

int CKSIPDialogManager::HAApplyFull(CKSIPDialogHAScanner& record, const char* text) {
  IdTable::Node* n = m_byId.Find(static_cast<uint32_t>(record.m_dialogId));
  // A full record changes a dialog that a registration record has already brought; for an unknown
  // id it fails. The sync dialog is left out so that a record cannot alter the channel it arrives
  // on.
  if (!n || n->value.IsEmpty() || n->value.Get() == m_syncDialog.Get()) return -1;
  return n->value->Deserialize(record, text);
}

int CKSIPDialogManager::HAApplyAppData(CKSIPDialogHAScanner& record) {
  IdTable::Node* n = m_byId.Find(static_cast<uint32_t>(record.m_dialogId));
  if (!n || n->value.IsEmpty() || n->value.Get() == m_syncDialog.Get()) return -1;
  return n->value->ApplySyncAppData(record);
}

int CKSIPDialogManager::HALink(CKSIPDialogHAScanner& record) {
  IdTable::Node* n = m_byId.Find(static_cast<uint32_t>(record.m_dialogId));
  // A link record for an unknown dialog, or one that is not of the bridged kind, is passed over;
  // every path of this method returns 0.
  if (!n || n->value.IsEmpty() || !(n->value->GetKindFlags() & KSIP_DLGSIG_AS_INVITE)) return 0;
  CKSIPDialog* dialog = n->value.Get();
  if (record.m_link400 == 0) {
    UnlinkBridged(dialog);
    return 0;
  }
  // A repeated record finds the link already in place and changes nothing.
  if (LinkedPeerId(dialog) == record.m_link400) return 0;
  IdTable::Node* peer = m_byId.Find(record.m_link400);
  // The peer has to be registered before the link record arrives, otherwise the link is not made.
  if (!peer || peer->value.IsEmpty()) return 0;
  // LinkBridged sets both directions, so one record is enough for the pair.
  if (LinkBridged(dialog, peer->value.Get()) == 0)
    ksip_trace3("ksip:DLGMNGR(%d): << DLG[%d] LINKED WITH DLG[%d] << HA <<\n", static_cast<int>(m_byId.Size()),
                static_cast<int>(dialog->GetDialogId()), static_cast<int>(record.m_link400));
  return 0;
}

int CKSIPDialogManager::HAUnregisterRecord(CKSIPDialogHAScanner& record) {
  return HAUnregister(static_cast<uint32_t>(record.m_dialogId));
}

// Tells the factory, takes the dialog out of both indexes, unlinks it from its peer and resets its
// id. An unknown id gives -1.
int CKSIPDialogManager::HAUnregister(uint32_t dialog_id) {
  IdTable::Node* n = m_byId.Find(dialog_id);
  if (!n || n->value.IsEmpty()) return -1;
  // The sync dialog is the nodes' own and never leaves by a record.
  if (n->value.Get() == m_syncDialog.Get()) return -1;
  // This reference keeps the dialog alive while the index entries go, since its Call-ID and flags
  // are still read afterwards.
  CKXPtrCOM<CKSIPDialog> dialog(n->value.Get());
  // The factory is told first, while the dialog still has its id and both index entries.
  if (m_dialogFactory) m_dialogFactory->ReleaseDialog(dialog.Get());
  CKXPtrCOM<CKSIPDialog> by_id = TakeOut(m_byId, n);
  CKXPtrCOM<CKSIPDialog> by_call_id;
  for (CallIdTable::Node* c = m_byCallId.Find(dialog->GetCallId()); c; c = m_byCallId.FindNext(c)) {
    // The entry is recognised by the dialog's id, so the id must not be reset before this loop is
    // done.
    if (!c->value.IsEmpty() && c->value->GetDialogId() == dialog_id) {
      by_call_id = TakeOut(m_byCallId, c);
      break;
    }
  }
  // Unlinking keeps the peer from referring to a dialog that has left.
  if (dialog->GetKindFlags() & KSIP_DLGSIG_AS_INVITE) UnlinkBridged(dialog.Get());
  dialog->SetDialogId(0);
  // The count the dialog keeps once the references held here are gone.
  int left = dialog->GetRefCount() - 1 - (by_id.IsEmpty() ? 0 : 1) - (by_call_id.IsEmpty() ? 0 : 1);
  // An example for left: with a count of 4 and an entry in each index it is 4 - 1 - 1 - 1 = 1, so
  // one holder outside this method remains. With a count of 3 it is 0, and the dialog's last
  // references end with the return.
  ksip_trace3("ksip:DLGMNGR(%d): UNREGISTERED >> HA >> DLG[%d:R=%d]\n", static_cast<int>(m_byId.Size()),
              static_cast<int>(dialog_id), left);
  return 0;
}

// ---- role switch and import ----

void CKSIPDialogManager::SwitchToBackup() {
  ksip_trace3("ksip:DLGMNGR:HA: PRIMARY >> BACKUP\n");
  // The loop changes timers and numbers inside the dialogs but not the index, so it can walk the
  // table directly.
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next) {
    CKSIPDialogInvite* d = as_invite(n->value.Get());
    if (!d || d == m_syncDialog.Get()) continue;
    // From now on the other node looks after these sessions, so no session timer may run out here.
    d->ClearSessionTimers();
    // SIP wants CSeq numbers to rise within a dialog. A dialog at 1005 moves to 3005, which leaves
    // a gap below the numbers this node would use next.
    d->SetLocalCSeq(d->GetLocalCSeq() + 2000);
  }
}

void CKSIPDialogManager::SwitchToPrimary() {
  ksip_trace3("ksip:DLGMNGR:HA: BACKUP >> PRIMARY \n");
  // Both counters grow by 100 ms for each dialog they serve, so that many timers due together do
  // not fire at the same moment.
  uint32_t soon = 0;
  uint32_t overdue = 0;
  // The import may change the index; the walk runs over counted copies.
  std::vector<CKXPtrCOM<CKSIPDialog>> dialogs;
  for (IdTable::Node* n = m_byId.Head(); n; n = n->next)
    if (as_invite(n->value.Get()) && n->value.Get() != m_syncDialog.Get()) dialogs.push_back(n->value);
  for (auto& held : dialogs) {
    CKSIPDialogInvite* d = static_cast<CKSIPDialogInvite*>(held.Get());
    // An imported INVITE is still waiting, and its transaction is rebuilt before the timers are
    // set.
    if (d->m_importedKind != 0) {
      ksip_trace3("ksip:DLGMNGR:DLG[%d]:R=%d;S=%d:B >> P\n", static_cast<int>(d->GetDialogId()), d->GetRefCount(),
                  static_cast<int>(d->GetKindFlags()));
      ImportCIT(d);
    }
    // A start time of 0 or less means that no session timer was recorded for this dialog.
    if (d->GetSessionTimerStart() <= 0) continue;
    uint32_t full = static_cast<uint32_t>(d->GetSessionInterval()) * 1000u;
    uint32_t elapsed = static_cast<uint32_t>(conn_monotonic_ms() - d->GetSessionTimerStart());
    // Unsigned on purpose of the tests below: with 1800 s, full is 1800000. After 600000 ms,
    // 1200000 remain. After 1795000 ms just 5000 remain, which is raised to 10000. After 1801000
    // ms the difference wraps to 4294966296, above full, so an overdue session gets a whole
    // interval again.
    uint32_t remaining = full - elapsed;
    if (remaining < 10000u) {
      remaining = 10000u + soon;
      soon += 100;
    } else if (remaining > full) {
      remaining = full + overdue;
      overdue += 100;
    }
    d->SetSessionTimers(static_cast<int>(remaining));
  }
}

// Rebuilds the INVITE transaction of a replicated dialog from its stored message texts and
// attaches it to the dialog. A dialog that is not an INVITE dialog is ignored.
void CKSIPDialogManager::ImportCIT(CKSIPDialog* dialog) {
  CKSIPDialogInvite* d = as_invite(dialog);
  if (!d) return;
  int id = static_cast<int>(d->GetDialogId());
  int signature = d->m_importedKind;
  // 1 rebuilds a server transaction and 3 a client transaction, as the choice of server below
  // shows.
  if (signature != 1 && signature != 3) {
    ksip_trace3("ksip:DLGMNGR:DLG[%d]:WRONG CIT SIGNATURE %d;EXIT\n", id, signature);
    return;
  }
  if (d->m_importedInvite.IsEmpty()) {
    ksip_trace3("ksip:DLGMNGR:DLG[%d]:NO INITIAL MESSAGE;EXIT\n", id);
    return;
  }
  CKSString request_text = d->m_importedInvite;
  CKSString response_text = d->m_importedResponse;
  // The stored texts are cleared before anything is parsed, so an import that fails from here on
  // is not tried again at the next role switch.
  d->m_importedKind = 0;
  d->m_importedInvite.Empty();
  d->m_importedResponse.Empty();
  CKSIPWMessageFactory* factory = d->GetMessageFactory();
  CKSIPTransactionManager* transactions = d->GetTransactionManager();
  CKXPtrCOM<CKSIPWMessage> request = parsed_message(factory, request_text);
  if (request.IsEmpty() || !request->IsRequest()) {
    ksip_trace3("ksip:DLGMNGR:DLG[%d]:FAILED TO PARSE CIT INITIAL MESSAGE;EXIT\n", id);
    return;
  }
  bool server = signature == 1;
  // A null transaction manager is handled like a failed creation: the dialog stays, but without
  // the transaction.
  CKSIPTransaction* t = transactions ? transactions->CreateImportedTransaction(d, request.Get(), server) : nullptr;
  if (!t) {
    ksip_trace3("ksip:DLGMNGR:DLG[%d]:FAILED INSTANTIATE CIT;EXIT\n", id);
    return;
  }
  CKXPtrCOM<CKSIPWMessage> response = parsed_message(factory, response_text);
  // The response is optional. A text that parses as a request cannot be one and is dropped, and
  // the import goes on without it.
  if (!response.IsEmpty() && response->IsRequest()) response.Reset();
  CKSString host = d->m_transportHost;
  int port = d->m_transportPort;
  if (server) {
    t->Import(request.Get(), response.Get(), 1);
    d->m_lastRequest = request;
    // Transport type 1 is the unreliable one. Over the others SIP needs no retransmission of
    // requests by the transaction.
    t->SetReliable(d->m_transportType != 1);
    if (!d->m_importedAddress.IsEmpty()) host = d->m_importedAddress;
    // Responses go to the port of the top Via. When it names none, 5060 applies, the default port
    // of SIP.
    port = request->m_topVia.m_port != 0 ? request->m_topVia.m_port : 5060;
    static_cast<CKSIPServerTransaction*>(t)->SetResponseAddress(host.GetString(), port, d->m_transportType);
  } else {
    int status = response.IsEmpty() ? 0 : response->GetStatusCode();
    // A final response, 200 or above, selects 3. A provisional one, or none at all with status 0,
    // selects 2.
    t->Import(request.Get(), response.Get(), status >= 200 ? 3 : 2);
    d->m_initialRequest = request;
    d->m_initialResponse = response;
    // In SIP a CANCEL repeats the top Via of its INVITE, so the dialog gets this value back from
    // the stored request.
    d->m_topVia = request->m_topVia;
  }
  // Without a host or a positive port there is no destination, and the transaction is left without
  // a transport.
  if (!host.IsEmpty() && port > 0) t->AcquireTransport(d->m_transportType, host.GetString(), port);
  TKSIPTransactionDescriptor descriptor;
  descriptor.id = static_cast<uint32_t>(t->GetId());
  descriptor.cseq = request->m_cseqNumber;
  descriptor.side = server ? KSIP_TD_SERVER : KSIP_TD_CLIENT;
  descriptor.method = KSIP_METHOD_INVITE;
  descriptor.transaction = t;
  // The descriptor must be complete by now: it ties the new transaction to the dialog with its id,
  // CSeq number, side and method.
  d->RegisterTransaction(descriptor);
  d->SetNackTransaction(descriptor.id);
  // An address longer than 49 characters is not set as the source. The request is the same object
  // the dialog kept above, so the change shows there too.
  if (!d->m_importedAddress.IsEmpty() && d->m_importedAddress.GetLength() <= 49)
    request->SetSource(d->m_importedAddress.GetString(), request->m_localPort, request->m_sourcePort);
  // Emptied last, because the response address and the request's source are both taken from it.
  d->m_importedAddress.Empty();
  ksip_trace3("ksip:DLG[%d]: NACKTID=%d\n", id, t->GetId());
}
