/*
 * Collects the first four bytes of a stream, classifies them and acts on the result. For simple
 * framing or keep-alive it swaps itself for a ConnADDPProtocol in the port chain, deletes itself
 * and replays the collected bytes, then the rest of the input, into the successor. A hello is
 * answered in place, and a refused stream raises an exception towards the port's listeners before
 * the error is returned. The collected bytes and their count are the only state it adds, and a
 * clone starts with both at zero.
 */
#include "ConnSetupProtocol.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "ConnADDPProtocol.h"
#include "api/ConnStatus.h"
#include "ports/PortFactory.h"
#include "conn_protocol.h"
#include "api/conn_trace.h"
#include "api/conn_version.h"

namespace {

int make_setup(ConnPort* owner, const void*, ConnPort** result) {
  *result = new (std::nothrow) ConnSetupProtocol(owner);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

}  // namespace

ConnSetupProtocol::ConnSetupProtocol(ConnPort* ownerPort) : ConnProtocol(ownerPort), first(), count(0) {}

ConnSetupProtocol::ConnSetupProtocol(const ConnSetupProtocol& other) : ConnProtocol(other), first(), count(0) {}

ConnSetupProtocol::~ConnSetupProtocol() {}

const char* ConnSetupProtocol::GetName() { return "setup"; }

int ConnSetupProtocol::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnSetupProtocol(*this);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

int ConnSetupProtocol::Send(const conn_iobuf_t* buffers, int bufferCount, void* cookie,
                            const CONN_ADDRESS* destination) {
  return ConnPort::Send(buffers, bufferCount, cookie, destination);
}

int ConnSetupProtocol::SendHello() {
  char text[SETUP_HELLO_MAX];
  const char* name = GetConnectionName();
  // Each field ends with a newline and an empty line closes the text; a connection without a name
  // is shown as "?".
  int n = snprintf(text, sizeof(text), "%s\n%s\n-\n%s\n\n", conn_library_version(), "addp", name ? name : "?");
  if (n < 0) return CONN_ERR_INTERNAL;
  // snprintf answers the length it wanted, not what it wrote: a wanted 1500 is cut to 1023, which
  // leaves the terminating zero out of what is sent.
  if (n >= static_cast<int>(sizeof(text))) n = static_cast<int>(sizeof(text)) - 1;
  conn_iobuf_t buffer = {text, n};
  Send(&buffer, 1, nullptr, nullptr);
  return CONN_SUCCESS;
}

int ConnSetupProtocol::InstallKeepAlive(const unsigned char* rest, int length, int flags) {
  // Read before ReplacePort, because the link call below still needs the port above after this
  // protocol has left the chain.
  ConnPort* above = prev;
  ConnADDPProtocol* addp = new (std::nothrow) ConnADDPProtocol(above);
  if (!addp) {
    raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
    return CONN_ERR_PROTOCOL;
  }
  // Written with this-> because the parameter of the same name, the input flags, hides the port's
  // own flags.
  addp->flags = this->flags;
  ReplacePort(this, addp);
  const ConnProtocolLink* link = ConnProtocol::GetConnectionLink();
  if (above && link && link->SetProtocol) link->SetProtocol(above, addp);
  // Copied to the stack because the array goes away with the object, and the successor needs the
  // bytes after the delete.
  unsigned char collected[4];
  memcpy(collected, first, sizeof(collected));
  // Unlinked now: nothing refers to this protocol any more.
  delete this;
  // The four bytes go first to keep stream order; the rest follows only if they were accepted.
  // From here on no member may be touched.
  int r = addp->HandleInput(collected, 4, nullptr, flags);
  if (r == CONN_SUCCESS && length > 0) r = addp->HandleInput(const_cast<unsigned char*>(rest), length, nullptr, flags);
  return r;
}

int ConnSetupProtocol::HandleInput(void* data, int length, CONN_ADDRESS*, int flags) {
  if (length < 0 || (length > 0 && !data)) return CONN_ERR_ARG;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // The four bytes may come in pieces: with 3 held and 5 arriving, take is 1, and the other 4 go
  // on to the successor.
  int take = 4 - count;
  if (take > length) take = length;
  if (take > 0) {
    memcpy(first + count, bytes, static_cast<size_t>(take));
    count += take;
  }
  if (count < 4) return CONN_SUCCESS;

  switch (conn_classify_protocol(first, 4)) {
    case CONN_PROTO_SIMPLE:
    case CONN_PROTO_ADDP:
      // The object is gone when this returns, so the result is passed straight back.
      return InstallKeepAlive(bytes + take, length - take, flags);
    case CONN_PROTO_KPL:
      raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
      return CONN_ERR_PROTOCOL;
    case CONN_PROTO_HELLO:
      return SendHello();
    case CONN_PROTO_STAT:
      return CONN_SUCCESS;
    default:
      conn_trace_dump("wrong protocol", first, 4);
      raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
      return CONN_ERR_PROTOCOL;
  }
}

extern "C" int conn_register_setup_protocol(void) { return RegisterPortClass(PORT_CLASS_SETUP_PROTOCOL, &make_setup); }
