// Events with manual or automatic reset over POSIX threads; waits run on
// CLOCK_MONOTONIC, so moving the wall clock never shortens or stretches them.
#pragma once
#include <cstdint>

namespace plat {

struct Event;
Event* event_create(bool initially_set, bool manual_reset);  // null when refused
void event_destroy(Event* event);
void event_set(Event* event);
void event_reset(Event* event);
// true when the event was set within timeout_ms (negative: no limit). An
// automatic-reset event is cleared by the wait that sees it.
bool event_wait(Event* event, int64_t timeout_ms);

}  // namespace plat
