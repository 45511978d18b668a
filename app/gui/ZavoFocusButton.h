// The keypad button of the frame's top row (id 6043): characters typed on it while it has
// the focus become DTMF of the active call; with the focus it shows the keypad image
// during a call. GUI thread only.
#pragma once
#include <wx/bmpbuttn.h>

class ZavoFocusButton : public wxBitmapButton {
 public:
  ZavoFocusButton(wxWindow* parent, wxWindowID id, const wxBitmap& image);

  void OnChar(wxKeyEvent& event);
  void OnSetFocus(wxFocusEvent& event);
  void OnKillFocus(wxFocusEvent& event);
  void ShowKeypad();

 private:
  wxDECLARE_EVENT_TABLE();
};
