// The log library's C interface. The rest of the program never holds a log server by
// pointer: it holds an int handle, and every function below looks the server up in the
// handle table, holds the server's lock for the call and then drops its reference.
//
// Any thread may call any function; calls on one server are serialised by its lock.
// The process default application name is not locked: set it before logging starts.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "TLogServer.h"
#include "common2/src/base/kvlist.h"

extern "C" {

// Creation and configuration.
// Collects "-log-<name> <value>" pairs into a "log" section of the option list:
// 0; 3 for a count of 0 or less; 29 when the list already has a "log" section.
int log_parse_options(int argc, char** argv, TLogApplication* application);
int log_create(int* handle, const TLogApplication* application, const TKVList* params);
// 0 and the handle; 29 for a null out pointer; 10 without memory; 17 when creation
// failed unexpectedly; otherwise the server's own error (the server is destroyed).
int log_create_ex(int* handle, const TLogApplication* application, const TKVList* params,
                  const char* message_file, const char* version, const char* app_version);
int log_configure(int handle, const TLogApplication* application, const TKVList* params);
int log_configure_ex(int handle, const TLogApplication* application, const void* extra,
                     const TKVList* params);
int log_close(int handle);

// Writing; 11 for an invalid handle unless said otherwise.
int log_write(int handle, int id, va_list args);
int log_vwrite(int handle, int id, va_list* args);
// 0 for an invalid handle, 28 when writing failed unexpectedly.
int log_write_safe(int handle, int id, ...);
int log_write_attrs(int handle, int id, int length, const void* data, int kind, va_list args);
int log_write_attrs_fmt(int handle, int id, int length, const void* data, int kind, ...);
// The buffer, or null for an invalid handle or a null buffer.
char* log_format_message(int handle, int id, char* buffer, int length, ...);
char* log_vformat_message(int handle, int id, char* buffer, int length, va_list args);
// The sum of the outputs' results.
int log_printf(int handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_vprintf(int handle, const char* format, va_list args);
int log_write_raw(int handle, const void* data, int length);
// 1 when the bookmark line was not written (its log_printf gave 0 or less), else 0.
int log_bookmark(int handle, const char* text);

// Control and queries.
int log_reset_outputs(int handle);  // always 0
int log_flush(int handle);
int log_register_messages(int handle, const TLogMessageRow* table, int count);
// 1 when the server was running, 0 when suspended; -1 for an invalid handle or a
// server in neither state.
int log_enable(int handle, int on);
uint32_t log_get_verbose_mask(int handle);  // 0 for an invalid handle
// which 0: "common.lms", 1: the application's message file; other values 29.
int log_get_load_status(int handle, int which);
const char* log_get_message_file(int handle);
void log_set_host_name(int handle, const char* text);
// Handle 0 sets the process default application name.
int log_set_app_name(int handle, const char* text);
// The server's own application name, else the process default (may be null).
const char* log_app_name(const TLogServer* server);
// "debug_message_header" with 0 or 1 sets the debug-header flag; other names are
// stored as properties. 0; 29 for a null name or value or a bad flag value.
int log_set_property(int handle, const char* name, const char* value);
// The time as the server's stamp text, cut to size - 1 and NUL-ended; the characters
// written, 0 for a null buffer or an invalid handle.
int log_format_stamp(int handle, int64_t seconds, char* buffer, int size);
const char* log_lib_version(void);

}  // extern "C"
