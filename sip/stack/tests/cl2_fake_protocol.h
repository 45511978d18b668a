// A protocol object without sockets for the CL2 tests: answers a chosen socket, records
// what its owner asks of it, and lets the test drive received buffers.
#pragma once
#include <string>
#include <vector>

#include "cl2/CKCL2ConnProtocol.h"
#include "cl2/CKCL2ConnProtocolHandler.h"

namespace cl2_test {

// Calls are appended to a list of strings in the order made, so a test can compare the whole
// exchange. The callbacks passed in are not stored, so no event fires by itself.
class FakeProtocol : public CKCL2ConnProtocol {
 public:
  // The given socket is what Connect and Listen return; a negative number lets a test play a
  // failed open.
  explicit FakeProtocol(int socket, int datagram = 0) : m_result(socket), m_datagram(datagram) {}
  int IsDatagram() override { return m_datagram; }
  int Connect(const char* host, int port, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb,
              cl2_request_cb, void*) override {
    calls.push_back("connect " + std::string(host ? host : "") + ":" + std::to_string(port));
    return m_result;
  }
  int Close(int socket) override {
    calls.push_back("close " + std::to_string(socket));
    return 0;
  }
  // Unlike Connect, this returns the socket it was handed, not the configured result.
  int AttachAccepted(int socket, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb, cl2_request_cb, void*) override {
    calls.push_back("attach " + std::to_string(socket));
    return socket;
  }
  int Listen(int port, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb, cl2_socket_cb, cl2_request_cb,
             void*) override {
    // The local address is read at the moment of the call, so it shows whether the owner set it
    // beforehand.
    calls.push_back("listen " + std::to_string(port) + " on '" + m_localAddress.GetString() + "'");
    return m_result;
  }
  int OnConnected(int socket, cl2_request_cb requestCb) override {
    calls.push_back("connected " + std::to_string(socket) + (requestCb ? " with request callback" : ""));
    // A test that wants another peer address must change peer before this call.
    m_peerAddress = peer.c_str();
    return 0;
  }
  int DrainQueue(conn_queue*) override { return 0; }
  int OnReadable(int) override { return 0; }
  int OnWritable(int) override { return 0; }
  int Write(int socket, const char* data, int length, const char* host, int port) override {
    // The length bounds the copy, so data needs no terminating zero.
    calls.push_back("write " + std::to_string(socket) + " " + std::string(data, static_cast<size_t>(length)) + " to " +
                    (host ? host : "") + ":" + std::to_string(port));
    return 0;
  }
  // Hands bytes to the owner as a drained buffer would.
  int Receive(int socket, const char* data, const char* host, int port) {
    // The length comes from strlen, so test data cannot contain zero bytes. Without an owner the
    // result is -1.
    return m_owner ? m_owner->OnReceive(socket, data, static_cast<int>(strlen(data)), host, port) : -1;
  }

  std::string peer = "192.0.2.9";
  std::vector<std::string> calls;

 private:
  int m_result;
  int m_datagram;
};

}  // namespace cl2_test
