/*
 * Makes unconnected ports for the three transport names through one template, `make`; the
 * factories differ only in name and port class.
 */
#include "FDPortFactory.h"

#include <new>

#include "api/ConnStatus.h"
#include "FDPort.h"
#include "FDTCPPort.h"
#include "FDUDPPort.h"

namespace {

bool g_fail_next = false;

template <class P>
int make(IOQueue* queue, ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = nullptr;
  // A null queue, or one of another family, fails the cast and is refused, since the port needs an
  // FDQueue as its owner.
  FDQueue* owner = dynamic_cast<FDQueue*>(queue);
  if (!owner) return CONN_ERR_ARG;
  if (g_fail_next) {
    // Cleared on use, so one request fails one allocation.
    g_fail_next = false;
    return CONN_ERR_NOMEM;
  }
  P* port = new (std::nothrow) P(owner, -1);
  if (!port) return CONN_ERR_NOMEM;
  *result = port;
  return CONN_SUCCESS;
}

}  // namespace

FDPortFactory::~FDPortFactory() {}
const char* FDPortFactory::GetName() { return "fd"; }
int FDPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) { return make<FDPort>(queue, result); }

FDTCPPortFactory::~FDTCPPortFactory() {}
const char* FDTCPPortFactory::GetName() { return "tcp"; }
int FDTCPPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) { return make<FDTCPPort>(queue, result); }

FDUDPPortFactory::~FDUDPPortFactory() {}
const char* FDUDPPortFactory::GetName() { return "udp"; }
int FDUDPPortFactory::Create(const char*, IOQueue* queue, ConnPort** result) { return make<FDUDPPort>(queue, result); }

namespace conn_test {
void fail_next_port_allocation() { g_fail_next = true; }
}  // namespace conn_test
