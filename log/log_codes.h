// Result codes of the log library's own functions.
#pragma once

enum {
  LOG_OK = 0,
  LOG_ERR_NO_MEMORY = 10,
  LOG_ERR_NO_SUCH_ID = 11,
  LOG_ERR_OUTPUT_FILE = 16,       // an output's log file did not open
  LOG_ERR_FILE_OPEN = 17,
  LOG_ERR_FAILED = 28,            // a null or unknown output, entry or factory; an exception while writing
  LOG_ERR_BAD_ARGUMENT = 29,
  LOG_ERR_NO_FILE = 30,
  LOG_ERR_BAD_FILE = 31,
  LOG_ERR_CRC = 32,
  LOG_ERR_SET_LOADED = 33,
};
