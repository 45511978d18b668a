/*
 * Carries a controlling application's requests to one ZavoConnection and returns status replies.
 * Verbs on an existing call first ask the connection whether the call is still there and otherwise
 * run the base class's body. New calls share one path that picks the connection and the dial
 * options. The account is connected when the controller's server message arrives, and SIPunreg and
 * SIPreg later drop and restore it with the address the base has kept.
 */
#include "ZavoCTRL.h"

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "endpoint/core/KsEndpointCore.h"
#include "endpoint/core/KsLogger.h"

ZavoCTRL::ZavoCTRL(const char* dn, ZavoConnection* connection, int app_connection_id)
    : KSeptCTRL(dn, connection, app_connection_id), m_zavo(connection) {}

void ZavoCTRL::server(KsConnection*, const char* address, const char* transport) {
  // The link is reported up only when connecting was accepted; other results reach the user
  // through the connection's own state event.
  if (m_zavo->connect_configured(address, transport) == KS_SUCCESS) OnLink(m_zavo->GetAccountId(), 1);
}

void ZavoCTRL::OnConnectFailed(int result) {
  ks_log(KS_LOG_ERROR, "ZavoCTRL:connect-failed(%d)", result);
  // This runs on the main-loop thread, so the quit is posted to the frame and not carried out
  // here.
  if (zavo_app().core) ZavoEndpoint::PostCommand(ZAVO_CMD_QUIT);
}

// -1 while connecting, 0 when ready, and 488 for the remaining states, standalone among them.
int ZavoCTRL::Qready() {
  const int state = m_zavo->GetState();
  if (state == KS_CONNECTION_TRYING) return -1;
  if (state == KS_CONNECTION_READY) return 0;
  return 488;
}

XKVList* ZavoCTRL::CallGone(int call_id) {
  const int state = m_zavo->GetCallState(call_id);
  if (state != KS_SESSION_UNKNOWN && state != KS_SESSION_DISCONNECTED) return nullptr;
  return ks_ctrl_reply_status(481, "call not found");
}

template <typename Verb>
XKVList* ZavoCTRL::UnlessGone(int call_id, Verb verb) {
  // The verb runs only when CallGone has made no reply, so one request yields one reply list.
  XKVList* gone = CallGone(call_id);
  return gone ? gone : verb();
}

// New calls of the window's links are audio-only; the one-shot text goes with them.
template <typename Place>
XKVList* ZavoCTRL::PlaceCall(Place place) {
  XKVList* refusal = nullptr;
  KsConnection* connection = VerbConnection(&refusal);
  if (!connection) return refusal;
  // A local copy, because dial points into its text until place has returned.
  const CKSString options = GetDialOptions();
  const ks_dial_options dial{0, options.IsEmpty() ? nullptr : options.GetString()};
  long dialog = 0;
  // The dialog id is read after the call has set it.
  const int r = place(connection, &dial, &dialog);
  return VerbResult(r, static_cast<int>(dialog));
}

XKVList* ZavoCTRL::call(const char* destination) {
  return PlaceCall([&](KsConnection* c, const ks_dial_options* dial, long* dialog) {
    return c->dial(destination, dial, dialog);
  });
}

XKVList* ZavoCTRL::startXfer(int call_id, const char* destination) {
  // The existing call is checked before a connection is chosen, so a finished call answers 481
  // whatever the state of the link.
  return UnlessGone(call_id, [&] {
    return PlaceCall([&](KsConnection* c, const ks_dial_options* dial, long* dialog) {
      return c->transfer_init(call_id, destination, dial, dialog);
    });
  });
}

XKVList* ZavoCTRL::answer(int call_id) {
  // The base is named explicitly; a plain answer(call_id) would enter this override again without
  // end. The verbs below do the same.
  return UnlessGone(call_id, [&] { return KSeptCTRL::answer(call_id); });
}

XKVList* ZavoCTRL::release(int call_id) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::release(call_id); });
}

XKVList* ZavoCTRL::hold(int call_id) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::hold(call_id); });
}

XKVList* ZavoCTRL::retrieve(int call_id) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::retrieve(call_id); });
}

XKVList* ZavoCTRL::dtmf(int call_id, const char* digits) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::dtmf(call_id, digits); });
}

XKVList* ZavoCTRL::INFO(int call_id, const char* type, const char* body) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::INFO(call_id, type, body); });
}

XKVList* ZavoCTRL::blindXfer(int call_id, const char* destination) {
  return UnlessGone(call_id, [&] { return KSeptCTRL::blindXfer(call_id, destination); });
}

XKVList* ZavoCTRL::transfer(int call_id, int held_call_id) {
  XKVList* gone = CallGone(call_id);
  // The held call is looked up only if the first one exists, so a second 481 reply is not created
  // and lost.
  if (!gone) gone = CallGone(held_call_id);
  return gone ? gone : KSeptCTRL::transfer(call_id, held_call_id);
}

XKVList* ZavoCTRL::SIPunreg() {
  m_zavo->Deactivate();
  // The reply confirms that the request was taken, not that the unregistration has completed.
  return ks_ctrl_reply_status(200, "unregistering");
}

XKVList* ZavoCTRL::SIPreg() {
  const CKSString& address = ServerAddress();
  const CKSString& transport = ServerTransport();
  // Empty texts are passed on as null, the form in which connect_configured receives an absent
  // value.
  const int r = m_zavo->connect_configured(address.IsEmpty() ? nullptr : address.GetString(),
                                           transport.IsEmpty() ? nullptr : transport.GetString());
  if (r != KS_SUCCESS) return ks_ctrl_reply_status(500, "cannot register");
  OnLink(m_zavo->GetAccountId(), 1);
  return ks_ctrl_reply_status(200, "registering");
}

KsConnection* ZavoCTRL::GetConnection() { return m_zavo; }

// Narrower than ZavoEndpoint::IsUsable, which also accepts a standalone connection.
bool ZavoCTRL::IsInService() { return m_zavo->GetState() == KS_CONNECTION_READY; }
