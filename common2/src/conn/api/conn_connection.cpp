// The older procedural interface of the connection library: thin calls over the C
// entries and the connection's controls that turn status codes into 0 / -1.
#include "conn_connection.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ConnLibEntry.h"
#include "instance/ConnLib.h"
#include "instance/ConnLibInstance.h"
#include "options/ConnOptions.h"
#include "ConnStatus.h"
#include "instance/ConnTimerEntry.h"
#include "common2/src/base/cmn_os.h"
#include "common2/src/base/cmn_text.h"
#include "instance/conn_int_table.h"
#include "ports/conn_buffer.h"
#include "options/conn_params.h"
#include "names/conn_resolve.h"
#include "instance/conn_thread_info.h"
#include "conn_trace.h"
#include "common2/src/base/xkvlist.h"

namespace {

const char kUnit[] = "conn_connection.cpp";

// Process-wide state of the interface.
std::atomic<int> g_startup_defaults{0};
// Open stop requests. The main loop runs only while this is exactly 0 and sets it to 0 when it
// starts.
std::atomic<int> g_stop_count{0};
int g_main_loop_wait = -1;  // ms, -1: no limit

// Port controls the calls below use.
enum {
  kGetQueued = 10,
  kGetState = 11,
  kPortFlag = 12,
  kSocketError = 13,
  kSetOutputHandler = 17,
  kClearOutputHandler = 18,
  kEnableOutput = 19,
};

// The flags that reach the instance with a connect: asynchronous, "mt", time limit.
const uint32_t kInfoFlags = CONN_MODE_ASYNC | CONN_MODE_MT | CONN_MODE_TIMEOUT_MASK;

// Reads the trace flags afresh on each call, so switching debugging on or off takes effect at the
// next failure.
bool debug_on() { return (conn_get_trace_flags() & CONN_TF_DEBUG) != 0; }

// Answers the raw status and leaves the turn into -1 to the caller. The text is the call as it
// should appear in the trace, and is used only when the status is 1000 or more.
int control(CONN_HANDLE handle, int command, void* argument, int size, const char* text) {
  int r = ConnIoCtl(handle, command, argument, size);
  if (r >= 1000 && debug_on()) conn_trace("%s=%d\n", text, r);
  return r;
}

// A handler travels as the control's argument itself.
template <class F>
void* as_argument(F handler) {
  // The control receives the function's address in place of a data pointer, not the address of a
  // variable holding it. Callers therefore pass sizeof(void*) as the size, and null takes the same
  // route as any handler.
  return reinterpret_cast<void*>(handler);
}

int int_control(CONN_HANDLE handle, int command, int* value, const char* text) {
  *value = 0;
  // The value was set to 0 first, so a control that succeeds without writing leaves a defined
  // answer.
  return control(handle, command, value, static_cast<int>(sizeof(int)), text);
}

void unimplemented(const char* format, ...) __attribute__((format(printf, 1, 2)));
void unimplemented(const char* format, ...) {
  if (!conn_get_options()->debug_api) return;
  // A longer message is cut to 159 characters, and vsnprintf still ends it with a NUL.
  char text[160];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  conn_trace("Unimplemented call - %s", text);
}

protocol* server_protocol(protocol* descriptor) { return descriptor ? descriptor : conn_default_server_protocol(); }

// Stores the pointers it is given without copying what they point to. The callers pass handler
// records from their own stack, so the filled record must not be used after they return. Mode bits
// such as pipe and datagram are dropped here; the caller must already have turned them into an
// address and a protocol kind.
void fill_info(CONN_INFO* info, CONN_HANDLERS* handlers, const char* name, uint32_t flags, int kind,
               protocol* descriptor, XKVList* params) {
  memset(info, 0, sizeof(*info));
  info->name = name;
  info->flags = flags & kInfoFlags;
  info->protocol = kind;
  // Only the external kind needs its descriptor; for the others the kind number alone names the
  // protocol.
  info->external = kind == CONN_PROTO_EXT ? descriptor : nullptr;
  info->handlers = handlers;
  info->options = params;
}

// Only a found value of exactly 1 counts as a hit. A missing list, a missing key and any other
// answer all give null, so callers need a single test.
const char* param_text(XKVList* params, const char* key) {
  if (!params) return nullptr;
  int found = 0;
  const char* text = xkvlist_get_string(params, key, &found);
  return found == 1 ? text : nullptr;
}

// The caller chooses the answer for a missing list or key, so it should pick a value that cannot
// be a real setting, or the default it wants, as with 5 for "backlog".
int param_int(XKVList* params, const char* key, int absent) {
  if (!params) return absent;
  int found = 0;
  int value = xkvlist_get_int(params, key, &found);
  return found == 1 ? value : absent;
}

// "timeout" as an integer or as decimal text; -1 when absent or unreadable.
int param_timeout(XKVList* params) {
  // An integer that is absent or negative leads on to the text form.
  int t = param_int(params, "timeout", -1);
  if (t >= 0) return t;
  const char* text = param_text(params, "timeout");
  if (!text) return -1;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // Text is read up to the first character that is no digit: "2500ms" gives 2500, while "abc"
  // leaves end at the start and gives -1.
  if (end == text || v < 0) return -1;
  // Caps decimal text at 2097151 ms, about 35 minutes.
  return v > 0x1FFFFF ? 0x1FFFFF : static_cast<int>(v);
}

// The event handler passed is null, since the handlers travel inside info. Any failure becomes -1,
// so a caller that needs the reason has to turn on the debug trace.
CONN_HANDLE create_server(CONN_INFO* info, const CONN_ADDRESS* local, int backlog, const char* traceText) {
  CONN_HANDLE handle = -1;
  int r = ConnCreateServer(info, nullptr, local, backlog, &handle);
  if (r >= 1000) {
    if (debug_on()) conn_trace("%s=%d\n", traceText, r);
    return -1;
  }
  return handle;
}

// Converts a system socket address into the library's record, with the length worked out from the
// address itself. The record may be used only after an answer of 0; a failure is already traced
// here, so callers just return.
int sockaddr_record(CONN_ADDRESS* out, const void* sockaddr, const char* traceText) {
  int r = ConnInitSocketAddress(out, sockaddr, conn_get_sockaddr_size(sockaddr));
  if (r >= 1000) {
    if (debug_on()) conn_trace("%s=%d\n", traceText, r);
    return -1;
  }
  return 0;
}

// Milliseconds from now to a wall-clock deadline, 0 when passed.
int ms_until(const timestr_pair_t* deadline) {
  // No deadline means waiting without limit, which the polls express as -1.
  if (!deadline) return -1;
  timestr_pair_t now;
  timestr_get(&now);
  // The seconds are widened before multiplying so that a distant deadline cannot overflow. With a
  // deadline of 10 s 200000 us and a present time of 9 s 700000 us, this is 1000 + (-500000 /
  // 1000) = 500 ms.
  int64_t ms = (static_cast<int64_t>(deadline->seconds) - now.seconds) * 1000 +
               (static_cast<int64_t>(deadline->microseconds) - now.microseconds) / 1000;
  // A passed deadline has to become 0, because a negative time would be taken as no limit.
  if (ms < 0) return 0;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// The common answer of the polls: -2 for a time limit, -1 for an error, otherwise the count. The
// time limit is status 5, which lies in the success range, so without its own test it would be
// reported as a count.
int poll_answer(int status, int count) {
  if (status == CONN_WAIT_TIMEOUT) return -2;
  if (status >= 1000) return -1;
  return count;
}

// ---- timers ------------------------------------------------------------------------

struct TimerJob {
  conn_timer_callback_t callback;
  void* data;
  // Such a job is not entered in the job table; the trampoline frees it after the callback has
  // run.
  bool background;
};

// One-shot jobs by timer id, so that a deletion frees its job. A null value marks a
// timer that fired before its id was recorded (another thread polls).
struct JobTable {
  JobTable() {
    cmn_cs_init(&lock, 4000);
    conn_int_table_init(&table, CONN_INT_TABLE_DEFAULT);
  }
  cmn_cs_t lock;
  conn_int_table table;
};

// The table is built on first use, which the language makes safe against two threads arriving
// together. As it is not destroyed, a timer that fires while the process is ending still finds it.
JobTable& jobs() {
  static JobTable* table = new JobTable();  // lives to the end of the process
  return *table;
}

// Runs in place of the user's callback when a timer fires. The event's id carries the job's
// address and its value carries the timer's id. The job leaves the table before the callback runs,
// so a conn_delete_timer from inside the callback finds no job there and does not free the one
// still in use.
int timer_trampoline(CONN_EVENT* event) {
  if (!event) return CONN_SUCCESS;
  TimerJob* job = reinterpret_cast<TimerJob*>(static_cast<uintptr_t>(event->id));
  if (!job) return CONN_SUCCESS;
  if (!job->background) {
    JobTable& t = jobs();
    uint32_t id = static_cast<uint32_t>(event->value);
    cmn_cs_enter(&t.lock);
    conn_int_entry* e = conn_int_table_find(&t.table, id);
    // An entry holding this job is removed. With no entry, add_job has not recorded the id yet, so
    // a null value is left for it to find. An entry with a different job belongs to another timer
    // and stays.
    if (e && e->value == job)
      conn_int_table_remove(&t.table, e);
    else if (!e)
      conn_int_table_insert(&t.table, id, nullptr);
    cmn_cs_leave(&t.lock);
  }
  // Called after the lock is released, so a long callback does not hold up other threads that set
  // or delete timers.
  job->callback(job->data);
  CONN_TIMER_INFO info;
  memset(&info, 0, sizeof(info));
  ConnReleaseTimerInfo(&info);
  free(job);
  return CONN_SUCCESS;
}

// Starts a one-shot timer and answers its id, or 0 for a missing callback, lack of memory or a
// refused timer. Once the timer has been accepted the job belongs to it, and is freed by the
// trampoline or by conn_delete_timer.
uint32_t add_job(const char* name, uint32_t flags, int timeout, conn_timer_callback_t callback, void* data) {
  if (!callback) return 0;
  TimerJob* job = static_cast<TimerJob*>(malloc(sizeof(TimerJob)));
  if (!job) return 0;
  job->callback = callback;
  job->data = data;
  job->background = (flags & CONN_TIMER_BACKGROUND) != 0;
  CONN_TIMER_INFO info;
  memset(&info, 0, sizeof(info));
  info.name = name;
  info.flags = flags;
  // The job's address travels in the timer's two id words. Widening it to 64 bits first keeps the
  // shift by 32 valid where pointers have only 32 bits. For example 0x7F0012345678 splits into low
  // 0x12345678 and high 0x7F00.
  uint64_t word = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(job));
  info.id_low = static_cast<uint32_t>(word);
  info.id_high = static_cast<uint32_t>(word >> 32);
  uint32_t id = 0;
  int r = ConnAddTimer(&info, &timer_trampoline, timeout, &id);
  // A refused timer will not fire, so the trampoline cannot free the job and it has to be done
  // here.
  if (r >= 1000) {
    free(job);
    return 0;
  }
  if (!job->background) {
    JobTable& t = jobs();
    cmn_cs_enter(&t.lock);
    // Three cases: a null value is the trampoline's mark that the timer has already fired, so only
    // the mark is removed; an entry with a job is left from an earlier timer with the same id and
    // is overwritten; otherwise the job is added.
    conn_int_entry* e = conn_int_table_find(&t.table, id);
    if (e && !e->value)
      conn_int_table_remove(&t.table, e);  // already fired and freed
    else if (e)
      e->value = job;
    else
      conn_int_table_insert(&t.table, id, job);
    cmn_cs_leave(&t.lock);
  }
  return id;
}

}  // namespace

extern "C" {

// ---- start-up and clean-up ----------------------------------------------------------

int conn_startup(void) {
  // The completion-port provider when the environment asks for it, else select.
  int provider = getenv("KCTI_CONN_IOCP") ? CONN_PROVIDER_QUEUE : CONN_PROVIDER_SELECT_ALIAS;
  // The select alias 5 is not 0, so the start-up default in conn_startup_ex does not apply to it;
  // the library later takes 5 as 1. With no argument vector, the command line cannot name another
  // provider.
  return conn_startup_ex(0, nullptr, provider, CONN_MODEL_MULTI);
}

// The order matters: the options are read before the library starts, and the instance is published
// and given its resolver only after the start succeeded. A failed start returns -1 with the
// process instance unchanged.
int conn_startup_ex(int argc, char** argv, int provider, uint32_t flags) {
  conn_read_command_line_options(argv ? argc : 0, argv);
  // The stored default replaces only provider 0; a provider named by the caller is kept.
  if (provider == CONN_PROVIDER_DEFAULT && (g_startup_defaults.load() & CONN_STARTUP_DEFAULT_SELECT))
    provider = CONN_PROVIDER_SELECT;
  CONN_ARGS args = {argc, argv};
  CONN_STARTUP_INFO info;
  memset(&info, 0, sizeof(info));
  info.flags = flags & CONN_MODEL_MASK;
  info.provider = provider;
  info.arguments = argv ? &args : nullptr;
  int r = ConnStartup(&info, nullptr, nullptr);
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnStartup(&info,0,0)=%d\n", r);
    return -1;
  }
  // ConnStartup ties the instance to the calling thread; without this step the entries called from
  // other threads would answer 1000.
  conn_set_process_instance();
  // Needs a current instance, so it comes after the start. Its result is ignored, and start-up
  // still answers 0 if the control is refused.
  ConnIoCtl(0, CONNLIB_REGISTER_RESOLVER, nullptr, 0);
  return 0;
}

void conn_set_startup_defaults(int value) { g_startup_defaults = value; }

const char* conn_queue_name(void) {
  // The cast gives null when the current instance is of another class. That, a failed GetQueue and
  // a missing queue all lead to a null name, which callers must expect.
  ConnLib* lib = dynamic_cast<ConnLib*>(ConnLibInstance());
  IOQueue* queue = nullptr;
  if (!lib || lib->GetQueue(&queue) != CONN_SUCCESS || !queue) return nullptr;
  return queue->GetName();
}

// Returns the library status itself, not 0 or -1. The process instance is cleared even when the
// clean-up reports an error.
int conn_cleanup(void) {
  int r = ConnCleanup();
  conn_clear_process_instance();
  return r;
}

// ---- listening ------------------------------------------------------------------------

CONN_HANDLE conn_create_server(uint32_t flags, XKVList* params, new_handler_t newHandler,
                               conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  int backlog = param_int(params, "backlog", 5);
  const char* name = param_text(params, "name");
  bool datagram = (flags & CONN_MODE_DATAGRAM) != 0;
  // A datagram server is described fully by its kind, so it takes no descriptor; otherwise the
  // process default decides the kind.
  protocol* descriptor = datagram ? nullptr : conn_default_server_protocol();
  int kind = datagram ? CONN_PROTO_UDP : conn_protocol_kind_of(descriptor);
  CONN_ADDRESS local;
  // A pipe takes its local address from a path and cannot be combined with datagrams; anything
  // else takes it from a port, where 0 to 65535 are accepted.
  if (flags & CONN_MODE_PIPE) {
    if (datagram) {
      CONN_ARG_VALUE(kUnit, "!(mode&C2K_PROTO_UDP)");
      return -1;
    }
    const char* path = conn_params_get_path(params);
    if (!path) {
      CONN_ERROR(kUnit, "unix path is not specified\n");
      return -1;
    }
    if (ConnInitPipeAddress(&local, path, 0) >= 1000) return -1;
  } else {
    int port = conn_params_get_port(params);
    if (port < 0 || port > 65535) {
      CONN_ERROR(kUnit, "invalid port number %d\n", port);
      return -1;
    }
    if (ConnInitPortAddress(&local, port) >= 1000) return -1;
  }
  CONN_HANDLERS handlers = {queue, as_argument(newHandler), as_argument(exceptionHandler)};
  CONN_INFO info;
  // Only the "mt" bit is passed on: the asynchronous bit and the time limit belong to connects and
  // are dropped for a listener.
  fill_info(&info, &handlers, name, flags & CONN_MODE_MT, kind, descriptor, params);
  return create_server(&info, &local, backlog, "ConnCreateServer(&info,0,&local,backlog,&port)");
}

CONN_HANDLE conn_create_server_port(int port, int backlog, new_handler_t newHandler,
                                    conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  CONN_ADDRESS local;
  // The range check is left to the address call here, unlike in conn_create_server, which tests
  // the port itself.
  if (ConnInitPortAddress(&local, port) >= 1000) {
    CONN_ERROR(kUnit, "invalid port number %d\n", port);
    return -1;
  }
  protocol* descriptor = conn_default_server_protocol();
  CONN_HANDLERS handlers = {queue, as_argument(newHandler), as_argument(exceptionHandler)};
  CONN_INFO info;
  fill_info(&info, &handlers, nullptr, 0, conn_protocol_kind_of(descriptor), descriptor, nullptr);
  return create_server(&info, &local, backlog, "ConnCreateServer(&info,0,&local,backlog,&result)");
}

CONN_HANDLE conn_create_server_at(const void* sockaddr, int backlog, new_handler_t newHandler,
                                  conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue) {
  if (!sockaddr) {
    CONN_ARG_NULL(kUnit, "sockaddr");
    return -1;
  }
  CONN_ADDRESS local;
  if (sockaddr_record(&local, sockaddr, "ConnInitSocketAddress(ca_local,local,conn_get_sockaddr_size(local))") != 0)
    return -1;
  // Done only after the address was accepted; a null descriptor is replaced by the process
  // default, from which the kind is then derived.
  descriptor = server_protocol(descriptor);
  CONN_HANDLERS handlers = {queue, as_argument(newHandler), as_argument(exceptionHandler)};
  CONN_INFO info;
  fill_info(&info, &handlers, nullptr, 0, conn_protocol_kind_of(descriptor), descriptor, nullptr);
  return create_server(&info, &local, backlog, "ConnCreateServer(&info,0,&local,backlog,&port)");
}

// ---- connecting ---------------------------------------------------------------------------

CONN_HANDLE conn_connect_to(uint32_t flags, const CONN_ADDRESS* local, const CONN_ADDRESS* remote,
                            new_handler_t newHandler, conn_ioctl_handler_t exceptionHandler, protocol* descriptor,
                            conn_queue* queue, XKVList* params) {
  // The protocol is chosen in a fixed order: a given descriptor, then the datagram flag, then the
  // "protocol" parameter, then the default client protocol. A missing or unknown name yields a
  // kind of 0 or less and ends at the default, so a misspelt name is not reported.
  int kind;
  if (descriptor) {
    kind = conn_protocol_kind_of(descriptor);
  } else if (flags & CONN_MODE_DATAGRAM) {
    kind = CONN_PROTO_UDP;
  } else {
    const char* name = param_text(params, "protocol");
    kind = name ? conn_protocol_kind(name) : 0;
    if (kind <= 0) {
      descriptor = conn_default_client_protocol();
      kind = conn_protocol_kind_of(descriptor);
    }
  }
  const conn_options_t* options = conn_get_options();
  if (options->debug_open) {
    char text[160];
    char line[400];
    int n = snprintf(line, sizeof(line), "conn_connect_to(%x, %s, %s)", flags, (flags & CONN_MODE_PIPE) ? "UNIX " : "IP",
                     conn_address_text(remote, text, sizeof(text)));
    // snprintf answers the length it wanted, which may exceed the buffer. Each append therefore
    // checks n first; otherwise line + n would point past the end and the remaining size would
    // wrap to a huge number.
    if (options->debug_open > 1 && n > 0 && n < static_cast<int>(sizeof(line))) {
      n += snprintf(line + n, sizeof(line) - n, "..%s.. ", timestr_stamp());
      int limit = static_cast<int>(CONN_CONNECT_LIMIT_MS(flags));
      if ((flags & CONN_MODE_ASYNC) && limit && n < static_cast<int>(sizeof(line)))
        snprintf(line + n, sizeof(line) - n, "t/out: %d msec ", limit);
    }
    conn_trace("%s\n", line);
  }
  CONN_HANDLERS handlers = {queue, as_argument(newHandler), as_argument(exceptionHandler)};
  CONN_INFO info;
  fill_info(&info, &handlers, param_text(params, "name"), flags, kind, descriptor, params);
  CONN_HANDLE handle = -1;
  int r = ConnConnectEx(&info, nullptr, remote, local, &handle);
  // A pending connect has status 2 and counts as success, so an asynchronous caller gets its
  // handle at once and learns the outcome through its handlers.
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnConnectEx(&info,0,remote,local,&port)=%d\n", r);
    return -1;
  }
  return handle;
}

// With the pipe flag the text is a path and the port is ignored; otherwise it is a host used with
// the port. The record is usable only after an answer of 0.
int conn_fill_address(CONN_ADDRESS* addr, uint32_t flags, const char* text, int port) {
  if (!addr) {
    CONN_ARG_NULL(kUnit, "addr");
    return -1;
  }
  if (flags & CONN_MODE_PIPE) {
    int r = ConnInitPipeAddress(addr, text, 0);
    if (r >= 1000) {
      if (debug_on()) conn_trace("ConnInitPipeAddress(addr,host,port)=%d\n", r);
      return -1;
    }
    return 0;
  }
  int r = ConnInitHostPortAddress(addr, text, port);
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnInitHostPortAddress(addr,host,port)=%d\n", r);
    return -1;
  }
  return 0;
}

CONN_HANDLE conn_connect(uint32_t flags, XKVList* params, new_handler_t newHandler,
                         conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  const char* name = param_text(params, "protocol");
  // A missing name means "simple", and so does a name without a descriptor below, so an unknown
  // protocol does not fail the connect.
  if (!name) name = "simple";
  protocol* descriptor;
  XKVList* saved = nullptr;
  XKVList* passed = params;
  if (cmn_stricmp(name, "default") != 0) {
    descriptor = conn_protocol_descriptor(name);
    if (!descriptor) descriptor = conn_protocol_descriptor("simple");
  } else {
    // The client protocol set up for the next default connect, with its parameters.
    descriptor = conn_swap_default_client_protocol(nullptr);
    saved = conn_client_protocol_params();
    // In the default case the stored parameters go to the connection in place of the caller's
    // list. The caller's list is still read below for the time limit, "mt", and the host, path and
    // port.
    passed = saved;
  }
  int timeout = param_timeout(params);
  // A time limit in the parameters replaces the one in the flags, so the old bits are cleared
  // first. Without one, the caller's flags keep theirs.
  if (timeout >= 0)
    flags = (flags & ~CONN_MODE_TIMEOUT_MASK) |
            ((static_cast<uint32_t>(timeout) << CONN_MODE_TIMEOUT_SHIFT) & CONN_MODE_TIMEOUT_MASK);
  int found = 0;
  // The presence of "mt" is enough; its value is not looked at, so a stored 0 switches it on as
  // well.
  if (params && xkvlist_find(params, "mt", &found) && found == 1) flags |= CONN_MODE_MT;
  CONN_ADDRESS remote;
  const char* where = (flags & CONN_MODE_PIPE) ? conn_params_get_path(params) : conn_params_get_host(params);
  CONN_HANDLE handle = -1;
  // The port is read for pipes too, but conn_fill_address does not use it there.
  int r = conn_fill_address(&remote, flags, where, conn_params_get_port(params));
  if (r != 0) {
    if (debug_on()) conn_trace("conn_fill_address(&remote,mode,host,port)=%d\n", r);
  } else {
    handle = conn_connect_to(flags, nullptr, &remote, newHandler, exceptionHandler, descriptor, queue, passed);
  }
  // Reached after success and failure alike, so stored parameters do not carry over to a later
  // connect. The list is freed only now because conn_connect_to reads it through passed.
  conn_clear_client_protocol_params();
  if (saved) xkvlist_free(saved);
  return handle;
}

// Uses the stored client parameters, not a caller's list, and drops them at the end even when the
// address could not be filled. They are therefore good for one attempt, and a retry needs them set
// again.
CONN_HANDLE conn_connect_host(uint32_t flags, const char* hostOrPath, int port, new_handler_t newHandler,
                              conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue) {
  CONN_ADDRESS remote;
  CONN_HANDLE handle = -1;
  XKVList* saved = conn_client_protocol_params();
  if (conn_fill_address(&remote, flags, hostOrPath, port) == 0)
    handle = conn_connect_to(flags, nullptr, &remote, newHandler, exceptionHandler, descriptor, queue, saved);
  conn_clear_client_protocol_params();
  if (saved) xkvlist_free(saved);
  return handle;
}

CONN_HANDLE conn_connect_tcp(const char* host, int port, conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  // Takes the prepared client protocol and leaves none behind. If there was none, the null makes
  // conn_connect_to choose the protocol itself.
  return conn_connect_host(0, host, port, nullptr, exceptionHandler, conn_swap_default_client_protocol(nullptr),
                           queue);
}

CONN_HANDLE conn_connect_tcp_async(const char* host, int port, new_handler_t newHandler,
                                   conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  return conn_connect_host(CONN_MODE_ASYNC, host, port, newHandler, exceptionHandler,
                           conn_swap_default_client_protocol(nullptr), queue);
}

CONN_HANDLE conn_connect_pipe(const char* path, conn_ioctl_handler_t exceptionHandler, conn_queue* queue) {
  // The path goes where the host would be and the port is a filler, since the pipe flag makes
  // conn_fill_address ignore it.
  return conn_connect_host(CONN_MODE_PIPE, path, 0, nullptr, exceptionHandler,
                           conn_swap_default_client_protocol(nullptr), queue);
}

CONN_HANDLE conn_connect_pipe_async(const char* path, new_handler_t newHandler, conn_ioctl_handler_t exceptionHandler,
                                    conn_queue* queue) {
  return conn_connect_host(CONN_MODE_PIPE | CONN_MODE_ASYNC, path, 0, newHandler, exceptionHandler,
                           conn_swap_default_client_protocol(nullptr), queue);
}

CONN_HANDLE conn_connect_sockaddr(uint32_t flags, const void* local, const void* remote, new_handler_t newHandler,
                                  conn_ioctl_handler_t exceptionHandler, protocol* descriptor, conn_queue* queue) {
  // Pipes are named by a path, so they cannot be opened from socket addresses.
  if (flags & CONN_MODE_PIPE) return -1;
  if (!remote) {
    CONN_ARG_NULL(kUnit, "remote");
    return -1;
  }
  CONN_ADDRESS caLocal;
  CONN_ADDRESS caRemote;
  if (local &&
      sockaddr_record(&caLocal, local, "ConnInitSocketAddress(ca_local,local,conn_get_sockaddr_size(local))") != 0)
    return -1;
  if (sockaddr_record(&caRemote, remote, "ConnInitSocketAddress(ca_remote,remote,conn_get_sockaddr_size(remote))") != 0)
    return -1;
  // Fetched only after both addresses were converted, so an early return above leaves the stored
  // parameters for the next connect. From here on they are used up, whatever the result.
  XKVList* saved = conn_client_protocol_params();
  CONN_HANDLE handle = conn_connect_to(flags, local ? &caLocal : nullptr, &caRemote, newHandler, exceptionHandler,
                                       descriptor, queue, saved);
  conn_clear_client_protocol_params();
  if (saved) xkvlist_free(saved);
  return handle;
}

// Opens a UDP handle with a request handler in one of two ways: with a remote address it is
// connected to that peer, without one it is created as a server on the local address. The handle
// is returned only when the request handler is in place too.
CONN_HANDLE conn_open_sockaddr(uint32_t flags, const void* local, const void* remote,
                               conn_ioctl_handler_t exceptionHandler, conn_request_handler_t requestHandler,
                               conn_queue* queue) {
  CONN_ADDRESS caLocal;
  CONN_ADDRESS caRemote;
  if (local) {
    if (sockaddr_record(&caLocal, local, "ConnInitSocketAddress(ca_local,local,conn_get_sockaddr_size(local))") != 0)
      return -1;
  } else {
    // Without a given local address one is obtained here, so caLocal is filled on both branches
    // before it is used below.
    int r = ConnAddressGetSockAddrLocal(nullptr, &caLocal);
    if (r >= 1000) {
      if (debug_on()) conn_trace("ConnAddressGetSockAddrLocal(0,ca_local)=%d\n", r);
      return -1;
    }
  }
  if (remote &&
      sockaddr_record(&caRemote, remote, "ConnInitSocketAddress(ca_remote,remote,conn_get_sockaddr_size(remote))") != 0)
    return -1;
  CONN_HANDLERS handlers = {queue, nullptr, as_argument(exceptionHandler)};
  CONN_INFO info;
  // Of the flags only "mt" has an effect here; the asynchronous bit set by conn_bind_sockaddr is
  // removed.
  fill_info(&info, &handlers, nullptr, flags & CONN_MODE_MT, CONN_PROTO_UDP, nullptr, nullptr);
  CONN_HANDLE handle = -1;
  if (remote) {
    int r = ConnConnectEx(&info, nullptr, &caRemote, &caLocal, &handle);
    if (r >= 1000) {
      if (debug_on()) conn_trace("ConnConnectEx(&info,0,ca_remote,ca_local,&port)=%d\n", r);
      return -1;
    }
  } else {
    handle = create_server(&info, &caLocal, 0, "ConnCreateServer(&info,0,ca_local,0,&port)");
    if (handle < 0) return -1;
  }
  if (conn_set_request_handler(handle, requestHandler) != 0) {
    // The caller receives -1 and not the handle, so nobody else could close it.
    ConnClose(handle, 0);
    return -1;
  }
  return handle;
}

CONN_HANDLE conn_bind_sockaddr(const void* local, const void* remote, conn_ioctl_handler_t exceptionHandler,
                               conn_request_handler_t requestHandler, conn_queue* queue) {
  return conn_open_sockaddr(CONN_MODE_ASYNC, local, remote, exceptionHandler, requestHandler, queue);
}

// Wraps an existing system descriptor in a library handle and installs the handler on it. The
// caller gets 0 or -1, not the new handle.
int conn_register_input_handler(int socket, conn_ioctl_handler_t handler) {
  CONN_INFO info;
  fill_info(&info, nullptr, nullptr, 0, CONN_PROTO_FD, nullptr, nullptr);
  CONN_HANDLE handle = -1;
  int r = ConnCreateExternal(&info, nullptr, socket, 1, 0, &handle);
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnCreateExternal(&info,0,fd,1,0,&port)=%d\n", r);
    return -1;
  }
  return conn_set_input_handler(handle, handler);
}

int conn_upgrade_security(CONN_HANDLE handle, XKVList* params, int server, const void* message, int size) {
  int r = ConnUpgradeSecurity(handle, params, server, message, size);
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnUpgradeSecurity((CONN_HANDLE)fd,params,server,msg,size)=%d\n", r);
    return -1;
  }
  return 0;
}

// ---- handlers and controls ----------------------------------------------------------------

int conn_set_request_handler(CONN_HANDLE handle, conn_request_handler_t handler) {
  return control(handle, CONNLIB_SET_REQUEST_HANDLER, as_argument(handler), static_cast<int>(sizeof(void*)),
                 "ConnIoCtl(fd,CONNLIB_SET_REQUEST_HANDLER,handler,sizeof(handler))") >= 1000
             ? -1
             : 0;
}

int conn_set_input_queue(CONN_HANDLE handle, conn_request_handler_t handler, conn_queue* queue) {
  // The queue is set before the handler; if it is refused, the handler is left as it was.
  if (control(handle, CONNLIB_SET_INPUT_QUEUE, queue, static_cast<int>(sizeof(void*)),
              "ConnIoCtl(fd,CONNLIB_SET_INPUT_QUEUE,queue,sizeof(queue))") >= 1000)
    return -1;
  return conn_set_request_handler(handle, handler);
}

int conn_set_input_handler(CONN_HANDLE handle, conn_ioctl_handler_t handler) {
  return control(handle, CONNLIB_SET_INPUT_HANDLER, as_argument(handler), static_cast<int>(sizeof(void*)),
                 "ConnIoCtl(fd,CONNLIB_SET_INPUT_HANDLER,handler,sizeof(handler))") >= 1000
             ? -1
             : 0;
}

int conn_set_exception_handler(CONN_HANDLE handle, conn_ioctl_handler_t handler) {
  return control(handle, CONNLIB_SET_EXCEPTION_HANDLER, as_argument(handler), static_cast<int>(sizeof(void*)),
                 "ConnIoCtl(fd,CONNLIB_SET_EXCEPTION_HANDLER,handler,sizeof(handler))") >= 1000
             ? -1
             : 0;
}

int conn_unregister_input_handler(CONN_HANDLE handle) {
  return control(handle, PORT_UNREGISTER, nullptr, 0, "ConnIoCtl(fd,PORT_UNREGISTER,0,0)") >= 1000 ? -1 : 0;
}

// The variable starts at -1, so a failed control and a parent that was not filled in look the same
// to the caller.
int conn_get_parent(CONN_HANDLE handle) {
  int parent = -1;
  if (control(handle, CONNLIB_GET_PARENT, &parent, static_cast<int>(sizeof(parent)),
              "ConnIoCtl(fd,CONNLIB_GET_PARENT,&parent,sizeof(parent))") >= 1000)
    return -1;
  return parent;
}

connection* conn_get_connection(CONN_HANDLE handle) {
  connection* record = nullptr;
  if (control(handle, CONNLIB_GET_CONNECTION, &record, static_cast<int>(sizeof(record)),
              "ConnIoCtl(fd,CONNLIB_GET_CONNECTION,&conn,sizeof(conn))") >= 1000)
    return nullptr;
  return record;
}

// Uses ConnIoCtl directly, without the failure trace of control, because an error status is simply
// the answer no.
int conn_is_connection(CONN_HANDLE handle) { return ConnIoCtl(handle, CONNLIB_IS_CONNECTION, nullptr, 0) < 1000; }

// Judged by whether the control succeeds; the state it stores is not looked at. The answer is 1 or
// -1 and not 0, so a plain truth test would take a closed handle for an open one.
int conn_is_open(CONN_HANDLE handle) {
  int state = 0;
  return int_control(handle, kGetState, &state, "ConnIoCtl(fd,PORT_GET_STATE,&state,sizeof(state))") >= 1000 ? -1 : 1;
}

int conn_get_output_queued(CONN_HANDLE handle) {
  int queued = 0;
  if (int_control(handle, kGetQueued, &queued, "ConnIoCtl(fd,PORT_GET_QUEUED,&queued,sizeof(queued))") >= 1000)
    return -1;
  return queued;
}

// Keeps three answers apart: -1 when the query failed, 0 for nothing queued and 1 for any amount.
int conn_has_output(CONN_HANDLE handle) {
  int queued = conn_get_output_queued(handle);
  return queued < 0 ? -1 : (queued > 0 ? 1 : 0);
}

int conn_nread(CONN_HANDLE handle) {
  int pending = 0;
  if (int_control(handle, CONNLIB_GET_NREAD, &pending, "ConnIoCtl(fd,CONNLIB_GET_NREAD,&nread,sizeof(nread))") >= 1000)
    return -1;
  // Reduced to yes or no, so the result must not be used as a byte count.
  return pending ? 1 : 0;
}

int conn_query_port_flag(CONN_HANDLE handle) {
  int value = 0;
  if (int_control(handle, kPortFlag, &value, "ConnIoCtl(fd,PORT_QUERY_FLAG,&flag,sizeof(flag))") >= 1000) return -1;
  return value ? 1 : 0;
}

int conn_socket_error(CONN_HANDLE handle) {
  int error = 0;
  if (int_control(handle, kSocketError, &error, "ConnIoCtl(fd,PORT_GET_SOCKET_ERROR,&error,sizeof(error))") >= 1000)
    return -1;
  return error;
}

// The handle -1 addresses the library as a whole and not a connection. The raw status is returned.
int conn_print_statistics(void) { return ConnIoCtl(-1, CONNLIB_PRINT_STATISTICS, nullptr, 0); }

// ---- data and closing ----------------------------------------------------------------

int conn_write(CONN_HANDLE handle, const void* data, int length) {
  int r = ConnWrite(handle, data, length, nullptr);
  // A pending write has status 2 and is a success, so 0 means the data was accepted, not that it
  // has been sent.
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnWrite((CONN_HANDLE)fd,data,length,0)=%d\n", r);
    return -1;
  }
  return 0;
}

// The destination is optional: a null address makes this the same as conn_write. An address that
// cannot be converted fails before anything is written.
int conn_write_to(CONN_HANDLE handle, const void* data, int size, const void* sockaddr) {
  CONN_ADDRESS to;
  if (sockaddr && sockaddr_record(&to, sockaddr, "ConnInitSocketAddress(&addr,to,conn_get_sockaddr_size(to))") != 0)
    return -1;
  int r = ConnWrite(handle, data, size, sockaddr ? &to : nullptr);
  if (r >= 1000) {
    if (debug_on()) conn_trace("ConnWrite((CONN_HANDLE)fd,data,size,to?&addr:0)=%d\n", r);
    return -1;
  }
  return 0;
}

// Returns the raw status, so success must be tested as below 1000; conn_close_mode answers 0 or
// -1.
int conn_close(CONN_HANDLE handle) { return ConnClose(handle, 0); }

int conn_close_mode(CONN_HANDLE handle, int mode) {
  int r;
  // Only mode 2 is passed on; any other value, for example 1, closes with mode 0.
  if (mode == 2) {
    r = ConnClose(handle, 2);
    if (r >= 1000 && debug_on()) conn_trace("ConnClose((CONN_HANDLE)fd,mode)=%d\n", r);
  } else {
    r = ConnClose(handle, 0);
    if (r >= 1000 && debug_on()) conn_trace("ConnClose((CONN_HANDLE)fd,0)=%d\n", r);
  }
  return r >= 1000 ? -1 : 0;
}

int64_t conn_total_pending_output(void) { return conn_chain_total_bytes(); }

int conn_get_peer_data(const conn_queue_node* node, void* out) {
  if (!node || !out) return 1;
  // Copies the whole peer field, so the caller's buffer must be at least that large. Failure is 1
  // in this function and the next, not -1.
  memcpy(out, node->peer, sizeof(node->peer));
  return 0;
}

int conn_get_peer_sockaddr4(const conn_queue_node* node, void* out) {
  if (!node || !out) return 1;
  // Only the first 16 bytes are copied, so a buffer of 16 is enough.
  memcpy(out, node->peer, 16);
  return 0;
}

// ---- timers ----------------------------------------------------------------------------

uint32_t conn_set_timer(int timeout, conn_timer_callback_t callback, void* data) {
  // Flags of 0 make this a recorded job, so conn_delete_timer can find and free it.
  return add_job(nullptr, 0, timeout, callback, data);
}

uint32_t conn_set_timer_ex(int, int timeout, conn_timer_callback_t callback, void* data) {
  return conn_set_timer(timeout, callback, data);
}

// The library's timer is cancelled first, and the job is freed only after that succeeded, since a
// timer that is still active would use it. For an unknown id nothing is freed and the answer is
// -1.
int conn_delete_timer(uint32_t id) {
  uint32_t copy = id;
  int r = ConnDeleteTimer(&copy);
  if (r >= 1000) {
    conn_trace("ERROR: conn_delete_timer(%x), timer not found\n", id);
    return -1;
  }
  TimerJob* job = nullptr;
  JobTable& t = jobs();
  cmn_cs_enter(&t.lock);
  // Without an entry, or with a null value in it, job stays null and the free below does nothing.
  if (conn_int_entry* e = conn_int_table_find(&t.table, id)) {
    job = static_cast<TimerJob*>(e->value);
    conn_int_table_remove(&t.table, e);
  }
  cmn_cs_leave(&t.lock);
  free(job);
  return 0;
}

// Queued with a time of 0, so it is due at once. An answer of 0 means that no timer was created.
uint32_t conn_add_bg_timer(conn_timer_callback_t callback, void* data) {
  uint32_t id = add_job("$bkgnd", CONN_TIMER_BACKGROUND, 0, callback, data);
  if (id && conn_get_options()->debug_timers) conn_trace("._%s_AddBgTimer(id=%x)\n", timestr_stamp(), id);
  return id;
}

int conn_next_timeout(int) {
  int next = 0;
  int count = 0;
  // If the library cannot answer, the caller gets 50, a short wait after which it can ask again.
  // The argument is ignored.
  if (ConnLibInstance()->NextTimeout(&next, &count) >= 1000) return 50;
  return next;
}

// ---- polling and the main loop ----------------------------------------------------------------

int conn_run(uint32_t flags, void* handles, int timeout) {
  int count = 0;
  // Null handles mean the instance's whole queue; otherwise only the given list is polled.
  int r = handles ? ConnPollHandle(handles, flags, timeout, &count) : ConnPollQueue(flags, timeout, &count);
  return poll_answer(r, count);
}

int conn_wait(void* handles, int timeout, uint32_t flags) { return conn_run(flags, handles, timeout); }

int conn_wait_until(void* handles, const timestr_pair_t* deadline, uint32_t flags) {
  return conn_wait(handles, ms_until(deadline), flags);
}

int conn_poll(CONN_HANDLE handle, int timeout, uint32_t flags) {
  if (handle < 0) return -1;
  bool checkError = (flags & CONN_POLL_CHECK_ERROR) != 0;
  // When errors are to be checked, the bits 0x700 are kept from the poll itself; the error is
  // asked for separately afterwards.
  uint32_t passed = checkError ? (flags & ~0x700u) : flags;
  int count = 0;
  int r = ConnPoll(handle, passed, timeout, &count);
  // A time-out with an error set on the socket becomes -1 in place of -2. Testing for more than 0
  // keeps a failed query, which answers -1, from being taken as a socket error.
  if (r == CONN_WAIT_TIMEOUT && checkError && conn_socket_error(handle) > 0) return -1;
  return poll_answer(r, count);
}

int conn_poll_seconds(CONN_HANDLE handle, int seconds, uint32_t flags) {
  // 3 seconds become 3000 ms. Above 2000000 seconds the product is fixed at 2000000000, which
  // still fits an int, and any negative value becomes -1.
  int timeout = seconds < 0 ? -1 : (seconds > 2000000 ? 2000000000 : seconds * 1000);
  return conn_poll(handle, timeout, flags);
}

int conn_poll_until(CONN_HANDLE handle, const timestr_pair_t* deadline, uint32_t flags) {
  return conn_poll(handle, ms_until(deadline), flags);
}

int conn_poll_seconds_default(CONN_HANDLE handle, int seconds) { return conn_poll_seconds(handle, seconds, 1); }

// Polls the whole queue until a stop is requested, a poll answers a positive count or a poll
// fails. An answer of 0 or -2, a time-out, keeps it going. The last poll's answer is returned, so
// a stop can end it with 0 or -2.
int conn_main_loop(void) {
  g_stop_count = 0;
  int r = 0;
  while (g_stop_count.load() == 0) {
    r = conn_run(CONN_MAIN_LOOP_FLAGS, nullptr, g_main_loop_wait);
    if (r > 0 || r == -1) break;
  }
  return r;
}

int conn_stop_main_loop(void) {
  // Raised before the shut-down, so a loop whose poll ends because of it already finds the count
  // above 0 and leaves.
  g_stop_count.fetch_add(1);
  return ConnShutDown();
}

// Answers the number of stops still open: fetch_sub gives the old value, so after two stops the
// first call returns 1. Call it once for each stop, because the loop runs only at exactly 0.
int conn_resume_main_loop(void) { return g_stop_count.fetch_sub(1) - 1; }

// ---- per-thread information --------------------------------------------------------------------

int conn_current_handle(void) { return conn_get_thread_info()->handle; }
// Read from the calling thread's own record, so it must be asked in the thread it concerns.
int conn_current_reason(void) { return conn_get_thread_info()->reason; }
int conn_current_os_error(void) { return conn_get_thread_info()->os_error; }
void conn_keep_handle(CONN_HANDLE, int) {}

// ---- old calls kept as stubs ----------------------------------------------------------------

int conn_set_buffer_cache_limit(int) {
  unimplemented("conn_set_buffer_cache_limit");
  return 0;
}

int conn_register_output_handler(CONN_HANDLE handle, conn_output_handler_t handler) {
  // The control is tried first, and the unimplemented trace appears only when it is refused. The
  // handler itself is the argument, as with the other handler setters.
  if (ConnIoCtl(handle, kSetOutputHandler, as_argument(handler), static_cast<int>(sizeof(void*))) < 1000) return 0;
  unimplemented("conn_register_output_handler(%d)\n", handle);
  return -1;
}

int conn_unregister_output_handler(CONN_HANDLE handle) {
  if (ConnIoCtl(handle, kClearOutputHandler, nullptr, 0) < 1000) return 0;
  unimplemented("conn_unregister_output_handler(%d)\n", handle);
  return -1;
}

int conn_enable_output(CONN_HANDLE handle) {
  int on = 1;
  // Passes the address of an int, unlike the handler controls. A refusal is only traced and the
  // answer is 0 either way, so the caller cannot tell whether output was switched.
  if (ConnIoCtl(handle, kEnableOutput, &on, static_cast<int>(sizeof(on))) >= 1000) unimplemented("conn_enable_output");
  return 0;
}

int conn_disable_output(CONN_HANDLE handle) {
  int off = 0;
  if (ConnIoCtl(handle, kEnableOutput, &off, static_cast<int>(sizeof(off))) >= 1000)
    unimplemented("conn_disable_output");
  return 0;
}

// Does no work and answers -1 for any handle; the trace appears only with the debug_api option.
// Several calls below behave the same way.
int conn_write_now(CONN_HANDLE) {
  unimplemented("conn_write_now");
  return -1;
}

int conn_flush_all_out(void) {
  unimplemented("conn_flush_all_out");
  return -1;
}

int conn_disable_input(CONN_HANDLE) {
  unimplemented("conn_disable_input");
  return -1;
}

int conn_enable_input(CONN_HANDLE) {
  unimplemented("conn_enable_input");
  return -1;
}

// Answers 0 but leaves the list untouched, so the caller must not expect new keys in it.
int conn_stats_xkvlist(XKVList*) {
  unimplemented("conn_stats_xkvlist");
  return 0;
}

int kpl_configure(CONN_HANDLE, XKVList*) {
  unimplemented("kpl_configure");
  return -1;
}

int setup_protocol_from_xkvlist(CONN_HANDLE, XKVList*) {
  unimplemented("setup_protocol_from_xkvlist");
  return -1;
}

}  // extern "C"
