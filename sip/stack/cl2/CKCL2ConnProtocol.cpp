/*
 * Fills the framing descriptor with pass-through functions and supplies what the connection kinds
 * share: the type-of-service byte and fallback forms of the calls that take parameters. Both
 * constructors fill the descriptor. The byte is static, so a value set through one object also
 * applies to sockets that others open later; SetTOS itself touches no socket.
 */
#include "CKCL2ConnProtocol.h"

#include <string.h>

#include "common2/src/conn/ports/conn_socket.h"
#include "util/ksip_trace.h"

uint32_t CKCL2ConnProtocol::s_tos = 0;

namespace {

// Pass-through framing: every received chunk is one packet, sent bytes go out as given.
int pass_initialise(void*) { return 0; }
void pass_dispose(void*) {}
int pass_scan(void*, const char*, int length) { return length; }
int pass_extract(void*, const char* data, int length, char** packet, int* packetLength) {
  // The packet points into the caller's data and is not a copy, so it lasts only as long as that
  // data.
  if (packet) *packet = const_cast<char*>(data);
  if (packetLength) *packetLength = length;
  return 0;
}
int pass_encoded_size(void*, const char*, int length) { return length; }
// The offset applies to the source only: offset 4 and count 3 copy data[4] to data[6] into
// buffer[0] to buffer[2]. The total length is not checked, so the caller must keep offset plus
// count within it.
void pass_encode_into(void*, const char* data, int, char* buffer, int offset, int count) {
  if (count > 0 && data && buffer) memcpy(buffer, data + offset, static_cast<size_t>(count));
}

void fill_defaults(protocol* p) {
  p->initialise = pass_initialise;
  p->dispose = pass_dispose;
  p->scan = pass_scan;
  p->extract = pass_extract;
  p->encode = nullptr;
  p->configure = nullptr;
  p->encoded_size = pass_encoded_size;
  p->encode_into = pass_encode_into;
}

}  // namespace

CKCL2ConnProtocol::CKCL2ConnProtocol() { fill_defaults(this); }

CKCL2ConnProtocol::CKCL2ConnProtocol(CKCL2ConnProtocolHandler* owner) : m_owner(owner) { fill_defaults(this); }

CKCL2ConnProtocol::~CKCL2ConnProtocol() {}

int CKCL2ConnProtocol::ApplyTOS(int socket) {
  if (socket < 0) return -1;
  // A connection's handle is its socket; IP_TOS or IPV6_TCLASS by the socket's family.
  return conn_set_tos(socket, static_cast<int>(s_tos));
}

// The object must have been made with new, as CreateProtocol does, and must not be used after this
// call.
void CKCL2ConnProtocol::Release() { delete this; }

// Drops the parameters. A kind whose Connect calls ConnectWithParams, as UDP's does, must override
// this too, or the two would call each other without end.
int CKCL2ConnProtocol::ConnectWithParams(const char* host, int port, XKVList*, cl2_socket_cb connectCb,
                                         cl2_socket_cb exceptionCb, cl2_socket_cb inputCb, cl2_socket_cb outputCb,
                                         cl2_request_cb requestCb, void* user) {
  return Connect(host, port, connectCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

int CKCL2ConnProtocol::ListenWithParams(int port, XKVList*, cl2_socket_cb acceptCb, cl2_socket_cb exceptionCb,
                                        cl2_socket_cb inputCb, cl2_socket_cb outputCb, cl2_request_cb requestCb,
                                        void* user) {
  return Listen(port, acceptCb, exceptionCb, inputCb, outputCb, requestCb, user);
}

int CKCL2ConnProtocol::GetTOS() { return static_cast<int>(s_tos); }

void CKCL2ConnProtocol::SetTOS(int value) {
  // For example, 0x1B8 is stored as 0xB8, and 0x100 as 0, which leaves later sockets unmarked.
  s_tos = static_cast<uint32_t>(value) & 0xFFu;
  ksip_trace3("IP_TOS(0x%X) \n", static_cast<unsigned>(value));
}
