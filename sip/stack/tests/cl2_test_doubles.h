// Test doubles for what the endpoint gives the stack's transports: a transport factory
// that makes CL2 SIP connections (UDP targets borrow the listening socket, TLS targets
// get the TLS parameters, accepted sockets are attached) and a message handler that
// records what it gets and can answer OPTIONS with 200 on the transport it came by.
#pragma once
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cl2/CKCL2SIPConnection.h"
#include "cl2/CKCL2SIPListener.h"
#include "transaction/CKSIPMessageHandler.h"
#include "transport/CKSIPTransportFactory.h"
#include "message/CKSIPWMessageFactory.h"
#include "transport/ksip_transport.h"
#include "common2/src/base/xkvlist.h"

namespace cl2_test {

class Factory : public CKSIPTransportFactory {
 public:
  ~Factory() override {
    std::vector<CKSIPTransport*> left;
    left.swap(live);
    for (auto* t : left) delete t;
    if (tlsParams) xkvlist_free(tlsParams);
  }
  // The UDP listening socket that UDP targets share; 0 lets them open their own.
  void SetUdpListener(int socket) { udpListenSocket = socket; }
  // "transport" options for TLS targets and accepted TLS sockets (copied).
  void SetTlsParams(XKVList* params) {
    if (tlsParams) xkvlist_free(tlsParams);
    tlsParams = params ? xkvlist_copy(params) : nullptr;
  }
  CKSIPTransport* CreateTransport(int type, const char* host, int port) override {
    if (refuse) return nullptr;
    int kind = ksip_transport_to_cl2_protocol(type);
    auto* c = new CKCL2SIPConnection(CKCL2SIPConnectionTo{host, port, kind});
    if (type == 1 && udpListenSocket > 0) {
      XKVList* p = xkvlist_new();
      xkvlist_add_int(p, "reuse-udp-listening-socket", udpListenSocket);
      c->SetParams(p);
      xkvlist_free(p);
    } else if (type == 3 && tlsParams) {
      c->SetParams(tlsParams);
    }
    live.push_back(c);
    return c;
  }
  CKSIPTransport* CreateTransportForSocket(int type, int socket, void*) override {
    if (refuse) return nullptr;
    auto* c = new CKCL2SIPConnection(socket, ksip_transport_to_cl2_protocol(type));
    live.push_back(c);
    c->Attach(socket);
    return c;
  }
  void DestroyTransport(CKSIPTransport* t) override {
    auto it = std::find(live.begin(), live.end(), t);
    if (it == live.end()) return;  // not one of ours
    live.erase(it);
    destroyed.push_back(t->m_id);
    delete t;
  }

  bool refuse = false;
  int udpListenSocket = 0;
  XKVList* tlsParams = nullptr;
  std::vector<CKSIPTransport*> live;
  std::vector<uint32_t> destroyed;
};

class Handler : public CKSIPMessageHandler {
 public:
  struct Got {
    std::string text;
    std::string method;
    std::string source;
    int localPort;
    int type;
    uint32_t transport;
  };
  explicit Handler(CKSIPWMessageFactory* messages = nullptr) : m_messages(messages) {}
  ~Handler() override {}

  int HandleMessage(const CKXPtrCOM<CKSIPWMessage>& message, CKSIPTransport* t) override {
    CKSIPWMessage* m = message.Get();
    Got g{std::string(m->MessageStart(), static_cast<size_t>(m->MessageLength())),
          m->m_method.ptr ? std::string(m->m_method.ptr, m->m_method.len) : std::string(), m->m_sourceAddress,
          m->m_localPort, t->m_type, t->m_id};
    got.push_back(g);
    if (answerOptions && m->IsRequest() && g.method == "OPTIONS") Answer(m, t);
    if (onMessage) onMessage(m, t);
    return 0;
  }
  // 200 to the request: datagrams to the top Via's sent-by, streams on their transport.
  int Answer(CKSIPWMessage* request, CKSIPTransport* t) {
    if (!m_messages) return -1;
    CKXPtr<char> out;
    int n = m_messages->MakeResponse(out, request, 200, nullptr, 0, nullptr, nullptr, "cl2test", 0);
    if (n <= 0) return -1;
    int r;
    if (t->m_type == 1) {
      std::string host(request->m_topVia.m_host.ptr, request->m_topVia.m_host.len);
      int port = request->m_topVia.m_port > 0 ? request->m_topVia.m_port : 5060;
      r = t->SendTo(out.Get(), n, host.c_str(), port);
    } else {
      r = t->Send(out.Get(), n);
    }
    if (r >= 0) ++answered;
    return r;
  }

  bool answerOptions = true;
  int answered = 0;
  std::vector<Got> got;
  std::function<void(CKSIPWMessage*, CKSIPTransport*)> onMessage;

 private:
  CKSIPWMessageFactory* m_messages;
};

}  // namespace cl2_test
