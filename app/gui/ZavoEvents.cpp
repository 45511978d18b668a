/*
 * Deep-copies event records so that they outlive the call that posted them, and hands the copies
 * to the frame's queue. An event built over a record only borrows its pointers; Clone replaces
 * them with copies of its own and marks the new event as their owner, and the destructors free
 * only what is so marked. Posting and forgetting the frame share one lock, so the frame cannot be
 * withdrawn between its lookup and the queueing.
 */
#include "ZavoEvents.h"

#include <string.h>

#include <mutex>

#include "ZavoAppState.h"
#include "ZavoFrame.h"

wxDEFINE_EVENT(ZAVO_EVT_CONNECTION, ZavoConnEvent);
wxDEFINE_EVENT(ZAVO_EVT_SESSION, ZavoSessionEvent);
wxDEFINE_EVENT(ZAVO_EVT_CONNECTOR, ZavoConnectorEvent);

namespace {

// An absent text stays absent.
const char* duplicate(const char* text) { return text ? strdup(text) : nullptr; }

// Pairs with strdup, hence free and not delete; free accepts null, so absent texts need no test.
void release(const char* text) { free(const_cast<char*>(text)); }

}  // namespace

ZavoConnEvent::ZavoConnEvent(ZavoConnSlot* slot, const ks_connection_event& record)
    : wxEvent(0, ZAVO_EVT_CONNECTION), m_slot(slot), m_record(record) {}

ZavoConnEvent::~ZavoConnEvent() {
  if (!m_owns_texts) return;
  release(m_record.text);
  release(m_record.messages_waiting);
  release(m_record.message_account);
  release(m_record.voice_message);
}

wxEvent* ZavoConnEvent::Clone() const {
  ZavoConnEvent* copy = new ZavoConnEvent(m_slot, m_record);
  // The base part is built anew, not copied, so the event object must be carried over by hand.
  copy->SetEventObject(GetEventObject());
  copy->m_record.text = duplicate(m_record.text);
  copy->m_record.messages_waiting = duplicate(m_record.messages_waiting);
  copy->m_record.message_account = duplicate(m_record.message_account);
  copy->m_record.voice_message = duplicate(m_record.voice_message);
  // Set once all four pointers are replaced: before that, the copy would claim texts that belong
  // to this event or its poster.
  copy->m_owns_texts = true;
  copy->m_local = m_local;
  return copy;
}

ZavoSessionEvent::ZavoSessionEvent(ZavoConnection* connection, const ks_session_event& record)
    : wxEvent(0, ZAVO_EVT_SESSION), m_connection(connection), m_record(record) {}

ZavoSessionEvent::~ZavoSessionEvent() {
  if (!m_owns_copies) return;
  release(m_record.sip_call_id);
  release(m_record.remote_party);
  // Clone allocates the flags with new, so they go with delete while the texts go with free.
  delete m_record.flags;
}

wxEvent* ZavoSessionEvent::Clone() const {
  ZavoSessionEvent* copy = new ZavoSessionEvent(m_connection, m_record);
  copy->SetEventObject(GetEventObject());
  copy->m_record.sip_call_id = duplicate(m_record.sip_call_id);
  copy->m_record.remote_party = duplicate(m_record.remote_party);
  // The core never passes a null flags record; a clone still gets one, so the handler
  // need not ask.
  copy->m_record.flags = m_record.flags ? new ks_call_flags(*m_record.flags) : new ks_call_flags{-1, 0, -1};
  copy->m_owns_copies = true;
  return copy;
}

ZavoConnectorEvent::ZavoConnectorEvent(const ks_connector_event& record)
    : wxEvent(0, ZAVO_EVT_CONNECTOR), m_record(record) {}

wxEvent* ZavoConnectorEvent::Clone() const {
  ZavoConnectorEvent* copy = new ZavoConnectorEvent(m_record);
  copy->SetEventObject(GetEventObject());
  return copy;
}

namespace {
// Held while a post reaches the frame and while the frame is forgotten.
std::mutex g_post_lock;
}  // namespace

bool zavo_post_to_frame(const wxEvent& event) {
  std::lock_guard<std::mutex> hold(g_post_lock);
  ZavoFrame* frame = zavo_app().frame.load();
  if (!frame) return false;
  // wxQueueEvent takes the event as it is: the clone is made here, on the posting thread.
  wxQueueEvent(frame->GetEventHandler(), event.Clone());
  return true;
}

void zavo_forget_frame(ZavoFrame* frame) {
  std::lock_guard<std::mutex> hold(g_post_lock);
  // Clears the pointer only if it still names this frame; another frame registered meanwhile
  // stays.
  zavo_app().frame.compare_exchange_strong(frame, nullptr);
}
