/*
 * Puts a length word before outgoing messages and rebuilds messages from the received bytes,
 * however the stream cuts them. Receiving is a state machine that keeps its place in members
 * between inputs: Consume gathers a header, then a body or control packet, and CompleteFrame
 * decides whether a finished frame opens an extended message, continues one or completes a
 * message. Complete messages are handed up during Consume, and HandleInput dispatches once the
 * whole input is used up. A derived class adds control packets by overriding GetControlSize and
 * HandleControl. After any failure in Consume, further input is refused.
 */
#include "ConnSimpleProtocol.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "options/ConnOptions.h"
#include "api/ConnStatus.h"
#include "ports/PortFactory.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "ConnSimpleProtocol";
// The marker without its terminating zero; with the 4-byte total behind it, it makes the 28 bytes
// of SIMPLE_EXTENSION_LENGTH.
const int kMarkerLength = 24;
// Buffers of one send down of an extended message: the list goes down once it holds
// this many, so it never needs more than one chunk (two buffers) beyond.
const int kSendBatch = 62;
const int kMaxSendBuffers = 8;

uint32_t read_be32(const unsigned char* p) {
  // The bytes are widened before the shift, since a byte promoted to int could be shifted into the
  // sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void write_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

int make_simple(ConnPort* owner, const void*, ConnPort** result) {
  *result = new (std::nothrow) ConnSimpleProtocol(owner);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

}  // namespace

// The message pointer must be null before ResetReceive runs, because that frees it.
ConnSimpleProtocol::ConnSimpleProtocol(ConnPort* ownerPort) : ConnProtocol(ownerPort), message(nullptr) {
  ResetReceive();
  memset(header, 0, sizeof(header));
}

// A clone starts with an empty receive state; sharing the message buffer would have both objects
// free it.
ConnSimpleProtocol::ConnSimpleProtocol(const ConnSimpleProtocol& other) : ConnProtocol(other), message(nullptr) {
  ResetReceive();
  memset(header, 0, sizeof(header));
}

ConnSimpleProtocol::~ConnSimpleProtocol() { free(message); }

const char* ConnSimpleProtocol::GetName() { return "simple"; }

int ConnSimpleProtocol::Clone(ConnPort** result) {
  if (!result) return CONN_ERR_ARG;
  *result = new (std::nothrow) ConnSimpleProtocol(*this);
  return *result ? CONN_SUCCESS : CONN_ERR_NOMEM;
}

// With this answer RX_CONTROL is not entered, so control packets exist only for a class that
// overrides both methods.
int ConnSimpleProtocol::GetControlSize(const unsigned char*, int) { return 0; }

int ConnSimpleProtocol::HandleControl(const unsigned char*, int) { return CONN_ERR_PROTOCOL; }

void ConnSimpleProtocol::ResetReceive() {
  free(message);
  message = nullptr;
  rxState = RX_HEADER;
  headerCount = 0;
  frameCount = 0;
  frameLength = 0;
  messageCount = 0;
  messageSize = 0;
}

int ConnSimpleProtocol::Send(const conn_iobuf_t* buffers, int count, void* cookie, const CONN_ADDRESS* destination) {
  if (!buffers) {
    CONN_ARG_NULL(kUnit, "buffer");
    return CONN_ERR_ARG;
  }
  // A send with a cookie goes down as it stands, without a length word and without the checks
  // below.
  if (cookie) return ConnPort::Send(buffers, count, cookie, destination);
  if (count < 0 || count > kMaxSendBuffers) return CONN_ERR_ARG;
  // Summed in 64 bits, as eight buffers of nearly 2 GB each would wrap a 32-bit total; the
  // extension header has only 32 bits for it.
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (buffers[i].length < 0 || (buffers[i].length > 0 && !buffers[i].data)) {
      CONN_ARG_VALUE(kUnit, "buffer");
      return CONN_ERR_ARG;
    }
    total += static_cast<uint32_t>(buffers[i].length);
  }
  if (total > UINT32_MAX) {
    CONN_ARG_VALUE(kUnit, "buffer");
    return CONN_ERR_ARG;
  }
  // A message of 16380 bytes still goes in one frame, 16381 takes the extended form, and an empty
  // one goes as a zero length word alone.
  if (total > SIMPLE_MAX_FRAME) return SendExtended(buffers, count, total, destination);

  // The length word lives here: the port below keeps its own copy of what it queues.
  unsigned char length[4];
  write_be32(length, static_cast<uint32_t>(total));
  conn_iobuf_t list[kMaxSendBuffers + 1];
  list[0].data = length;
  list[0].length = 4;
  for (int i = 0; i < count; ++i) list[i + 1] = buffers[i];
  return ConnPort::Send(list, count + 1, nullptr, destination);
}

// Sends the extension header and then the chunks, each behind its own length word. One buffer of
// 40000 bytes becomes chunks of 16380, 16380 and 7240, so 7 list entries in a single send. A
// failure part way returns at once, with earlier batches already handed down.
int ConnSimpleProtocol::SendExtended(const conn_iobuf_t* buffers, int count, uint64_t total,
                                     const CONN_ADDRESS* destination) {
  unsigned char head[4 + kMarkerLength + 4];
  write_be32(head, SIMPLE_EXTENSION_LENGTH);
  memcpy(head + 4, SIMPLE_EXTENSION_MARKER, kMarkerLength);
  write_be32(head + 4 + kMarkerLength, static_cast<uint32_t>(total));

  // The header makes the first batch odd: it grows 1, 3, up to 61 and goes down at 63 entries,
  // while later ones go down at 62. Either way at most 31 length words are in use.
  conn_iobuf_t list[kSendBatch + 2];
  unsigned char lengths[(kSendBatch + 2) / 2][4];
  int used = 0;
  int words = 0;
  int r = CONN_SUCCESS;
  list[used].data = head;
  list[used++].length = static_cast<int32_t>(sizeof(head));
  for (int i = 0; i < count; ++i) {
    // Each of the caller's buffers is cut on its own: no chunk spans two of them.
    const char* data = static_cast<const char*>(buffers[i].data);
    int left = buffers[i].length;
    while (left > 0) {
      int chunk = left < SIMPLE_MAX_FRAME ? left : SIMPLE_MAX_FRAME;
      write_be32(lengths[words], static_cast<uint32_t>(chunk));
      list[used].data = lengths[words++];
      list[used++].length = 4;
      list[used].data = data;
      list[used++].length = chunk;
      data += chunk;
      left -= chunk;
      if (used >= kSendBatch) {
        r = ConnPort::Send(list, used, nullptr, destination);
        if (CONN_FAILED(r)) {
          conn_trace_if(CONN_TF_TRACE, "Port::Send(temp,bufCount,0,addr)= %d\n", r);
          return r;
        }
        used = 0;
        words = 0;
      }
    }
  }
  // The last chunk may have filled a batch exactly, leaving nothing to send.
  if (used == 0) return CONN_SUCCESS;
  r = ConnPort::Send(list, used, nullptr, destination);
  if (CONN_FAILED(r)) conn_trace_if(CONN_TF_TRACE, "Port::Send(temp,bufCount,0,addr)= %d\n", r);
  return r;
}

int ConnSimpleProtocol::HandleInput(void* data, int length, CONN_ADDRESS*, int flags) {
  if (rxState == RX_FAILED) return CONN_ERR_PROTOCOL;
  if (length < 0 || (length > 0 && !data)) return CONN_ERR_ARG;
  // Whatever the failure was, running out of memory included, the caller gets CONN_ERR_PROTOCOL.
  if (Consume(static_cast<const unsigned char*>(data), length, flags) != CONN_SUCCESS) {
    // Nothing after a framing error can be trusted: the stream stays refused.
    free(message);
    message = nullptr;
    rxState = RX_FAILED;
    return CONN_ERR_PROTOCOL;
  }
  // The input flags carry the transport's poll request cut to 32 bits, no longer a
  // usable pointer; the connection dispatches without one, as for its own input.
  return DispatchRequests(nullptr);
}

// Each pass takes as many bytes as the current state still needs or the input still has, so a
// header, body or control packet may be split at any byte and resumes with the next input.
int ConnSimpleProtocol::Consume(const unsigned char* data, int length, int flags) {
  int left = length;
  while (left > 0) {
    if (rxState == RX_HEADER) {
      int take = 4 - headerCount;
      if (take > left) take = left;
      memcpy(header + headerCount, data, static_cast<size_t>(take));
      headerCount += take;
      header[headerCount] = 0;
      data += take;
      left -= take;
      if (headerCount < 4) continue;

      int control = GetControlSize(header, 4);
      if (control != 0) {
        if (control < 0 || control + 4 > SIMPLE_HEADER_BUFFER) {
          conn_trace_if(CONN_TF_ERROR, "conn:sp: invalid control protocol size,%d\n", control);
          raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
          return CONN_ERR_PROTOCOL;
        }
        rxState = RX_CONTROL;
        // The control size counts the four bytes already in the header buffer, so collection goes
        // on behind them in the same buffer.
        frameCount = 4;
        frameLength = static_cast<uint32_t>(control);
        continue;
      }
      uint32_t frame = read_be32(header);
      if (frame == 0) {
        headerCount = 0;  // an empty message carries nothing
        continue;
      }
      // Slightly more is accepted than Send puts in one frame: 16381 to 16383 pass here too.
      if (frame > SIMPLE_MAX_FRAME_LENGTH) {
        if (header[0] == 'p' && header[1] == '2')
          conn_trace_if(CONN_TF_ERROR, "conn:sp: wrong protocol configured, addp detected\n");
        else
          conn_trace_if(CONN_TF_ERROR, "conn:sp: wrong protocol\n");
        conn_trace_dump("header", header, 4);
        raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
        return CONN_ERR_PROTOCOL;
      }
      rxState = RX_BODY;
      frameCount = 0;
      frameLength = frame;
      // Zero means no message is under way, so this frame is a whole message. Otherwise
      // StartExtended has set the total, and the frame is a chunk added behind those before it.
      if (messageSize == 0) {
        messageSize = frame;
        messageCount = 0;
      }
    } else if (rxState == RX_BODY) {
      // An ordinary message gets its buffer when its first body byte arrives; an extended one
      // already has it from StartExtended.
      if (!message) {
        message = static_cast<char*>(malloc(messageSize));
        if (!message) {
          raise_exception(CONN_ERR_NOMEM, 0, nullptr);
          return CONN_ERR_NOMEM;
        }
        frameCount = 0;
      }
      uint32_t take = frameLength - frameCount;
      if (take > static_cast<uint32_t>(left)) take = static_cast<uint32_t>(left);
      // Keeps chunks inside the announced total: with 16380 of 20000 bytes held, a chunk of 4000
      // arriving whole would reach 20380 and is refused before the copy.
      if (static_cast<uint64_t>(messageCount) + take > messageSize) {
        conn_trace_if(CONN_TF_ERROR, "conn:sp: detected malformed message.  bodySize = %u, bodyPtr = %d, size = %d\n",
                      messageSize, static_cast<int>(messageCount), static_cast<int>(take));
        return CONN_ERR_PROTOCOL;
      }
      memcpy(message + messageCount, data, take);
      messageCount += take;
      frameCount += take;
      data += take;
      left -= static_cast<int>(take);
      if (frameCount == frameLength) {
        int r = CompleteFrame(flags);
        if (r != CONN_SUCCESS) {
          if (TraceEnabled(CONN_TF_TRACE)) conn_trace("Error handle request\n");
          return r;
        }
      }
    } else {  // RX_CONTROL
      uint32_t take = frameLength - frameCount;
      if (take > static_cast<uint32_t>(left)) take = static_cast<uint32_t>(left);
      memcpy(header + frameCount, data, take);
      frameCount += take;
      data += take;
      left -= static_cast<int>(take);
      if (frameCount == frameLength) {
        int r = HandleControl(header, static_cast<int>(frameLength));
        if (r != CONN_SUCCESS) {
          if (TraceEnabled(CONN_TF_TRACE)) conn_trace("Error handle control request\n");
          return r;
        }
        // The message fields are left alone, so a control packet may stand between two chunks of
        // an extended message.
        rxState = RX_HEADER;
        headerCount = 0;
        frameCount = 0;
      }
    }
  }
  return CONN_SUCCESS;
}

int ConnSimpleProtocol::StartExtended(uint32_t total) {
  // The total comes from the peer: it is checked before anything is allocated for it.
  if (total == 0 || total > conn_get_max_message_size()) {
    conn_trace_if(CONN_TF_ERROR, "conn:sp: extended message size %u refused, limit %u\n", total,
                  conn_get_max_message_size());
    raise_exception(CONN_ERR_PROTOCOL, 0, nullptr);
    Close(0, 0);
    return CONN_ERR_PROTOCOL;
  }
  // Releases the buffer that held the extension header; the total was read out of it before the
  // call.
  free(message);
  message = static_cast<char*>(malloc(total));
  messageSize = total;
  messageCount = 0;
  frameCount = 0;
  if (!message) {
    raise_exception(CONN_ERR_NOMEM, 0, nullptr);
    return -1;
  }
  // The next bytes are the length word of the first chunk.
  rxState = RX_HEADER;
  headerCount = 0;
  return CONN_SUCCESS;
}

// Called when a frame is full. The extension check comes first, since a header frame also looks
// like a complete 28-byte message and would otherwise go up as a request.
int ConnSimpleProtocol::CompleteFrame(int flags) {
  if (messageSize == SIMPLE_EXTENSION_LENGTH && messageCount == SIMPLE_EXTENSION_LENGTH &&
      memcmp(message, SIMPLE_EXTENSION_MARKER, kMarkerLength) == 0)
    return StartExtended(read_be32(reinterpret_cast<const unsigned char*>(message) + kMarkerLength));
  if (messageCount < messageSize) {  // an extended message waits for more chunks
    rxState = RX_HEADER;
    headerCount = 0;
    frameCount = 0;
    return CONN_SUCCESS;
  }
  char* packet = message;
  int size = static_cast<int>(messageSize);
  // Cleared before ResetReceive, which would otherwise free the packet about to be handed up; the
  // state is then ready for the next header whatever AddRequest answers.
  message = nullptr;
  ResetReceive();
  return AddRequest(packet, size, nullptr, flags);
}

extern "C" int conn_register_simple_protocol(void) {
  return RegisterPortClass(PORT_CLASS_SIMPLE_PROTOCOL, &make_simple);
}
