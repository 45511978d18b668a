/*
 * Makes the ports of five transports through one shared template, each factory adding only its
 * name and port type. The template takes only a WIOCPQueue, and sets the result to null before
 * anything can fail, so a caller with a valid result pointer never reads a stale port.
 */
#include "WIOCPPortFactory.h"

#include <new>

#include "WIOCPFDPort.h"
#include "WIOCPFilePort.h"
#include "WIOCPPipePort.h"
#include "WIOCPQueue.h"
#include "WIOCPTCPPort.h"
#include "WIOCPUDPPort.h"
#include "api/ConnStatus.h"

namespace {

// Shared by the five factories: the next make that passes its argument checks uses it up,
// whichever transport it is for.
bool g_fail_next = false;

template <class P>
int make(IOQueue* queue, ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = nullptr;
  // The cast gives null for a null queue and for one of another kind, so both are refused before a
  // port is built.
  WIOCPQueue* owner = dynamic_cast<WIOCPQueue*>(queue);
  if (!owner) return CONN_ERR_ARG;
  if (g_fail_next) {
    g_fail_next = false;
    return CONN_ERR_NOMEM;
  }
  P* port = new (std::nothrow) P(owner);
  if (!port) return CONN_ERR_NOMEM;
  *result = port;
  return CONN_SUCCESS;
}

}  // namespace

WIOCPTCPPortFactory::~WIOCPTCPPortFactory() {}
const char* WIOCPTCPPortFactory::GetName() { return "tcp"; }
int WIOCPTCPPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) {
  return make<WIOCPTCPPort>(queue, result);
}

WIOCPUDPPortFactory::~WIOCPUDPPortFactory() {}
const char* WIOCPUDPPortFactory::GetName() { return "udp"; }
int WIOCPUDPPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) {
  return make<WIOCPUDPPort>(queue, result);
}

WIOCPPipePortFactory::~WIOCPPipePortFactory() {}
const char* WIOCPPipePortFactory::GetName() { return "pipe"; }
int WIOCPPipePortFactory::Create(const char*, IOQueue* queue, ConnPort** result) {
  return make<WIOCPPipePort>(queue, result);
}

WIOCPFilePortFactory::~WIOCPFilePortFactory() {}
const char* WIOCPFilePortFactory::GetName() { return "file"; }
int WIOCPFilePortFactory::Create(const char*, IOQueue* queue, ConnPort** result) {
  return make<WIOCPFilePort>(queue, result);
}

WIOCPFDPortFactory::~WIOCPFDPortFactory() {}
const char* WIOCPFDPortFactory::GetName() { return "fd"; }
int WIOCPFDPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) {
  return make<WIOCPFDPort>(queue, result);
}

namespace conn_test {
void wiocp_fail_next_port_allocation() { g_fail_next = true; }
}  // namespace conn_test
