// Start-up and clean-up of a library instance, and the text functions of the C API.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "ConnLib.h"
#include "api/ConnLibEntry.h"
#include "ConnLibInstance.h"
#include "options/ConnOptions.h"
#include "tls/ConnSecureChannel.h"
#include "api/ConnStatus.h"
#include "ConnThreadModel.h"
#include "ConnThreadedLib.h"
#include "ports/ConnSocksProxy.h"
#include "ports/FDAsyncSelectProvider.h"
#include "ports/FDSelectProvider.h"
#include "iocp/WIOCPProvider.h"
#include "options/conn_option_list.h"
#include "framing/conn_protocol.h"
#include "api/conn_trace.h"
#include "common2/src/base/TKVListFilterSource.h"

namespace {

const char kUnit[] = "ConnLibStartup.cpp";

struct ProviderName {
  const char* name;
  int id;
};

static const ProviderName kProviders[] = {
    {"default", CONN_PROVIDER_DEFAULT},
    {"select", CONN_PROVIDER_SELECT},
    {"poll", CONN_PROVIDER_POLL},
    {"queue", CONN_PROVIDER_QUEUE},
    {"asyncselect", CONN_PROVIDER_ASYNCSELECT},
    {"pollset", CONN_PROVIDER_POLLSET},
    {"epoll", CONN_PROVIDER_EPOLL},
};

// Handle 0 means "the library / no connection", so no socket may get descriptors 0-2.
void reserve_standard_descriptors() {
  // Going upwards matters: open returns the lowest free descriptor, so with the lower ones already
  // filled it normally lands on fd itself and stays open. The dup2 branch covers the case where it
  // lands elsewhere.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The secure channel reaches its own connection through the current instance.
int sc_close(int handle) { return ConnClose(handle, 0); }
int sc_write(int handle, const void* data, int length) { return ConnWrite(handle, data, length, nullptr); }
// Selector 0 asks for the address in ConnGetAddress's last argument, any other selector for the
// one before it; the unwanted one is passed as null.
int sc_get_address(int handle, int selector, CONN_ADDRESS* out) {
  return selector == 0 ? ConnGetAddress(handle, nullptr, out) : ConnGetAddress(handle, out, nullptr);
}
const ConnSecureChannelCalls kSecureChannelCalls = {&sc_close, &sc_write, &sc_get_address};

// The key-value printers of commonlib reach the current instance's filter through this.
class InstanceFilterSource : public TKVListFilterSource {
 public:
  const TKVListPrintFilter* Filter() override { return ConnGetTKVListPrintFilter(); }
  int SetFilter(XKVList* options, XKVList* data) override { return ConnSetTKVListPrintFilter(options, data); }
};

InstanceFilterSource g_filter_source;

// Runs at every ConnStartup, including those that fail later, and before the instance is built, so
// that the providers and framing classes are registered when Init needs them.
void start_process_services() {
  reserve_standard_descriptors();
  kvlist_set_filter_source(&g_filter_source);
  conn_register_select_provider();
  conn_register_asyncselect_provider();
  conn_register_iocp_provider();
  // Stack assembly constructs the framing classes from the port-class registry.
  conn_register_builtin_protocols();
  conn_register_socks_proxy();
  ConnSecureChannel_SetCalls(&kSecureChannelCalls);
}

// A per-thread queue over a base instance is not available.
int ConnCreateThreadQueue(ConnLib*, int) { return CONN_ERR_INTERNAL; }

const char* start_value(const CONN_STARTUP_INFO* info) {
  // The environment serves only when the option is absent; an option in last place has no value.
  const char* fallback = getenv("KCTI_CONN_PROVIDER");
  if (!info || !info->arguments) return fallback;
  return conn_arg_value(info->arguments->argc, info->arguments->argv, "-conn-provider", fallback);
}

}  // namespace

extern "C" {

// The match is exact and case-sensitive. Null and unknown names both give 0, which
// conn_choose_provider takes as "no choice made".
int conn_provider_id(const char* name) {
  if (!name) return 0;
  for (const ProviderName& row : kProviders)
    if (strcmp(row.name, name) == 0) return row.id;
  return 0;
}

int conn_protocol_kind(const char* name) { return conn_protocol_by_name(name); }

// Picks the provider by precedence: the command-line option, then the environment, then the
// provider field of info. An unknown name is traced and falls through to that field instead of
// failing the start-up, so "-conn-provider foo" with info set to epoll still gives epoll.
int conn_choose_provider(const CONN_STARTUP_INFO* info) {
  const char* text = start_value(info);
  if (text) {
    int id = conn_provider_id(text);
    if (id != 0) return id;
    conn_trace_if(CONN_TF_ERROR,
                  "Incorrect value '%s' for option -conn-provider / environment value KCTI_CONN_PROVIDER\n", text);
  }
  if (!info) return 0;
  return info->provider == CONN_PROVIDER_SELECT_ALIAS ? CONN_PROVIDER_SELECT : info->provider;
}

// Builds an instance for the requested thread model and binds it to the calling thread, which must
// not be bound yet. A shared start creates nothing: it binds the thread to the base instance,
// adding a reference, and leaves the instance argument unwritten.
int ConnStartup(const CONN_STARTUP_INFO* info, conn_event_proc_t callback, ConnLib** instance) {
  start_process_services();
  int provider = conn_choose_provider(info);
  int model = info ? static_cast<int>(info->flags & CONN_MODEL_MASK) : 0;
  ConnLib* base = info ? info->base : nullptr;
  if (ConnGetInstance(nullptr) == CONN_SUCCESS) {
    conn_trace("ConnStartup: instance already initialized\n");
    return CONN_ERR_INIT;
  }
  ConnThreadModel* lock = nullptr;
  switch (model) {
    case CONN_MODEL_SINGLE:
      lock = new (std::nothrow) ConnThreadModel();
      break;
    case CONN_MODEL_MULTI:
    case CONN_MODEL_THREADED:
      lock = new (std::nothrow) ConnMultiThreadModel();
      break;
    case CONN_MODEL_SHARED:
    case CONN_MODEL_THREAD_QUEUE: {
      if (!base) {
        CONN_ARG_NULL(kUnit, "base");
        return CONN_ERR_ARG;
      }
      int baseModel = base->GetThreadModel();
      // Only a base whose model is 2 can be shared with another thread.
      if (baseModel != 2) {
        conn_trace("ConnStartup: Invalid thread model '%d' of base instance\n", baseModel);
        return CONN_ERR_INIT;
      }
      if (model == CONN_MODEL_SHARED) {
        // The result needs no check: binding fails only on a thread that is already bound, and
        // that was ruled out above.
        ConnSetInstance(base);
        return CONN_SUCCESS;
      }
      int r = ConnCreateThreadQueue(base, provider);
      conn_trace_if(CONN_TF_TRACE, "ConnCreateThreadQueue(lib,provider)= %d\n", r);
      return r;
    }
    default:
      return CONN_ERR_NOMEM;
  }
  if (!lock) return CONN_ERR_NOMEM;
  ConnLib* lib = model == CONN_MODEL_THREADED ? new (std::nothrow) ConnThreadedLib(info, callback, lock)
                                              : new (std::nothrow) ConnLib(info, callback, lock);
  if (!lib) {
    // The lock is deleted here only because no instance was built to take it. Once construction
    // succeeds, no later error path deletes it.
    delete lock;
    return CONN_ERR_NOMEM;
  }
  // The instance lives by references from here on: the binding below holds one.
  lib->Retain("startup");
  // Initialised before it is bound, so a failed instance never becomes the thread's current one.
  // Results from 1000 up are errors; lower ones let the start-up go on.
  int r = lib->Init(info);
  if (r >= 1000) {
    lib->Release("startup");
    conn_trace_if(CONN_TF_TRACE, "lib->Init(info)= %d\n", r);
    return r;
  }
  r = ConnSetInstance(lib);
  if (r != CONN_SUCCESS) {
    lib->Release("startup");
    conn_trace_if(CONN_TF_TRACE, "ConnSetInstance(lib)= %d\n", r);
    return r;
  }
  // The count goes from 1 for start-up to 2 with the binding and back to 1 here, so unbinding the
  // thread later gives up the reference that start-up left.
  lib->Release("startup");
  if (instance) return ConnGetInstance(instance);
  return CONN_SUCCESS;
}

// Start-up without a callback or an output pointer; the caller can fetch the new instance with
// ConnGetInstance. The model travels in the flags, where ConnStartup masks it out again.
int ConnStartupWithBase(int provider, int model, ConnLib* base) {
  CONN_STARTUP_INFO info;
  memset(&info, 0, sizeof info);
  info.provider = provider;
  info.flags = static_cast<uint32_t>(model);
  info.base = base;
  return ConnStartup(&info, nullptr, nullptr);
}

int ConnShutDown(void) {
  // No null test is needed, because an unbound thread with no process instance gets the invalid
  // instance. The thread stays bound after this call; ConnCleanup is what unbinds it.
  int r = ConnLibInstance()->ShutDown();
  if (r < 1000) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_TRACE, "ConnLibInstance().ShutDown()= %d\n", r);
  return r;
}

int ConnCleanup(void) {
  int r = ConnLibInstance()->Cleanup();
  if (r >= 1000) {
    conn_trace_if(CONN_TF_TRACE, "ConnLibInstance().Cleanup()= %d\n", r);
    return r;
  }
  // Done only after a successful clean-up, so after an error the thread is still bound and can try
  // again. This drops the calling thread's reference alone; other threads bound to the same
  // instance keep theirs.
  ConnSetInstance(nullptr);
  return CONN_SUCCESS;
}

}  // extern "C"
