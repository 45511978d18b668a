/*
 * Turns key/value lists into the body and headers of the account's PUBLISH requests, and passes
 * the transaction's questions and results on to the account. The forwarding goes through one link
 * pointer: once it is null, each forwarder answers with an empty string, null, false or -1, or
 * drops the notice. BuildBody looks at the list first and hands the form with a ">" pair to
 * BuildRequest; the other form is read directly.
 */
#include "KSeptPublishTRN.h"

#include <string.h>

#include "common2/src/base/xkvlist.h"
#include "sip/stack/message/CKHdrSet.h"
#include "signalling/KSeptAcctSIP.h"

CKSString KSeptPublishLink::GetUser() { return m_account ? m_account->GetUser() : CKSString(); }
VodoPC* KSeptPublishLink::GetPeerConnection() { return m_account ? m_account->GetPeerConnection() : nullptr; }
SIPstackSM* KSeptPublishLink::GetStack() { return m_account ? m_account->GetStack() : nullptr; }
bool KSeptPublishLink::GetCredentials(CKSString& u, CKSString& p) { return m_account && m_account->GetCredentials(u, p); }
int KSeptPublishLink::GetIntOption(const char* n) { return m_account ? m_account->GetIntOption(n) : -1; }
const char* KSeptPublishLink::GetTextOption(const char* n) { return m_account ? m_account->GetTextOption(n) : nullptr; }
XKVList* KSeptPublishLink::GetListOption(const char* n) { return m_account ? m_account->GetListOption(n) : nullptr; }
void KSeptPublishLink::OnTransactionResult(SM_SimpleTRN* t, int r) {
  if (m_account) m_account->OnTransactionResult(t, r);
}
void KSeptPublishLink::PublishDone(SM_SimpleTRN* t) {
  if (m_account) m_account->PublishDone(t);
}
SM_SimpleTRN* KSeptPublishLink::GetPublishTRN(int kind) { return m_account ? m_account->GetPublishTRN(kind) : nullptr; }
void KSeptPublishLink::OnIncomingMessage(SmSIPmessage* m) {
  if (m_account) m_account->OnIncomingMessage(m);
}
void KSeptPublishLink::OnOutgoingMessage(int k, const char* d, int l) {
  if (m_account) m_account->OnOutgoingMessage(k, d, l);
}

// The link base is built before SM_SimpleTRN, so the DN pointer handed over here already points to
// a finished object.
KSeptPublishTRN::KSeptPublishTRN(KSeptAcctSIP* account)
    : KSeptPublishLink(account), SM_SimpleTRN(15, static_cast<KSeptPublishLink*>(this)) {}

int KSeptPublishTRN::BuildBody(XKVList* params, CKHdrSet* headers, CKSString& content_type, CKSString& body) {
  int flag = 0;
  // The report's request list: headers and the body under ">".
  if (params && xkvlist_find(params, ">", &flag)) return BuildRequest(params, headers, content_type, body);
  const char* type = params ? xkvlist_get_string(params, "content-type", &flag) : nullptr;
  const char* text = params ? xkvlist_get_string(params, "body", &flag) : nullptr;
  // Without a "body" text there is nothing to send: -1 is returned and both output strings stay as
  // the caller passed them.
  if (!text) return -1;
  content_type = type ? type : "application/vq-rtcpxr";
  body = text;
  return 0;
}

int KSeptPublishTRN::BuildRequest(XKVList* request, CKHdrSet* headers, CKSString& content_type, CKSString& body) {
  content_type = "application/vq-rtcpxr";
  body.Empty();
  if (!request) return -1;
  int r = 0;
  // The read position lives in the list itself, so a list that was walked before must be rewound
  // or its first pairs would be missed.
  xkvlist_rewind(request);
  while (XKVPair* p = xkvlist_next(request)) {
    const char* text = xkvpair_type(p) == XKV_STRING ? xkvpair_string(p) : nullptr;
    CKSString value;
    if (text)
      value = text;
    else if (xkvpair_type(p) == XKV_INT)
      value = CKSString::Sprintf("%d", xkvpair_int(p));
    else
      continue;  // no text to put anywhere
    // A header that cannot be added sets the result to -1 but does not stop the loop, so the body
    // is still gathered in full. With null headers every header pair counts as such a failure.
    if (xkvpair_key_kind(p) == XKV_KEY_INT) {
      // The list's value takes the place of the stack's own (Max-Forwards is already there).
      if (headers) headers->RemoveHeader(xkvpair_int_key(p));
      if (!headers || headers->AddHeader(xkvpair_int_key(p), value, true) < 0) r = -1;
    } else if (strcmp(xkvpair_key(p), ">") == 0) {
      // Several ">" pairs are joined in list order with nothing between them: ">" = "a" followed
      // by ">" = 5 gives the body "a5".
      body += value;
    } else if (!headers || headers->AddHeaderByName(xkvpair_key(p), value, true) < 0) {
      r = -1;
    }
  }
  return r;
}
