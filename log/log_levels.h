// Level numbers of log messages; a level's mask bit is 1 << (level - 1).
#pragma once

enum {
  LOG_LEVEL_NONE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_TRACE = 2,
  LOG_LEVEL_INTERACTION = 3,
  LOG_LEVEL_STANDARD = 4,
  LOG_LEVEL_ALARM = 5
};
