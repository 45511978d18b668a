// The keyboard state the window-message handling asks for. GUI thread.
#pragma once

// Whether a Shift key is held down now (the toolkit reads the X server's key map).
bool IsShiftDown();
