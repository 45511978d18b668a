#include "ZavoFocusButton.h"

#include "ZavoAppState.h"
#include "ZavoFrame.h"
#include "ZavoImages.h"
#include "endpoint/core/KsEndpointCore.h"

// clang-format off
wxBEGIN_EVENT_TABLE(ZavoFocusButton, wxBitmapButton)
  EVT_CHAR(ZavoFocusButton::OnChar)
  EVT_SET_FOCUS(ZavoFocusButton::OnSetFocus)
  EVT_KILL_FOCUS(ZavoFocusButton::OnKillFocus)
wxEND_EVENT_TABLE()
// clang-format on

ZavoFocusButton::ZavoFocusButton(wxWindow* parent, wxWindowID id, const wxBitmap& image)
    : wxBitmapButton(parent, id, image, wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW) {}

// The character typed (its Unicode value; the mapping ignores those above 127). The event
// is consumed, so the button never acts on a key.
void ZavoFocusButton::OnChar(wxKeyEvent& event) {
  int c = event.GetUnicodeKey();
  if (c == WXK_NONE) c = event.GetKeyCode();
  if (ZavoFrame* frame = zavo_app().frame.load()) frame->on_keycode_entered(c);
}

void ZavoFocusButton::OnSetFocus(wxFocusEvent&) { ShowKeypad(); }

void ZavoFocusButton::OnKillFocus(wxFocusEvent&) { SetBitmapLabel(zavo_bitmap(ZAVO_IMG_IDLE_HANDSET)); }

void ZavoFocusButton::ShowKeypad() {
  KsEndpointCore* core = zavo_app().core;
  if (core && core->GetActiveCall() >= 1) SetBitmapLabel(zavo_bitmap(ZAVO_IMG_KEYPAD));
}
