// The C interface of the connection library: start-up and clean-up of an instance and
// the entries that forward to the current instance (ConnLibInstance), which answers
// 1000 (init) until ConnStartup has bound one to the thread or a process instance is
// set. Text functions need no instance.
#pragma once
#include <stdint.h>

#include "ports/ConnAddress.h"
#include "instance/ConnEvent.h"
#include "instance/ConnInfo.h"
#include "instance/ConnTimerEntry.h"

typedef int CONN_HANDLE;
typedef struct XKVList XKVList;
class ConnLib;
class TKVListPrintFilter;

// Library-level control commands.
#define CONNLIB_PRINT_STATISTICS 3018  // with handle -1
#define CONNLIB_REGISTER_RESOLVER 3019
#define CONNLIB_RESOLVED 3020  // to a connection: a CONN_ADDRINFO_EX
#define CONNLIB_COUNT_ERROR 3021  // count one error in the current instance
#define CONNLIB_STATISTICS 3022   // copy the 96-byte counters
#define CONNLIB_SEND_EVENT 3014
#define CONNLIB_SET_TOS 3024

// Thread models (CONN_STARTUP_INFO flags, low 5 bits).
#define CONN_MODEL_SINGLE 0
#define CONN_MODEL_MULTI 1
#define CONN_MODEL_SHARED 2
#define CONN_MODEL_THREAD_QUEUE 3  // not available: 1012
#define CONN_MODEL_THREADED 4
#define CONN_MODEL_MASK 0x1Fu

// Queue provider ids.
#define CONN_PROVIDER_DEFAULT 0
#define CONN_PROVIDER_SELECT 1
#define CONN_PROVIDER_POLL 2
#define CONN_PROVIDER_QUEUE 3
#define CONN_PROVIDER_ASYNCSELECT 4
#define CONN_PROVIDER_SELECT_ALIAS 5  // taken as 1
#define CONN_PROVIDER_POLLSET 6
#define CONN_PROVIDER_EPOLL 7

// The start-up arguments in which "-conn-provider" and "-conn-use-proxy" are looked up
// (the first vector entry is skipped).
typedef struct _CONN_ARGS {
  int argc;
  char** argv;
} CONN_ARGS;

typedef struct _CONN_STARTUP_INFO {
  uint32_t flags;     // low 5 bits: thread model
  int32_t provider;   // used when neither option nor environment names one
  uint32_t cookie;    // echoed in library events
  uint32_t id_low;    // echoed in library events (64-bit id)
  uint32_t id_high;
  ConnLib* base;      // models 2 and 3
  CONN_ARGS* arguments;
  void* window;  // the async-select queue's application window record (FD_ASYNC_WINDOW), or null
} CONN_STARTUP_INFO;

extern "C" {

// Start-up and clean-up.
int ConnStartup(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnLib** instance);
int ConnStartupWithBase(int provider, int model, ConnLib* base);
int ConnShutDown(void);
int ConnCleanup(void);

// Forwarders to the current instance.
int ConnCreateServer(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* local, int backlog,
                     CONN_HANDLE* handle);
int ConnConnect(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote, CONN_HANDLE* handle);
int ConnConnectEx(CONN_INFO* info, conn_event_proc_t handler, const CONN_ADDRESS* remote, const CONN_ADDRESS* local,
                  CONN_HANDLE* handle);
int ConnCreateExternal(CONN_INFO* info, conn_event_proc_t handler, int osHandle, int kind, int parameter,
                       CONN_HANDLE* handle);
int ConnCreateTimer(CONN_HANDLE handle, int timeout, int value, uint32_t* id);
int ConnWrite(CONN_HANDLE handle, const void* data, int length, const CONN_ADDRESS* to);
int ConnCheckHandle(CONN_HANDLE handle);
int ConnIoCtl(CONN_HANDLE handle, int command, void* argument, int size);
int ConnControl(CONN_HANDLE handle, int command, void* argument, int size);
int ConnSendEvent(CONN_HANDLE handle, CONN_EVENT* event);
int ConnClose(CONN_HANDLE handle, int mode);
int ConnCloseHandle(CONN_HANDLE* handle, int mode);
int ConnPollHandle(void* list, uint32_t flags, int timeout, int* count);
int ConnPoll(CONN_HANDLE handle, uint32_t flags, int timeout, int* count);
int ConnPollWait(CONN_HANDLE handle, uint32_t flags, int timeout, int* count);
int ConnPollQueue(uint32_t flags, int timeout, int* count);
int ConnGetAddress(CONN_HANDLE handle, CONN_ADDRESS* local, CONN_ADDRESS* peer);
int ConnQueryConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t* cookie);
int ConnSetupConnection(CONN_HANDLE handle, uint32_t idLow, uint32_t idHigh, uint32_t cookie);
int ConnReleaseConnection(CONN_HANDLE handle);
int ConnUpgradeSecurity(CONN_HANDLE handle, XKVList* parameters, int server, const void* message, int size);
int ConnOpenFile(CONN_INFO* info, conn_event_proc_t handler, CONN_HANDLE* handle);
TKVListPrintFilter* ConnGetTKVListPrintFilter(void);
int ConnSetTKVListPrintFilter(XKVList* logFilter, XKVList* logFilterData);

// Text functions.
int conn_protocol_kind(const char* name);
// Exact names: "default" 0, "select" 1, "poll" 2, "queue" 3, "asyncselect" 4,
// "pollset" 6, "epoll" 7; anything else 0.
int conn_provider_id(const char* name);
// The provider of a start-up: option "-conn-provider", else KCTI_CONN_PROVIDER, else
// the record's provider (5 taken as 1), else 0.
int conn_choose_provider(const CONN_STARTUP_INFO* info);

}  // extern "C"

namespace conn_test {
// Framing tests stand in for the instance: a non-null entry receives ConnIoCtl,
// ConnControl and ConnSetTKVListPrintFilter before the current instance does.
struct InstanceHooks {
  int (*io_ctl)(CONN_HANDLE handle, int command, void* argument, int size);
  int (*set_print_filter)(XKVList* logFilter, XKVList* logFilterData);
};
void set_instance_hooks(const InstanceHooks* hooks);
}  // namespace conn_test
