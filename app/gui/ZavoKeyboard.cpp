/*
 * Asks the toolkit for the Shift key's state at each call.
 */
#include "ZavoKeyboard.h"

#include <wx/utils.h>

bool IsShiftDown() { return wxGetKeyState(WXK_SHIFT); }
