/*
 * Translates between level names, level numbers and bit masks through fixed tables. Name lookups
 * ignore case and share find, which answers null for a null or unknown text.
 */
#include "log_level_names.h"

#include <strings.h>

namespace {

struct LevelText {
  const char* text;
  int level;
  int bit;
};

static const LevelText kLevelTexts[] = {
    {"all", 0, 31},
    {"alarm", 5, 16},
    {"standard", 4, 8},
    {"interaction", 3, 4},
    {"trace", 2, 2},
    {"debug", 1, 1},
    {"none", 6, 0},
    {"yes", 0, 31},
    {"no", 6, 0},
};

static const char* const kVerboseNames[] = {"all", "debug", "trace", "interaction",
                                            "standard", "alarm", "none"};
// Indexed by level: each mask holds the bits of that level and those above it, so 3 gives 4 + 8 +
// 16 = 28.
static const int kVerboseMasks[] = {31, 31, 30, 28, 24, 16, 0};

const LevelText* find(const char* text) {
  if (!text) return nullptr;
  for (const LevelText& row : kLevelTexts)
    if (strcasecmp(row.text, text) == 0) return &row;
  return nullptr;
}

}  // namespace

extern "C" {

int log_verbose_mask(int level) { return level >= 0 && level <= 6 ? kVerboseMasks[level] : 0; }

const char* log_level_name(int level) {
  return level >= 0 && level <= 6 ? kVerboseNames[level] : "none";
}

int log_verbose_level(const char* text) {
  const LevelText* row = find(text);
  return row ? row->level : -1;
}

// Accepts only names of a single level and "none": "all" and "yes" fall out by level 0, "no" by
// its text.
int log_level_from_name(const char* text) {
  const LevelText* row = find(text);
  if (!row || row->level == 0 || strcasecmp(row->text, "no") == 0) return -1;
  return row->level;
}

}  // extern "C"

int log_level_bit(const char* text) {
  const LevelText* row = find(text);
  return row ? row->bit : 0;
}
