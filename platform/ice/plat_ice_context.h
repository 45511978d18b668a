// What the transports share with the process-wide part (inside the library only).
#pragma once
#include <glib.h>

#include <string>

#include "plat_ice.h"

namespace plat_ice_detail {

// The context of the process; null before plat_ice_init.
GMainContext* context();
// Pool bookkeeping of the live transports.
void pool_charge(size_t bytes);
void pool_release(size_t bytes);
// A TURN password that lines must not show while a transport uses it (counted).
void secret_add(const std::string& secret);
void secret_remove(const std::string& secret);
// A line of this layer's own through the installed writer (level 1..5).
void log_line(int level, const char* format, ...) G_GNUC_PRINTF(2, 3);
// Applies the writer's level to libnice's debug switch (after an agent exists, since the
// first agent reads libnice's environment).
void apply_debug_level();
// Work to run outside any dispatch: at the end of the current poll, or at once when
// no dispatch runs on this thread.
void defer(void (*work)(void*), void* arg);
// Transports alive (for plat_ice_shutdown).
void transport_born();
void transport_gone();

}  // namespace plat_ice_detail
