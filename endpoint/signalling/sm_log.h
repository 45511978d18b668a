// The SIP side's log lines into the common log sink (id 0). Formats may carry the sink's
// "%.3T" time stamp, which printf does not know, so this wrapper is not format-checked.
#pragma once

void sm_log(const char* format, ...);
