/*
 * Turns the compiled-in XPM tables into bitmaps, the window icon and two fonts. zavo_bitmap builds
 * a bitmap at its first request and then hands out the same one, and the program icon is copied
 * from that cache.
 */
#include "ZavoImages.h"

#include <wx/settings.h>

#include "ZavoImageData.inc"

namespace {

// The enum value is the index, so the rows must keep the order of ZavoImage. A new image needs its
// row at the same position, and callers must pass a value below ZAVO_IMG_COUNT.
const char* const* const kImages[ZAVO_IMG_COUNT] = {
    xpm_menu,         xpm_microphone,   xpm_muted_microphone, xpm_idle_handset, xpm_hangup,       xpm_incoming,
    xpm_outgoing,     xpm_connected,    xpm_held,             xpm_keypad,       xpm_blank_icon,   xpm_ready_icon,
    xpm_trying_icon,  xpm_retrying_icon, xpm_failed_icon,     xpm_korvane_logo,
};

}  // namespace

const char* const* zavo_image_xpm(ZavoImage image) { return kImages[image]; }

const wxBitmap& zavo_bitmap(ZavoImage image) {
  // Kept for the process's life: the toolkit shares bitmap data with every control that
  // shows it.
  static wxBitmap* bitmaps[ZAVO_IMG_COUNT] = {};
  if (!bitmaps[image]) bitmaps[image] = new wxBitmap(kImages[image]);
  return *bitmaps[image];
}

wxIcon zavo_program_icon() {
  wxIcon icon;
  icon.CopyFromBitmap(zavo_bitmap(ZAVO_IMG_LOGO));
  return icon;
}

const wxFont& zavo_frame_font() {
  static wxFont* font = nullptr;
  if (!font) {
    font = new wxFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    font->SetPointSize(8);
  }
  return *font;
}

const wxFont& zavo_slot_font() {
  static wxFont* font = nullptr;
  if (!font) font = new wxFont(wxFontInfo(18).Family(wxFONTFAMILY_SWISS).Bold().FaceName("DejaVu Sans"));
  return *font;
}
