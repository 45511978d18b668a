// The three events that carry the core's changes to the main frame. The core's threads
// build one on their stack over the record they were given and post it with wxQueueEvent
// on the frame, which queues the event as given: so the poster hands over a Clone, whose
// deep copies (texts, call-flags record) the event owns and frees. The record and its texts
// need to live only for the posting call. The GUI thread dispatches the clone to the
// frame's handler for its type and then deletes it.
#pragma once
#include <wx/event.h>

#include "app/httpapi/KsConnector.h"
#include "endpoint/core/ks_events.h"

class ZavoConnSlot;
class ZavoConnection;
class ZavoFrame;

// An account or mailbox change; the slot is none for connector-mode events.
class ZavoConnEvent : public wxEvent {
 public:
  // The record is copied; its texts are only pointed to until Clone.
  ZavoConnEvent(ZavoConnSlot* slot, const ks_connection_event& record);
  ~ZavoConnEvent() override;
  wxEvent* Clone() const override;

  ZavoConnSlot* Slot() const { return m_slot; }
  const ks_connection_event& Record() const { return m_record; }
  // Posted by the GUI's connection itself (its own "connecting..."), not by the core.
  bool Local() const { return m_local; }
  void SetLocal() { m_local = true; }

 private:
  ZavoConnEvent(const ZavoConnEvent&) = delete;
  ZavoConnSlot* m_slot;
  ks_connection_event m_record;
  bool m_owns_texts = false;
  bool m_local = false;
};

// A call change; the connection is none for connector-mode events.
class ZavoSessionEvent : public wxEvent {
 public:
  ZavoSessionEvent(ZavoConnection* connection, const ks_session_event& record);
  ~ZavoSessionEvent() override;
  wxEvent* Clone() const override;

  ZavoConnection* Connection() const { return m_connection; }
  const ks_session_event& Record() const { return m_record; }

 private:
  ZavoSessionEvent(const ZavoSessionEvent&) = delete;
  ZavoConnection* m_connection;
  ks_session_event m_record;
  bool m_owns_copies = false;
};

// A connector change (type and value); owns nothing.
class ZavoConnectorEvent : public wxEvent {
 public:
  explicit ZavoConnectorEvent(const ks_connector_event& record);
  wxEvent* Clone() const override;

  const ks_connector_event& Record() const { return m_record; }

 private:
  ks_connector_event m_record;
};

// The event types, from the toolkit's counter at program start.
wxDECLARE_EVENT(ZAVO_EVT_CONNECTION, ZavoConnEvent);
wxDECLARE_EVENT(ZAVO_EVT_SESSION, ZavoSessionEvent);
wxDECLARE_EVENT(ZAVO_EVT_CONNECTOR, ZavoConnectorEvent);

// Static event table entries of the three types.
typedef void (wxEvtHandler::*ZavoConnEventFunction)(ZavoConnEvent&);
typedef void (wxEvtHandler::*ZavoSessionEventFunction)(ZavoSessionEvent&);
typedef void (wxEvtHandler::*ZavoConnectorEventFunction)(ZavoConnectorEvent&);
#define ZavoConnEventHandler(func) wxEVENT_HANDLER_CAST(ZavoConnEventFunction, func)
#define ZavoSessionEventHandler(func) wxEVENT_HANDLER_CAST(ZavoSessionEventFunction, func)
#define ZavoConnectorEventHandler(func) wxEVENT_HANDLER_CAST(ZavoConnectorEventFunction, func)
#define EVT_ZAVO_CONNECTION(func) wx__DECLARE_EVT0(ZAVO_EVT_CONNECTION, ZavoConnEventHandler(func))
#define EVT_ZAVO_SESSION(func) wx__DECLARE_EVT0(ZAVO_EVT_SESSION, ZavoSessionEventHandler(func))
#define EVT_ZAVO_CONNECTOR(func) wx__DECLARE_EVT0(ZAVO_EVT_CONNECTOR, ZavoConnectorEventHandler(func))

// Posts a clone of the event to the frame of the application state; false (and nothing
// posted) while there is no frame. Any thread.
bool zavo_post_to_frame(const wxEvent& event);
// The frame is going: from now on nothing is posted to it (a post in flight ends first, so
// its event is among those the frame's handler deletes). GUI thread.
void zavo_forget_frame(ZavoFrame* frame);
