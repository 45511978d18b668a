// The rows of the frame's tabs: a connection slot in the status tab (user, server, status
// text and state icon of one connection) and a call slot in the calls tab (line button,
// remote party, hang button of one call line), with the plain rules of their looks. The
// frame creates, finds, updates and frees them (ZavoSlots.cpp). GUI thread only; the frame
// owns them through its sizers.
#pragma once
#include <wx/colour.h>
#include <wx/sizer.h>

#include <string>

#include "ZavoImages.h"

class wxBitmapButton;
class wxStaticBitmap;
class wxStaticText;
class ZavoConnection;

// How a connection slot shows a connection state and result code.
struct ZavoConnSlotLook {
  wxColour name_colour;
  wxColour status_colour;
  ZavoImage icon;
};
ZavoConnSlotLook zavo_conn_slot_look(int state, int code);
// The status label: empty without a text, the text itself for codes up to 200, else
// "<code> <text>".
std::string zavo_conn_status_label(int code, const char* text);

// How a call slot shows a session state.
enum ZavoCallSlotKind {
  ZAVO_SLOT_UNCHANGED,  // states 6 to 10 (and unknown ones): nothing changes
  ZAVO_SLOT_IDLE,       // states 0 and 3
  ZAVO_SLOT_BUSY,
};
struct ZavoCallSlotLook {
  ZavoCallSlotKind kind;
  ZavoImage line_image;
  const char* line_tip;
  const char* hang_tip;
  int alarm;  // 1 set, 0 clear, -1 unchanged
};
ZavoCallSlotLook zavo_call_slot_look(int state);

class ZavoConnSlot : public wxBoxSizer {
 public:
  ZavoConnSlot(wxWindow* window, ZavoConnection* connection);
  ~ZavoConnSlot() override;

  wxStaticText* m_user = nullptr;
  wxStaticText* m_server = nullptr;
  wxStaticText* m_status = nullptr;
  wxWindow* m_window;
  wxStaticBitmap* m_icon = nullptr;
  ZavoConnection* m_connection;  // not owned
  ZavoImage m_shown_icon = ZAVO_IMG_BLANK_ICON;
};

class ZavoCallSlot : public wxBoxSizer {
 public:
  ZavoCallSlot(wxWindow* window, int n);
  ~ZavoCallSlot() override;

  bool m_vq_alarm = false;
  wxBitmapButton* m_line_button = nullptr;
  wxBitmapButton* m_hang_button = nullptr;
  wxWindow* m_window;
  int m_call_id = -1;  // -1: free
  wxStaticText* m_status = nullptr;
  ZavoConnection* m_connection = nullptr;  // none in connector mode; not owned
  ZavoImage m_line_image = ZAVO_IMG_IDLE_HANDSET;
};
