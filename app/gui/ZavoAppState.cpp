#include "ZavoAppState.h"

#ifndef ZAVO_VERSION_TEXT
#define ZAVO_VERSION_TEXT "0.0.0"
#endif

const char16_t ZAVO_PRODUCT_NAME[] = u"Korvane Softphone";
const char ZAVO_PRODUCT_NAME_UTF8[] = "Korvane Softphone";
const char ZAVO_APPLICATION_NAME[] = "Korvane-Softphone";

const char* zavo_product_version() { return ZAVO_VERSION_TEXT; }

ZavoAppState& zavo_app() {
  // Never destroyed: the toolkit's exit hooks may still read it after main returns.
  static ZavoAppState* state = new ZavoAppState;
  return *state;
}
