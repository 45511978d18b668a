#include "KSeptAccount.h"

#include <atomic>

#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"
#include "core/KsConnection.h"

namespace {

std::atomic<KSeptAccount::Factory> g_factory{nullptr};

}  // namespace

KSeptAccount* KSeptAccount::Create(int id, int app_id, const ks_account_settings* settings) {
  Factory f = g_factory;
  return f ? f(id, app_id, settings) : nullptr;
}

KSeptAccount::Factory KSeptAccount::SetFactory(Factory factory) { return g_factory.exchange(factory); }

KSeptAccount::KSeptAccount(int id, int app_id) : m_id(id), m_app_id(app_id), m_connection(nullptr) {}

KSeptAccount::~KSeptAccount() {
  if (m_connection) m_connection->Detach();
  if (KSeptBase* base = KSeptBase::Instance()) {
    base->OnAccountDeleted(m_id);
  } else {
    ks_account_remove(m_id);
    mxAcct.Lock();
    ks_account_count_add(-1);
    mxAcct.Unlock();
  }
}

int KSeptAccount::Connect() { return 0; }
void KSeptAccount::Close(int) {}
int KSeptAccount::GetState() { return KS_CONNECTION_NONE; }
void KSeptAccount::Register() {}
void KSeptAccount::Unregister() {}
void KSeptAccount::ReRegister() {}
void KSeptAccount::AbortCalls() {}
void KSeptAccount::SubscribeMailboxNow(int) {}
void KSeptAccount::UnsubscribeMailboxNow(int) {}
int KSeptAccount::AutoHold() { return 0; }
int KSeptAccount::NextDialogId() { return 0; }
int KSeptAccount::PrepareSubscribe() { return 0; }
int KSeptAccount::subscribeMailbox(const ks_mailbox_settings*, int*) { return -1; }
int KSeptAccount::unsubscribeMailbox(int) { return -1; }
int KSeptAccount::FindCall(const char*) { return -1; }
int KSeptAccount::FindDialogRef(const char*) { return -1; }
void KSeptAccount::MoveHistory(int) {}

void KSeptAccount::ConnectionEvent(ks_connection_event* event) {
  if (!event) return;
  event->account_id = m_id;
  event->connection_id = m_app_id;
  if (KSeptBase* base = KSeptBase::Instance()) base->OnConnectionEvent(event);
  if (m_connection) m_connection->on_connection_event(event);
}

void KSeptAccount::SessionEvent(ks_session_event* event) {
  if (!event) return;
  event->account_id = m_id;
  event->connection_id = m_app_id;
  if (KSeptBase* base = KSeptBase::Instance()) base->OnSessionEvent(event, nullptr);
  if (m_connection) m_connection->on_session_event(event);
}
