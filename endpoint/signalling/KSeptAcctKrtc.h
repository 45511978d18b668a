// The WebRTC-gateway account: the account base with a KrtcClient in place of a SIP
// stack. Signing in to the gateway takes the place of registration, signing out that
// of unregistration; the TURN server the gateway names wins over the configured one.
//
// Threads: the account table creates it under mxAcct; setup runs on the thread of the
// connect; sign-in, sign-out, the client's callbacks and the exit sequence run on the
// main-loop thread. Close may come from any thread and only posts to the main loop.
#pragma once

#include "signalling/KSeptAccount.h"
#include "signalling/KrtcClient.h"

class KSeptAcctKrtc : public KSeptAccount, public KrtcUser {
 public:
  explicit KSeptAcctKrtc(int id);
  ~KSeptAcctKrtc() override;

  int GetIntOption(const char* name) override;
  const char* GetTextOption(const char* name) override;
  const char* KindName() override { return "Krtc"; }
  // -1 without server, else 0.
  int setup(const ks_account_settings* settings) override;
  void Close(int skip) override;
  void ExitStep() override;
  bool IsBusy() override { return m_client != nullptr; }
  void Register() override;
  void Unregister() override;
  int AutoHold() override;
  int NextDialogId() override;
  uint32_t GetMediaCaps() override;
  // A call leg bound to the client (incoming: for the client's call id and peer); null
  // without a signed-in client.
  KSeptSIPconn* NewCall(int flags, int dialog_id, VodoCallParams* params) override;
  // "INVITE" dials the destination through the owning connection; anything else 2.
  virtual int OnGatewayRequest(const char* name, const char* destination);

  // KrtcUser
  void on_sign_in(int result, const char* text, bool final) override;
  void on_signed_out() override;

  KrtcClient* Client() const { return m_client; }
  const CKSString& Proxy() const { return m_proxy; }
  const CKSString& Query() const { return m_query; }

  // The video part of the codec mask: gateway calls are audio only.
  static constexpr uint32_t kVideoCodecBits = 0xDF000u;

 private:
  KrtcClient* m_client;
  CKSString m_proxy;
  CKSString m_query;
};
