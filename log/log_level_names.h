// Level names, verbose masks and the level texts of the "log" options.
#pragma once

// Verbose level 6: nothing is written.
#define LOG_VERBOSE_NONE 6

extern "C" {

// The bits of the verbose level and of every more important level (0 for levels
// outside 0..5).
int log_verbose_mask(int level);
const char* log_level_name(int level);
// The verbose level of an option text ("all" .. "none", "yes", "no"), or -1.
int log_verbose_level(const char* text);
// The level of a reassignment value ("alarm" .. "debug", "none"), or -1.
int log_level_from_name(const char* text);

}  // extern "C"

// The single-level bit of an option text (31 for "all" and "yes", 0 otherwise unknown).
int log_level_bit(const char* text);
