// A ready-made frame for a server program: a fixed command line, then the application in
// the foreground, as a service in the foreground (stopped by SIGTERM, SIGINT or SIGHUP,
// with status reports to NOTIFY_SOCKET when it is set), or the start or stop of a
// detached copy of the program whose process id lies in "<service>.pid" in the runtime
// folder. Every message goes to standard output and begins with "[kntservice] ".
//
// The application is reached through a hook table that the program installs; until then
// every hook answers 0.
#pragma once
#include <stdint.h>

#define SVC_TEXT_SIZE 256

// Parse results.
#define SVC_PARSE_ERROR 0
#define SVC_PARSE_FOREGROUND 1
#define SVC_PARSE_HELP 2
#define SVC_PARSE_SERVICE 3
#define SVC_PARSE_START 4
#define SVC_PARSE_STOP 5

// Option identifiers (svc_option_id).
enum {
  SVC_OPT_NONE = 0,
  SVC_OPT_HOST = 1,
  SVC_OPT_PORT = 2,
  SVC_OPT_APP = 3,
  SVC_OPT_VERSION = 4,
  SVC_OPT_HELP = 5,
  SVC_OPT_SERVICE = 6,
  SVC_OPT_SSTART = 7,
  SVC_OPT_SSTOP = 8,
  SVC_OPT_LMSPATH = 9,
};

// Controls of the control handler and service states (the values service managers use).
enum {
  SVC_CONTROL_STOP = 1,
  SVC_CONTROL_PAUSE = 2,
  SVC_CONTROL_CONTINUE = 3,
  SVC_CONTROL_INTERROGATE = 4,
  SVC_CONTROL_SHUTDOWN = 5,
};
enum {
  SVC_STATE_STOPPED = 1,
  SVC_STATE_START_PENDING = 2,
  SVC_STATE_STOP_PENDING = 3,
  SVC_STATE_RUNNING = 4,
  SVC_STATE_PAUSED = 7,
};
#define SVC_ACCEPT_STOP 0x1
#define SVC_ACCEPT_PAUSE_CONTINUE 0x2

typedef struct svc_cmdline {
  char host[SVC_TEXT_SIZE];
  uint32_t port;
  char app[SVC_TEXT_SIZE];
  int32_t service_mode;
  int32_t host_given;
  int32_t port_given;
  int32_t app_given;
  char service_name[SVC_TEXT_SIZE];
  int32_t result;
  char lms_path[SVC_TEXT_SIZE];
  int argc;
  char** argv;
} svc_cmdline;

typedef struct svc_status_record {
  uint32_t service_type;  // own process
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t exit_code;
  uint32_t specific_exit_code;
  uint32_t checkpoint;
  uint32_t wait_hint;
} svc_status_record;

// The application: its main (answering the exit status), the stop request and the help
// request. A null entry answers 0.
typedef struct svc_hooks {
  int (*app_main)(int argc, char** argv, void* command_line);
  int (*stop)(void);
  int (*help)(void);
} svc_hooks;

extern "C" {

// Installs the hooks (null: none); the table is copied.
void svc_set_hooks(const svc_hooks* hooks);
// The installed hooks.
svc_hooks svc_get_hooks(void);

// Entry point: the application main's answer in foreground operation, else 0.
int svc_run(uint32_t start_wait_ms, uint32_t stop_wait_ms, int argc, char** argv);
int svc_parse_cmdline(int argc, char** argv, svc_cmdline* record);
int svc_option_id(const char* argument);
svc_cmdline* svc_cmdline_state(void);
// The application reports its state; 6, 7 and 8 mark it initialised.
int service_synchronize_state(int status);
int svc_request_stop(void);
int service_startup(void);
int svc_start_service(const char* name, int argc, char** argv);
int svc_stop_service(const char* name);
void svc_control_handler(uint32_t control);
// A copy of the status record.
svc_status_record svc_status(void);

}  // extern "C"

namespace svc_test {
// Replaces the clock of the start-up wait (milliseconds; null: the real one). With a
// replaced clock the wait polls the events every millisecond of real time.
void set_clock(uint64_t (*clock)(void));
}  // namespace svc_test
