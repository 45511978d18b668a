// Result codes of the log library's own functions.
#pragma once

enum {
  LOG_OK = 0,
  LOG_ERR_NOT_MADE = 3,           // no output could be made; no arguments to parse
  LOG_ERR_NO_HANDLE = 9,          // no free handle; no application description
  LOG_ERR_NO_MEMORY = 10,
  LOG_ERR_NO_SUCH_ID = 11,        // an id or handle that is not in its table
  LOG_ERR_EVENT_LOG = 15,         // the event log (system log) did not open
  LOG_ERR_OUTPUT_FILE = 16,       // an output's log file did not open
  LOG_ERR_FILE_OPEN = 17,
  LOG_ERR_CREATE = 17,            // an exception while creating a server
  LOG_ERR_FILE_CLOSE = 18,        // no file to close, or closing failed
  LOG_ERR_FAILED = 28,            // a null or unknown output, entry or factory; an exception while writing
  LOG_ERR_BAD_ARGUMENT = 29,
  LOG_ERR_NO_FILE = 30,
  LOG_ERR_BAD_FILE = 31,
  LOG_ERR_CRC = 32,
  LOG_ERR_SET_LOADED = 33,
  LOG_ERR_TOO_SMALL = 34,         // the buffer is too small; the size needed is given back
  LOG_ERR_TIMER_ARG = 1014,       // not a timer event, no timer id: the connection library's bad-argument code
};
