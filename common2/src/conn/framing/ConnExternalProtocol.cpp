/*
 * Frames and encodes messages through a table of handlers supplied from outside and called with
 * the connection record. Incoming bytes are cut into packets by scan, unwrapped by extract if
 * there is one, and passed up one by one; an incomplete tail waits in remainder for the next
 * input. Outgoing buffers are encoded on their way down. Events, Listen and Attach lead to the
 * initialise handler, a close event or Detach to dispose, and the initialised flag keeps the two
 * paired.
 */
#include "ConnExternalProtocol.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ports/PortFactory.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "ConnExternalProtocol";

// Event kinds that end a TLS handshake (raised by the secure channel).
const int kSecureAccepted = 102;
const int kSecureConnected = 103;

int make_external(ConnPort* owner, const void* argument, ConnPort** result) {
  // The object keeps this pointer and Clone hands it on, so the table must outlive the protocols
  // made with it.
  protocol* descriptor = static_cast<protocol*>(const_cast<void*>(argument));
  *result = new (std::nothrow) ConnExternalProtocol(owner, descriptor);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

}  // namespace

ConnExternalProtocol::ConnExternalProtocol(ConnPort* ownerPort, protocol* table)
    : ConnProtocol(ownerPort),
      descriptor(table),
      remainder(nullptr),
      remainderCapacity(0),
      remainderLength(0),
      initialised(false) {}

// The clone shares the table but starts uninitialised and with no kept bytes, so initialise runs
// for its own connection record and a kept buffer has one owner.
ConnExternalProtocol::ConnExternalProtocol(const ConnExternalProtocol& other)
    : ConnProtocol(other),
      descriptor(other.descriptor),
      remainder(nullptr),
      remainderCapacity(0),
      remainderLength(0),
      initialised(false) {}

ConnExternalProtocol::~ConnExternalProtocol() {
  if (initialised) conn_trace_if(CONN_TF_ERROR, "Internal error, external protocol is not disposed\n");
  if (remainder) FreeRemainder();
}

const char* ConnExternalProtocol::GetName() { return "ext"; }

int ConnExternalProtocol::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnExternalProtocol(*this);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

int ConnExternalProtocol::Initialise() {
  // Repeated calls do nothing, which matters when a connection raises both the plain and the
  // secure event. Without an initialise handler the flag stays false, so dispose is not called
  // either.
  if (initialised || !descriptor || !descriptor->initialise) return CONN_SUCCESS;
  if (descriptor->initialise(GetConnectionRecord()) != 0) return CONN_ERR_INIT;
  initialised = true;
  return CONN_SUCCESS;
}

void ConnExternalProtocol::Dispose() {
  conn_trace_if(CONN_TF_DEBUG, "ext proto: dispose\n");
  if (!initialised) {
    conn_trace_if(CONN_TF_DEBUG, "ext proto: dispose not initialized\n");
    return;
  }
  if (descriptor && descriptor->dispose)
    descriptor->dispose(GetConnectionRecord());
  else
    conn_trace_if(CONN_TF_DEBUG, "ext proto: no dispose handler\n");
  initialised = false;
}

int ConnExternalProtocol::FreeRemainder() {
  if (!remainder) {
    if (TraceEnabled(CONN_TF_TRACE)) conn_trace("Internal error - free NULL temporary buffer\n");
    return CONN_ERR_INTERNAL;
  }
  free(remainder);
  remainder = nullptr;
  remainderCapacity = 0;
  remainderLength = 0;
  return CONN_SUCCESS;
}

int ConnExternalProtocol::Listen(const CONN_ADDRESS* local, int backlog, int listenMode) {
  int r = ConnProtocol::Listen(local, backlog, listenMode);
  if (r != CONN_SUCCESS) return r;
  return Initialise();
}

int ConnExternalProtocol::InitialiseOrClose(const char* direction) {
  if (Initialise() == CONN_SUCCESS) return CONN_SUCCESS;
  conn_trace_if(CONN_TF_ERROR, "ext proto: %d cannot init %s connection\n", GetPortHandle(), direction);
  // The close starts at the top of the stack, and RaiseEvent then returns without passing the
  // event up.
  GetTop()->Close(0, 0);
  return CONN_ERR_INIT;
}

int ConnExternalProtocol::RaiseEvent(int kind, void* data, int length, CONN_ADDRESS* address) {
  switch (kind) {
    case PORT_EVENT_ACCEPTED:
    case kSecureAccepted:
      if (InitialiseOrClose("inbound") != CONN_SUCCESS) return CONN_ERR_INIT;
      break;
    case PORT_EVENT_CONNECTED:
    case kSecureConnected:
      if (InitialiseOrClose("outbound") != CONN_SUCCESS) return CONN_ERR_INIT;
      break;
    case PORT_EVENT_CLOSED:
      Dispose();
      break;
    default:
      break;
  }
  return ConnProtocol::RaiseEvent(kind, data, length, address);
}

int ConnExternalProtocol::Configure(XKVList* params) {
  // The handler can run before initialise, since the flag is not checked here.
  if (descriptor && descriptor->configure) descriptor->configure(GetConnectionRecord(), params);
  return CONN_SUCCESS;
}

int ConnExternalProtocol::Detach() {
  if (initialised) Dispose();
  return CONN_SUCCESS;
}

int ConnExternalProtocol::Attach() {
  int portState = GetState();
  // Such a port may have raised its event before this protocol joined the stack, so the work of
  // RaiseEvent or Listen is done here.
  if (portState == PORT_STATE_CONNECTED || portState == PORT_STATE_LISTEN) Initialise();
  return CONN_SUCCESS;
}

int ConnExternalProtocol::Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) {
  if (cookie) return ConnPort::Send(buffers, count, cookie, destination);
  if (count < 0 || (count > 0 && !buffers)) {
    CONN_ARG_NULL(kUnit, "buffer");
    return CONN_ERR_ARG;
  }
  void* record = GetConnectionRecord();
  // Each buffer is encoded and sent on its own, and encode is preferred where the table has both
  // forms. An error ends the loop with the earlier buffers already handed to ConnPort::Send.
  for (int i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(buffers[i].data);
    int length = buffers[i].length;
    conn_iobuf_t out;
    char encoded[EXT_ENCODE_BUFFER];
    if (descriptor && descriptor->encode) {
      char* bytes = nullptr;
      int size = 0;
      if (descriptor->encode(record, data, length, &bytes, &size) < 0) return CONN_ERR_PROTOCOL;
      if (size < 0 || (size > 0 && !bytes)) return CONN_ERR_PROTOCOL;
      // Nothing here frees these bytes, so the buffer has to remain the handler's own.
      out.data = bytes;
      out.length = size;
    } else if (descriptor && descriptor->encoded_size && descriptor->encode_into) {
      int size = descriptor->encoded_size(record, data, length);
      // The handler writes into this call's buffer: a larger size would overrun it.
      if (size < 0 || size > EXT_ENCODE_BUFFER) {
        conn_trace_if(CONN_TF_ERROR, "ext proto: encoded size %d refused, limit %d\n", size, EXT_ENCODE_BUFFER);
        return CONN_ERR_PROTOCOL;
      }
      descriptor->encode_into(record, data, length, encoded, 0, size);
      out.data = encoded;
      out.length = size;
    } else {
      continue;  // nothing can encode it
    }
    int r = ConnPort::Send(&out, 1, nullptr, destination);
    if (CONN_FAILED(r)) {
      conn_trace_if(CONN_TF_TRACE, "ConnProtocol::Send(&temp,1,0,addr)= %d\n", r);
      return r;
    }
  }
  return CONN_SUCCESS;
}

// Callers must return at once, because work in HandleInput may point into the buffer freed here.
int ConnExternalProtocol::Refuse(int status) {
  // What is kept can no longer be framed; it goes with the failure.
  if (remainder) FreeRemainder();
  raise_exception(status, 0, nullptr);
  return status;
}

int ConnExternalProtocol::KeepRest(const char* rest, int length, int announced) {
  if (remainder) {
    // rest lies inside remainder here, so the areas can overlap and memmove is needed. It is never
    // longer than what was kept, so it fits.
    memmove(remainder, rest, static_cast<size_t>(length));
    remainderLength = length;
    return CONN_SUCCESS;
  }
  // Reserving the announced size spares a realloc: with 120 of 500 bytes here, 500 are allocated
  // and the missing 380 fit later. An announced 0 means the size is not known yet, and length is
  // used.
  int capacity = announced > length ? announced : length;
  remainder = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
  if (!remainder) {
    conn_trace_if(CONN_TF_TRACE, "UpdateBuffer(buffer,buffer_size,len)= %d\n", CONN_ERR_NOMEM);
    raise_exception(CONN_ERR_NOMEM, 0, nullptr);
    return CONN_ERR_NOMEM;
  }
  remainderCapacity = capacity;
  memcpy(remainder, rest, static_cast<size_t>(length));
  remainderLength = length;
  return CONN_SUCCESS;
}

int ConnExternalProtocol::HandleInput(void* data, int length, CONN_ADDRESS*, int flags) {
  if (length < 0 || (length > 0 && !data)) return CONN_ERR_ARG;
  const uint32_t limit = conn_get_max_message_size();
  const char* work = static_cast<const char*>(data);
  int left = length;
  if (remainder) {
    // Bytes kept for a packet that is not complete yet; they too are bounded.
    int64_t needed = static_cast<int64_t>(remainderLength) + length;
    if (needed > static_cast<int64_t>(limit)) {
      conn_trace_if(CONN_TF_ERROR, "ext proto: kept input of %lld bytes refused, limit %u\n",
                    static_cast<long long>(needed), limit);
      return Refuse(CONN_ERR_PROTOCOL);
    }
    if (needed > remainderCapacity) {
      char* grown = static_cast<char*>(realloc(remainder, static_cast<size_t>(needed)));
      // A failed realloc leaves the old block in place, so Refuse can still free it.
      if (!grown) {
        conn_trace_if(CONN_TF_TRACE, "Put(data,size)= %d\n", CONN_ERR_NOMEM);
        return Refuse(CONN_ERR_NOMEM);
      }
      remainder = grown;
      remainderCapacity = static_cast<int32_t>(needed);
    }
    if (length > 0) memcpy(remainder + remainderLength, data, static_cast<size_t>(length));
    remainderLength = static_cast<int32_t>(needed);
    work = remainder;
    left = remainderLength;
  }
  void* record = GetConnectionRecord();
  while (left > 0) {
    // A negative n is an error, 0 means the size cannot be told yet, more than left means an
    // incomplete packet, and otherwise n bytes form one. With 25 bytes of 10-byte packets, two are
    // passed up and 5 are kept with 10 announced. Without a scan handler all the input counts as
    // one packet.
    int n = descriptor && descriptor->scan ? descriptor->scan(record, work, left) : left;
    if (n < 0) return Refuse(CONN_ERR_PROTOCOL);
    // The scan reads the peer's bytes (a content length, say): its answer is bounded.
    if (static_cast<uint32_t>(n) > limit) {
      conn_trace_if(CONN_TF_ERROR, "ext proto: packet size %d refused, limit %u\n", n, limit);
      return Refuse(CONN_ERR_PROTOCOL);
    }
    if (n == 0 || n > left) return KeepRest(work, left, n);
    char* packet = const_cast<char*>(work);
    int packetLength = n;
    if (descriptor && descriptor->extract) {
      packet = nullptr;
      packetLength = 0;
      if (descriptor->extract(record, work, n, &packet, &packetLength) < 0) return Refuse(CONN_ERR_PROTOCOL);
    }
    int r = ConnPort::HandleInput(packet, packetLength, nullptr, flags);
    if (CONN_FAILED(r)) {
      conn_trace_if(CONN_TF_TRACE, "Port::HandleInput(packet,length,0,args)= %d\n", r);
      return r;
    }
    // The step is the scanned size and not packetLength, since extract may return a packet of
    // another length.
    work += n;
    left -= n;
  }
  // All bytes are used up. A buffer left here would make the next call put old bytes in front of
  // the new input.
  if (remainder) FreeRemainder();
  return CONN_SUCCESS;
}

extern "C" int conn_register_external_protocol(void) {
  return RegisterPortClass(PORT_CLASS_EXTERNAL_PROTOCOL, &make_external);
}
