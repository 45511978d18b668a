#include "CKXFSM.h"

// Out of line so that the engine's vtable has one home.
CKXFSM::~CKXFSM() = default;
