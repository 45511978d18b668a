/*
 * Offers the log library as C functions that take an integer handle. Most calls follow one path: a
 * TLogHandleGuard finds the server for the handle, a null server ends the call with an error or a
 * neutral result, and otherwise a TLogServer method does the work while the guard is in scope.
 * Handles come from log_create_ex and end in log_close. log_parse_options serves the step before
 * that, turning command-line arguments into options of the application record. The default
 * application name is the only state kept here outside the servers.
 */
#include "log_api.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "log_diagnostics.h"
#include "log_handle_table.h"
#include "log_codes.h"

namespace {

// Set before logging starts; read by servers without an application name of their own.
char* g_default_app_name = nullptr;

// A plain pointer has no destructor, so this object frees the default name when static objects are
// destroyed at exit.
struct DefaultNameRelease {
  ~DefaultNameRelease() { free(g_default_app_name); }
} g_default_release;

const char kLogPrefix[] = "-log-";
const int kLogPrefixLength = int(sizeof kLogPrefix - 1);

// Accepts a decimal number that fills the whole text, apart from leading white space and trailing
// blanks or tabs: "1 " gives 1, while "1x" and "" are refused. On failure *out keeps its value.
bool parse_int(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = n;
  return true;
}

}  // namespace

extern "C" {

// ---- Creation and configuration ----

int log_parse_options(int argc, char** argv, TLogApplication* application) {
  if (argc <= 0) return LOG_ERR_NOT_MADE;
  if (!application || !argv) return LOG_ERR_BAD_ARGUMENT;
  if (!application->name && argv[0]) application->name = strdup(argv[0]);
  if (!application->options) {
    application->options = kvlist_new();
    if (!application->options) return LOG_ERR_NO_MEMORY;
  }
  // An existing "log" list is refused rather than merged, so a second call fails once the first
  // has stored pairs.
  if (kvlist_find_typed(application->options, "log", KVLIST_LIST, nullptr)) return LOG_ERR_BAD_ARGUMENT;
  TKVList* found = kvlist_new();
  if (!found) return LOG_ERR_NO_MEMORY;
  int pairs = 0;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    // The rest of the argument after the prefix is the key: "-log-level 3" stores "level" with the
    // value "3".
    if (!a || strncmp(a, kLogPrefix, kLogPrefixLength) != 0) continue;
    // A last option without a value is ignored, not reported.
    if (i + 1 >= argc || !argv[i + 1]) continue;
    if (kvlist_add_string(found, a + kLogPrefixLength, argv[i + 1]) > 0) ++pairs;
    // Steps over the value, so that one which itself starts with "-log-" is not read as an option.
    ++i;
  }
  // Without pairs no "log" list is added, and a later call can still supply one.
  if (pairs > 0) kvlist_add_list(application->options, "log", found);
  kvlist_free(found);
  return 0;
}

int log_create(int* handle, const TLogApplication* application, const TKVList* params) {
  return log_create_ex(handle, application, params, nullptr, nullptr, nullptr);
}

int log_create_ex(int* handle, const TLogApplication* application, const TKVList* params,
                  const char* message_file, const char* version, const char* app_version) {
  if (!handle) return LOG_ERR_BAD_ARGUMENT;
  try {
    TLogServer* server = new (std::nothrow) TLogServer();
    if (!server) return LOG_ERR_NO_MEMORY;
    // The server is locked for the whole of its initialisation, since it can have a handle, and so
    // be reachable, before logInitServer returns.
    server->Lock();
    const int r = server->logInitServer(application, params, message_file, version, app_version);
    server->Unlock();
    if (r != 0) {
      // A server that got a handle is owned by the table: closing it frees it.
      if (server->m_handle == 0 || log_close_handle(server->m_handle) != 0) delete server;
      return r;
    }
    *handle = server->m_handle;
    return 0;
  } catch (...) {
    // An exception must not leave through the C interface, so it becomes a code.
    return LOG_ERR_CREATE;
  }
}

int log_configure(int handle, const TLogApplication* application, const TKVList* params) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->Configure(application, params, nullptr);
}

int log_configure_ex(int handle, const TLogApplication* application, const void* extra,
                     const TKVList* params) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->Configure(application, params, extra);
}

int log_close(int handle) { return log_close_handle(handle); }

// ---- Writing ----

int log_write(int handle, int id, va_list args) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->WriteMessageV(id, nullptr, args);
}

int log_vwrite(int handle, int id, va_list* args) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  if (!args) return LOG_ERR_BAD_ARGUMENT;
  return guard.server()->WriteMessageV(id, nullptr, *args);
}

// Differs from log_write in two ways: an unknown handle gives 0 instead of LOG_ERR_NO_SUCH_ID, and
// an exception is turned into LOG_ERR_FAILED.
int log_write_safe(int handle, int id, ...) {
  try {
    TLogHandleGuard guard(handle);
    if (!guard.server()) return 0;
    va_list args;
    va_start(args, id);
    const int r = guard.server()->WriteMessageV(id, nullptr, args);
    va_end(args);
    return r;
  } catch (...) {
    return LOG_ERR_FAILED;
  }
}

int log_write_attrs(int handle, int id, int length, const void* data, int kind, va_list args) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  // The descriptor lives in this stack frame and carries the caller's data pointer and length on
  // unchecked.
  const TLogAttrDescriptor attributes{length, data, kind, nullptr, nullptr};
  return guard.server()->WriteMessageV(id, &attributes, args);
}

int log_write_attrs_fmt(int handle, int id, int length, const void* data, int kind, ...) {
  va_list args;
  va_start(args, kind);
  const int r = log_write_attrs(handle, id, length, data, kind, args);
  va_end(args);
  return r;
}

char* log_format_message(int handle, int id, char* buffer, int length, ...) {
  va_list args;
  va_start(args, length);
  char* r = log_vformat_message(handle, id, buffer, length, args);
  va_end(args);
  return r;
}

// Null means an unknown handle or a null buffer, and the buffer is then untouched; length is
// passed on as given.
char* log_vformat_message(int handle, int id, char* buffer, int length, va_list args) {
  TLogHandleGuard guard(handle);
  if (!guard.server() || !buffer) return nullptr;
  return guard.server()->FormatMessage(id, buffer, length, args);
}

int log_printf(int handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = log_vprintf(handle, format, args);
  va_end(args);
  return r;
}

int log_vprintf(int handle, const char* format, va_list args) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->PrintV(format, args);
}

int log_write_raw(int handle, const void* data, int length) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->WriteRaw(data, length);
}

int log_bookmark(int handle, const char* text) {
  return log_printf(handle, "Log bookmark %s\n", text ? text : "") <= 0 ? 1 : 0;
}

// ---- Control and queries ----

int log_reset_outputs(int handle) {
  TLogHandleGuard guard(handle);
  if (guard.server()) guard.server()->ResetOutputs();
  // An unknown handle gives 0 as well, so the result does not tell whether outputs were reset.
  return 0;
}

int log_flush(int handle) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->FlushOutputs();
}

int log_register_messages(int handle, const TLogMessageRow* table, int count) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  return guard.server()->RegisterMessages(table, count);
}

int log_enable(int handle, int on) {
  TLogHandleGuard guard(handle);
  TLogServer* s = guard.server();
  // Only states 1 (running) and 2 (paused) can be switched; a server in another state gives -1,
  // just as an unknown handle does.
  if (!s || (s->m_state != 1 && s->m_state != 2)) return -1;
  const int was_running = s->m_state == 1;
  if (on && !was_running) {
    // The order is the reverse of the pause branch: the state changes first, so message 4117 is
    // written with the server already running.
    s->m_state = 1;
    s->WriteMessage(4117);
  } else if (!on && was_running) {
    // Written while still running, so that it is the last line before the pause.
    s->WriteMessage(4116);
    s->m_state = 2;
  }
  // This is the state before the call, 1 or 0, so passing it back as on later restores it. Asking
  // for the current state changes nothing and writes no message.
  return was_running;
}

uint32_t log_get_verbose_mask(int handle) {
  TLogHandleGuard guard(handle);
  return guard.server() ? guard.server()->GetVerboseMask() : 0;
}

int log_get_load_status(int handle, int which) {
  TLogHandleGuard guard(handle);
  if (!guard.server()) return LOG_ERR_NO_SUCH_ID;
  if (which == 0) return guard.server()->m_common_result;
  if (which == 1) return guard.server()->m_message_result;
  return LOG_ERR_BAD_ARGUMENT;
}

// The text still belongs to the server: callers must not free it, and may use it only while the
// handle stays open.
const char* log_get_message_file(int handle) {
  TLogHandleGuard guard(handle);
  return guard.server() ? guard.server()->m_message_file : nullptr;
}

void log_set_host_name(int handle, const char* text) {
  TLogHandleGuard guard(handle);
  TLogServer* s = guard.server();
  if (!s) return;
  // Cleared first, so a null text leaves an empty name. The syslog output compares hosts with this
  // name in ApplyEntry, so a change matters there only when an entry is next applied.
  s->m_host_name[0] = 0;
  if (text) snprintf(s->m_host_name, sizeof s->m_host_name, "%.256s", text);
}

int log_set_app_name(int handle, const char* text) {
  // Handle 0 addresses the default name instead of a server. The old text is freed, so pointers to
  // it from log_app_name end here; a null text removes the default.
  if (handle == 0) {
    free(g_default_app_name);
    g_default_app_name = text ? strdup(text) : nullptr;
    return 0;
  }
  TLogHandleGuard guard(handle);
  TLogServer* s = guard.server();
  if (!s) return LOG_ERR_NO_SUCH_ID;
  free(s->m_banner_title);
  s->m_banner_title = text ? strdup(text) : nullptr;
  return 0;
}

const char* log_app_name(const TLogServer* server) {
  // The server's own title wins over the default. The result is null when neither is set, and it
  // is not a copy.
  if (server && server->m_banner_title) return server->m_banner_title;
  return g_default_app_name;
}

int log_set_property(int handle, const char* name, const char* value) {
  TLogHandleGuard guard(handle);
  TLogServer* s = guard.server();
  if (!s) return LOG_ERR_NO_SUCH_ID;
  if (!name) {
    log_stderr_printf("Invalid '(null)' property name\n");
    return LOG_ERR_BAD_ARGUMENT;
  }
  if (!value) {
    log_stderr_printf("Invalid '(null)' property '%s' value\n", name);
    return LOG_ERR_BAD_ARGUMENT;
  }
  // This one property is checked and stored here, its name compared without regard to case. "0"
  // and "1" are accepted; "2" or "yes" is reported on stderr and leaves the setting alone.
  if (strcasecmp(name, "debug_message_header") == 0) {
    long n = -1;
    if (!parse_int(value, &n) || (n != 0 && n != 1)) {
      log_stderr_printf("Invalid property '%s' value - '%s'\n", name, value);
      return LOG_ERR_BAD_ARGUMENT;
    }
    s->m_debug_header = int32_t(n);
    return 0;
  }
  // Any other name ends in 0, whatever SetProperty makes of it.
  s->SetProperty(name, value);
  return 0;
}

int log_format_stamp(int handle, int64_t seconds, char* buffer, int size) {
  TLogHandleGuard guard(handle);
  // 0 covers an unknown handle, a null buffer and a size below 1; the buffer is then not written,
  // not even with a terminator.
  if (!guard.server() || !buffer || size <= 0) return 0;
  return log_format_time(guard.server(), seconds, buffer, size);
}

const char* log_lib_version(void) { return "8.5.100.35 MT"; }

}  // extern "C"
