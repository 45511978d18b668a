// The front end's images, compiled in as XPM arrays with a transparent background: the
// 16 x 16 button images, the 32 x 32 connection-state icons and the program's icon. GUI
// thread only; each bitmap and font is made on first use and kept for the process's life.
#pragma once
#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/icon.h>

enum ZavoImage {
  ZAVO_IMG_MENU,
  ZAVO_IMG_MICROPHONE,
  ZAVO_IMG_MUTED_MICROPHONE,
  ZAVO_IMG_IDLE_HANDSET,
  ZAVO_IMG_HANGUP,
  ZAVO_IMG_INCOMING,
  ZAVO_IMG_OUTGOING,
  ZAVO_IMG_CONNECTED,
  ZAVO_IMG_HELD,
  ZAVO_IMG_KEYPAD,
  ZAVO_IMG_BLANK_ICON,
  ZAVO_IMG_READY_ICON,
  ZAVO_IMG_TRYING_ICON,
  ZAVO_IMG_RETRYING_ICON,
  ZAVO_IMG_FAILED_ICON,
  ZAVO_IMG_LOGO,  // the window icon "zvIcon_korvane_logo"
  ZAVO_IMG_COUNT
};

// The XPM data of an image.
const char* const* zavo_image_xpm(ZavoImage image);
const wxBitmap& zavo_bitmap(ZavoImage image);
// The window icon.
wxIcon zavo_program_icon();

// The frame font: the platform's dialog font at 8 points.
const wxFont& zavo_frame_font();
// The slot font: DejaVu Sans, 18 points, bold.
const wxFont& zavo_slot_font();
