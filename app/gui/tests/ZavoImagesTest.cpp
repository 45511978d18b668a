// The compiled-in images, read back pixel by pixel: sizes, the dominant colours and the
// transparent parts.
#include "ZavoImages.h"

#include <gtest/gtest.h>
#include <wx/image.h>

#include <string>

#include "gui_test_env.h"

namespace {

// Coordinates as wxImage takes them: x runs right and y down from the top left corner, both from 0
// to one less than the image's size.
struct Pixel {
  int x, y;
};

// One row is one colour to look for, not one image: the incoming and outgoing images each have two
// rows, one for the arrow's colour and one for the handset's black. Both sample pixels must lie
// inside the square given by size.
struct ImageCase {
  const char* what;
  ZavoImage image;
  int size;
  const char* colour;       // a colour the image shows (null: none at all)
  Pixel coloured;           // a pixel of that colour
  Pixel transparent;        // a transparent pixel
  bool single_colour;       // every opaque pixel has the colour
};

const ImageCase kImages[] = {
    {"menu", ZAVO_IMG_MENU, 16, "#000000", {7, 3}, {7, 5}, true},
    {"microphone", ZAVO_IMG_MICROPHONE, 16, "#000000", {7, 4}, {0, 0}, true},
    {"muted microphone", ZAVO_IMG_MUTED_MICROPHONE, 16, "#000000", {1, 1}, {14, 0}, true},
    {"idle handset", ZAVO_IMG_IDLE_HANDSET, 16, "#8B9199", {1, 3}, {15, 0}, true},
    {"hang-up", ZAVO_IMG_HANGUP, 16, "#000000", {2, 2}, {7, 0}, true},
    {"incoming arrow", ZAVO_IMG_INCOMING, 16, "#E21200", {14, 1}, {15, 15}, false},
    {"incoming handset", ZAVO_IMG_INCOMING, 16, "#000000", {1, 3}, {15, 15}, false},
    {"outgoing arrow", ZAVO_IMG_OUTGOING, 16, "#004EEC", {14, 1}, {15, 15}, false},
    {"outgoing handset", ZAVO_IMG_OUTGOING, 16, "#000000", {1, 3}, {15, 15}, false},
    {"connected", ZAVO_IMG_CONNECTED, 16, "#000000", {1, 3}, {15, 15}, true},
    {"held", ZAVO_IMG_HELD, 16, "#000000", {10, 2}, {12, 2}, true},
    {"keypad", ZAVO_IMG_KEYPAD, 16, "#000000", {2, 1}, {4, 1}, true},
    {"ready disc and its 'i'", ZAVO_IMG_READY_ICON, 32, "#5EA515", {5, 16}, {16, 8}, true},
    {"trying disc and its '?'", ZAVO_IMG_TRYING_ICON, 32, "#004DEC", {5, 16}, {16, 24}, true},
    {"retrying triangle and its '!'", ZAVO_IMG_RETRYING_ICON, 32, "#EDA008", {16, 28}, {16, 12}, true},
    {"failed disc and its '!'", ZAVO_IMG_FAILED_ICON, 32, "#E21100", {5, 16}, {16, 10}, true},
    {"program icon", ZAVO_IMG_LOGO, 32, "#E8501E", {16, 2}, {0, 0}, false},
};

// Gives the pixel's colour in the table's spelling, with a hash and capital digits, so that the
// two compare as text: red 0x8B, green 0x91 and blue 0x99 give "#8B9199". Those seven characters
// and the closing zero fill the buffer exactly.
std::string hex(const wxImage& image, int x, int y) {
  char text[8];
  snprintf(text, sizeof text, "#%02X%02X%02X", image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
  return text;
}

TEST(ZavoImages, SizesColoursAndTransparency) {
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(c.what);
    const wxBitmap& bitmap = zavo_bitmap(c.image);
    // An assertion, because nothing below can be read from an invalid bitmap; it ends the whole
    // test, so the rows after the failing one are not tried.
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_EQ(bitmap.GetWidth(), c.size);
    EXPECT_EQ(bitmap.GetHeight(), c.size);
    const wxImage image = bitmap.ConvertToImage();
    // wxImage counts a pixel as transparent when its alpha is under its default threshold of 128.
    // A half-faded edge pixel at or above that is opaque here, and in a single-colour image it
    // must have the exact colour too.
    EXPECT_FALSE(image.IsTransparent(c.coloured.x, c.coloured.y));
    EXPECT_EQ(hex(image, c.coloured.x, c.coloured.y), c.colour);
    EXPECT_TRUE(image.IsTransparent(c.transparent.x, c.transparent.y));
    if (!c.single_colour) continue;
    // Counts the pixels really compared, so a wholly transparent image cannot get through the loop
    // by having nothing to compare.
    int opaque = 0;
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) {
        if (image.IsTransparent(x, y)) continue;
        ++opaque;
        EXPECT_EQ(hex(image, x, y), c.colour) << x << "," << y;
      }
    EXPECT_GT(opaque, 0);
  }
}

TEST(ZavoImages, BlankIconIsFullyTransparent) {
  const wxBitmap& bitmap = zavo_bitmap(ZAVO_IMG_BLANK_ICON);
  // The loops below run to a fixed 32, so the size has to hold before any pixel is read.
  ASSERT_EQ(bitmap.GetSize(), wxSize(32, 32));
  const wxImage image = bitmap.ConvertToImage();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) EXPECT_TRUE(image.IsTransparent(x, y)) << x << "," << y;
}

TEST(ZavoImages, EachBitmapIsMadeOnceAndTheIconFromTheLogo) {
  // Compares addresses, not contents: a second call must hand back the same object, and so must
  // the frame font below.
  EXPECT_EQ(&zavo_bitmap(ZAVO_IMG_MENU), &zavo_bitmap(ZAVO_IMG_MENU));
  const wxIcon icon = zavo_program_icon();
  ASSERT_TRUE(icon.IsOk());
  EXPECT_EQ(icon.GetWidth(), 32);
  EXPECT_EQ(&zavo_frame_font(), &zavo_frame_font());
  EXPECT_EQ(zavo_frame_font().GetPointSize(), 8);
  EXPECT_EQ(zavo_slot_font().GetPointSize(), 18);
  EXPECT_EQ(zavo_slot_font().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(zavo_slot_font().GetFaceName(), "DejaVu Sans");
}

}  // namespace
