/*
 * Supplies neutral defaults for framing protocols and carries their calls to the connection above
 * through a table of function pointers. The table and the name lookup are process-wide atomics
 * shared by all protocol objects, and each call passes prev, the port above, as the connection to
 * act on. Prev and the entry are checked first, so a protocol with nothing above it gets null or
 * an error instead of a call through a null pointer. Packets go up through AddRequest; dispatching
 * them is a separate call.
 */
#include "ConnProtocol.h"

#include <stdlib.h>

#include <atomic>

#include "api/ConnStatus.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "ConnProtocol";

// Only the pointer is stored, so an installed table must outlive the protocols that call through
// it.
std::atomic<const ConnProtocolLink*> g_link{nullptr};
std::atomic<ConnProtocol::NameLookup> g_name_lookup{nullptr};

}  // namespace

ConnProtocol::ConnProtocol(ConnPort* ownerPort) : owner(ownerPort) {}

ConnProtocol::ConnProtocol(const ConnProtocol& other) : ConnPort(other), owner(nullptr) {}

ConnProtocol::~ConnProtocol() {}

void ConnProtocol::SetConnectionLink(const ConnProtocolLink* link) { g_link = link; }

const ConnProtocolLink* ConnProtocol::GetConnectionLink() { return g_link.load(); }

void ConnProtocol::SetConnectionNameLookup(NameLookup lookup) { g_name_lookup = lookup; }

int ConnProtocol::Control(int command, void* argument, int size) {
  switch (command) {
    case PROTOCOL_CONFIGURE:
      // The argument holds the pointer to the parameter list.
      if (!argument || size < static_cast<int>(sizeof(XKVList*))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(XKVList*,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      return Configure(*static_cast<XKVList**>(argument));
    case PORT_GET_PROTOCOL:
      if (!argument || size < static_cast<int>(sizeof(ConnProtocol*))) {
        conn_trace_if(CONN_TF_TRACE, "_CHECK_IOCTL(ConnProtocol*,arg,size)= %d\n", CONN_ERR_ARG);
        return CONN_ERR_ARG;
      }
      *static_cast<ConnProtocol**>(argument) = this;
      return CONN_SUCCESS;
    default:
      return ConnPort::Control(command, argument, size);
  }
}

int ConnProtocol::Configure(XKVList*) { return CONN_SUCCESS; }

int ConnProtocol::Detach() { return CONN_SUCCESS; }

int ConnProtocol::Attach() { return CONN_SUCCESS; }

ConnPort* ConnProtocol::GetPrev() { return prev; }

connection* ConnProtocol::GetConnectionRecord() {
  // Loaded once into a local, so the entry that was tested is the one called even if another table
  // is installed meanwhile.
  const ConnProtocolLink* link = g_link.load();
  if (!prev || !link || !link->GetConnectionRecord) return nullptr;
  return link->GetConnectionRecord(prev);
}

const char* ConnProtocol::GetConnectionName() {
  NameLookup lookup = g_name_lookup.load();
  if (!prev || !lookup) return nullptr;
  return lookup(prev);
}

int ConnProtocol::AddRequest(char* packet, int length, CONN_ADDRESS* address, int flags) {
  const ConnProtocolLink* link = g_link.load();
  if (!prev || !link || !link->AddRequest) {
    CONN_ERROR(kUnit, "Protocol: AddRequest - no link to connection\n");
    // The packet is freed here too, so the caller gives it up on every path and must not free it
    // after a failure.
    free(packet);
    return CONN_ERR_INTERNAL;
  }
  return link->AddRequest(prev, packet, length, address, flags);
}

int ConnProtocol::DispatchRequests(void* request) {
  const ConnProtocolLink* link = g_link.load();
  if (!prev || !link || !link->DispatchRequests) {
    CONN_ERROR(kUnit, "Protocol: DispatchRequests - no link to connection\n");
    return CONN_ERR_INTERNAL;
  }
  return link->DispatchRequests(prev, request);
}
