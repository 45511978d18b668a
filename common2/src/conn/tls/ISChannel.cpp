// The engine factory and the security-module loader. Modules are looked for once per
// process, only in the program's own folder and by absolute path: a bare name would
// let whoever controls the library search path put code into every TLS connection.
#include "ISChannel.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ISecurityModule.h"
#include "SChannelNT.h"
#include "SchannelLog.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/base/cmn_os.h"
#include "api/conn_trace.h"
#include "platform/os/plat_library.h"
#include "common2/src/base/tbuf.h"

// Decides where TLS engines come from and hands them out. The first creation with valid arguments
// makes one attempt to load a security module: a file is opened, its entry point queried, its
// version checked, and the resulting object kept in globals that later creations read. While that
// object exists it makes the engines; without it the built-in SChannelNT does. Unloading drops the
// object before the library, and needs the module's engines to be gone first, since their code
// lives in that library.
extern "C" const ksip_uuid_t IID_ISecurityModule = {
    0xB96595E2, 0xA136, 0x4208, {0xB9, 0x98, 0xA8, 0x01, 0xA6, 0x53, 0x6C, 0xF3}};

namespace {

// Callers pass the kind, not the table position, so lookups compare this field; kind 1 sits at
// index 0.
struct ModuleName {
  int kind;
  const char* stem;  // the platform's library suffix follows
};
static const ModuleName kModuleNames[] = {
    {1, "ksecurity_rsa_fips140"},
    {2, "ksecurity_rsa"},
    {3, "ksecurity_openssl_fips140"},
    {4, "ksecurity_openssl"},
    {5, "ksecurity_os"},
};
// Kinds in the order they are tried, so the ksecurity_openssl_fips140 file (3) wins over the
// others when several are present.
static const int kPriority[] = {3, 4, 1, 2, 5};

char g_file_names[5][64];
std::once_flag g_names_once;

// Read without the lock by every creation after the first.
std::atomic<void*> g_library{nullptr};
ISecurityModule* g_module = nullptr;
int g_kind = 0;
security_module_query_t g_query = nullptr;
SchannelLog* g_log = nullptr;
std::atomic<bool> g_first_creation{true};
cmn_cs_t g_loader_cs = PLAT_RECURSIVE_LOCK_INITIALIZER(CMN_DEFAULT_SPIN_COUNT);
char g_loaded_path[4096];

void module_error(const char* file, const char* text) {
  cmn_log(2002, "Unable to load resource '%s', error code '%s'\n", file, text);
}

// The query function and the module object both point into the library, so they are cleared
// together with it. A null g_module is what sends ISChannel_Create to the built-in engine.
void unload_failed_module() {
  plat::library_close(g_library.load());
  g_library = nullptr;
  g_query = nullptr;
  g_module = nullptr;
}

}  // namespace

extern "C" {

// The names are put together on the first call, under call_once so that two first callers cannot
// write the buffers at once. The returned text is static and must not be freed.
const char* security_module_file_name(int kind) {
  std::call_once(g_names_once, [] {
    for (int i = 0; i < 5; ++i)
      snprintf(g_file_names[i], sizeof(g_file_names[i]), "%s%s", kModuleNames[i].stem, plat::library_suffix());
  });
  for (int i = 0; i < 5; ++i)
    if (kModuleNames[i].kind == kind) return g_file_names[i];
  return nullptr;
}

int load_security_module_kind(int kind) {
  const char* name = security_module_file_name(kind);
  if (!name) {
    CONN_ERROR("ISChannel", "Error unknown security provider requested\n");
    return SC_ERR_ARG;
  }
  char folder[4096];
  char path[4096];
  // Nothing is put between folder and name, so the folder must already end in its separator. A
  // path of 4096 characters or more is refused, because a shortened one would name another file.
  if (!plat::program_folder(folder, sizeof(folder)) ||
      snprintf(path, sizeof(path), "%s%s", folder, name) >= static_cast<int>(sizeof(path))) {
    conn_trace_if(CONN_TF_TRACE, "Unable to load security module %s, error code '%s'\n", name,
                  "the program's folder is unknown");
    return SC_ERR_ARG;
  }
  void* library = plat::library_open(path);
  if (!library) {
    char text[512];
    snprintf(text, sizeof(text), "%s", plat::library_error());
    // System messages may end in line breaks; they are cut from the end backwards so that the
    // trace stays on one line.
    for (size_t n = strlen(text); n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'); --n) text[n - 1] = 0;
    conn_trace_if(CONN_TF_TRACE, "Unable to load security module %s, error code '%s'\n", path,
                  text[0] ? text : "Unknown error");
    return SC_ERR_ARG;
  }
  g_library = library;
  g_kind = kind;
  snprintf(g_loaded_path, sizeof(g_loaded_path), "%s", path);
  return 0;
}

// Answers 0 at once when a library is already held. The second test under the lock covers a thread
// that waited while another one did the loading.
int load_security_modules(void) {
  if (g_library) return 0;
  cmn_cs_enter(&g_loader_cs);
  if (g_library) {
    cmn_cs_leave(&g_loader_cs);
    return 0;
  }
  conn_trace_if(CONN_TF_TRACE, "Attempt to load security modules in priority order\n");
  bool loaded = false;
  for (int kind : kPriority) {
    // The first file that opens ends the search. If it then fails one of the checks below, the
    // whole load fails and the next kind is not tried.
    if (load_security_module_kind(kind) == 0) {
      loaded = true;
      break;
    }
  }
  if (!loaded) {
    cmn_cs_leave(&g_loader_cs);
    return SC_ERR_CREDENTIALS;
  }
  const char* file = g_loaded_path;
  conn_trace_if(CONN_TF_TRACE, "Security module %s loaded\n", file);
  g_query = reinterpret_cast<security_module_query_t>(plat::library_symbol(g_library.load(), "QueryInterface"));
  if (!g_query) {
    module_error(file, "entry point is not defined");
    unload_failed_module();
    cmn_cs_leave(&g_loader_cs);
    return SC_ERR_CREDENTIALS;
  }
  void* module = nullptr;
  if (g_query(&IID_ISecurityModule, &module) != 0 || !module) {
    module_error(file, "incompatible interface");
    unload_failed_module();
    cmn_cs_leave(&g_loader_cs);
    return SC_ERR_CREDENTIALS;
  }
  g_module = static_cast<ISecurityModule*>(module);
  int version = g_module->GetVersion();
  // For example, 0x2FF is refused and 0x300 is accepted.
  if (version < SECURITY_MODULE_MIN_VERSION) {
    char text[100];
    tbuf_snprintf(text, sizeof(text), "incompatible version %.2X, required %.2X\n", version,
                  SECURITY_MODULE_MIN_VERSION);
    module_error(file, text);
    unload_failed_module();
    cmn_cs_leave(&g_loader_cs);
    return SC_ERR_CREDENTIALS;
  }
  // The log object is made once and outlives this call, because the module is given the bare
  // pointer.
  if (!g_log) g_log = new SchannelLog();
  g_module->SetLog(g_log);
  ISChannel_SetLogLevel(conn_get_debug_security());
  conn_trace("Security module initialized, Version: %.x.  %s\n", version,
             g_module->GetDescription() ? g_module->GetDescription() : "");
  cmn_cs_leave(&g_loader_cs);
  return 0;
}

int ISChannel_Create(ISecuredConnection* connection, CONN_SC_CONFIG* config, ISChannel** out) {
  if (!out || !config) return SC_ERR_ARG;
  // The exchange lets exactly one caller try to load. It comes after the argument test, so a call
  // with null arguments does not use up the attempt. When loading fails, the configured debug
  // level goes to the built-in engine instead.
  if (g_first_creation.exchange(false)) {
    if (load_security_modules() != 0) SChannelNT_SetTraceLevel(conn_get_debug_security());
  }
  if (g_module) return g_module->CreateChannel(connection, config, out);
  SChannelNT* engine = new (std::nothrow) SChannelNT(connection, config);
  if (!engine) return SC_ERR_NOMEM;
  // The one reference the caller receives; it must be given back with Release.
  engine->AddRef();
  *out = engine;
  return 0;
}

void ISChannel_SetLogLevel(int level) {
  if (!g_module) return;
  g_module->SetLogLevel(level);
  conn_trace("Security module logging set to %d\n", level);
}

const char* ISChannel_ModuleDescription(void) { return g_module ? g_module->GetDescription() : nullptr; }

int ISChannel_Unload(void) {
  if (!g_library) return 0;
  // The object is released while its code is still mapped. If closing the library then fails, the
  // library pointer and the log stay, since module code may still be in the process.
  if (g_module) g_module->Release();
  g_module = nullptr;
  if (plat::library_close(g_library.load()) != 0) return 1;
  g_library = nullptr;
  g_query = nullptr;
  delete g_log;
  g_log = nullptr;
  return 0;
}

}  // extern "C"

namespace conn_test {
bool ischannel_first_creation() { return g_first_creation; }
void ischannel_loader_reset() {
  // Unloading comes first; the flag then lets the next creation try to load again.
  ISChannel_Unload();
  g_first_creation = true;
}
}  // namespace conn_test
