// The GUI's control link: a controlling application drives one ZavoConnection through
// it. The controller's server message connects the account, Qready reports it, the call
// verbs run the base's bodies against the connection (audio-only for new calls), SIPunreg
// and SIPreg deactivate and connect it again. Made by ZavoConnection::Delegate on the GUI
// thread; everything else runs on the main-loop thread. Lives for the process (tests
// delete the links with ZavoConnection::DeleteDelegated).
#pragma once
#include "endpoint/core/KSeptCTRL.h"

class ZavoConnection;

class ZavoCTRL : public KSeptCTRL {
 public:
  ZavoCTRL(const char* dn, ZavoConnection* connection, int app_connection_id);

  void server(KsConnection* connection, const char* address, const char* transport) override;
  void OnConnectFailed(int result) override;
  int Qready() override;
  XKVList* call(const char* destination) override;
  XKVList* answer(int call_id) override;
  XKVList* release(int call_id) override;
  XKVList* hold(int call_id) override;
  XKVList* retrieve(int call_id) override;
  XKVList* dtmf(int call_id, const char* digits) override;
  XKVList* INFO(int call_id, const char* type, const char* body) override;
  XKVList* blindXfer(int call_id, const char* destination) override;
  XKVList* startXfer(int call_id, const char* destination) override;
  XKVList* transfer(int call_id, int held_call_id) override;
  XKVList* SIPunreg() override;
  XKVList* SIPreg() override;
  KsConnection* GetConnection() override;
  bool IsInService() override;

 private:
  // 481 "call not found" when the connection has no such call or it has finished; null
  // when the verb may run.
  XKVList* CallGone(int call_id);
  // The verb's reply, or 481 when the call is gone.
  template <typename Verb>
  XKVList* UnlessGone(int call_id, Verb verb);
  // A new call through place (connection, options, dialog id out), audio-only.
  template <typename Place>
  XKVList* PlaceCall(Place place);

  ZavoConnection* m_zavo;
};
