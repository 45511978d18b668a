#include "ZavoFocusButton.h"

// clang-format off
wxBEGIN_EVENT_TABLE(ZavoFocusButton, wxBitmapButton)
  EVT_CHAR(ZavoFocusButton::OnChar)
  EVT_SET_FOCUS(ZavoFocusButton::OnSetFocus)
  EVT_KILL_FOCUS(ZavoFocusButton::OnKillFocus)
wxEND_EVENT_TABLE()
// clang-format on

ZavoFocusButton::ZavoFocusButton(wxWindow* parent, wxWindowID id, const wxBitmap& image)
    : wxBitmapButton(parent, id, image, wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW) {}

// The keypad's key handling and images come with the call rows; until then the button
// consumes what it is given.
void ZavoFocusButton::OnChar(wxKeyEvent&) {}
void ZavoFocusButton::OnSetFocus(wxFocusEvent&) {}
void ZavoFocusButton::OnKillFocus(wxFocusEvent&) {}
void ZavoFocusButton::ShowKeypad() {}
