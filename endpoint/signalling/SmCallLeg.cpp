/*
 * Anchors the leg interface's virtual destructor, and with it the vtable.
 */
#include "SmCallLeg.h"

SmCallLeg::~SmCallLeg() = default;
