/*
 * Checks an exception event and writes its status, OS error and optional address as one line of
 * text. The checks run before the first write, so a refused call leaves the message and both
 * outputs untouched.
 */
#include "ConnEvent.h"

#include <stdio.h>

#include "api/ConnStatus.h"
#include "api/conn_trace.h"

static const char kUnit[] = "ConnEvent";

extern "C" {

int ConnGetErrorText(const CONN_EVENT* event, char* msg, int size, int* status, int* os_error) {
  if (!msg) {
    CONN_ARG_NULL(kUnit, "msg");
    return CONN_ERR_ARG;
  }
  if (size < CONN_MIN_ERROR_STRING) {
    CONN_ARG_VALUE(kUnit, "size >= CONN_MIN_ERROR_STRING");
    return CONN_ERR_ARG;
  }
  if (!event) {
    CONN_ARG_NULL(kUnit, "event");
    return CONN_ERR_ARG;
  }
  if (event->event != CONN_EVENT_EXCEPTION) {
    CONN_ARG_VALUE(kUnit, "event->event==CONN_EVENT_EXCEPTION");
    return CONN_ERR_ARG;
  }
  if (!event->data) {
    CONN_ARG_NULL(kUnit, "event->data");
    return CONN_ERR_ARG;
  }
  // The exact size must match before data is read as a PORT_ERROR_INFO, since the pointer itself
  // carries no type.
  if (event->size != static_cast<int32_t>(sizeof(PORT_ERROR_INFO))) {
    CONN_ARG_VALUE(kUnit, "event->size == sizeof( PORT_ERROR_INFO)");
    return CONN_ERR_ARG;
  }
  msg[0] = '\0';
  const PORT_ERROR_INFO* info = static_cast<const PORT_ERROR_INFO*>(event->data);
  if (status) *status = info->status;
  if (os_error) *os_error = info->os_error;
  char buffer[300];
  // The address text may lie in buffer, which therefore has to live until snprintf has run.
  // Without an address the line ends in an empty field.
  const char* where = info->address ? conn_address_text(info->address, buffer, sizeof(buffer)) : "";
  snprintf(msg, static_cast<size_t>(size), "connlib exception - %s (%d) os err - %s(%d) %s\n",
           conn_status_name(info->status), info->status, conn_errno_name(info->os_error), info->os_error, where);
  return CONN_SUCCESS;
}

}  // extern "C"
