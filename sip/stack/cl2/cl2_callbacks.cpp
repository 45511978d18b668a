/*
 * Routes connection-library events to the connector or listener that owns the socket. Most
 * callbacks look the object up by handle through handler_of, while the request callbacks start
 * from the queue they are given. The callbacks return 0 whatever the object's method returned, so
 * results do not reach the library.
 */
#include "cl2_callbacks.h"

#include "CKCL2ConnQueue.h"
#include "CKCL2Connector.h"
#include "CKCL2Listener.h"
#include "common2/src/conn/api/conn_connection.h"
#include "util/ksip_trace.h"

namespace {

// The object behind a socket's user data; traced under the callback's name when the
// socket or its queue is gone.
CKCL2ConnProtocolHandler* handler_of(const char* name, int socket) {
  connection* record = conn_get_connection(socket);
  if (!record) {
    ksip_trace1("%s: unable to find connection for socket %d\n", name, socket);
    return nullptr;
  }
  if (!record->queue) {
    ksip_trace1("%s: unable to get queue for socket %d\n", name, socket);
    return nullptr;
  }
  return CKCL2ConnQueue::GetHandler(record->queue);
}

// A cast across to a sibling base: it works for objects that derive from both interfaces, as
// CKCL2Listener does. A null from handler_of stays null, so the callers need one test for both
// cases.
CKCL2ConnProxy* proxy_of(const char* name, int socket) {
  return dynamic_cast<CKCL2ConnProxy*>(handler_of(name, socket));
}

CKCL2ConnProxy* proxy_of_queue(conn_queue* queue) {
  return dynamic_cast<CKCL2ConnProxy*>(CKCL2ConnQueue::GetHandler(queue));
}

}  // namespace

extern "C" {

int CL2_CONNECTOR_ConnConnectHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_CONNECTOR_ConnConnectHandler", socket)) p->OnSocketConnect(socket);
  return 0;
}

int CL2_CONNECTOR_ConnExceptionHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_CONNECTOR_ConnExceptionHandler", socket)) p->OnSocketException(socket);
  return 0;
}

// The queue leads straight to its handler, so the handle is unused and no connection record is
// looked up.
int CL2_CONNECTOR_ConnRequestHandler(int, conn_queue* queue) {
  if (CKCL2ConnProxy* p = proxy_of_queue(queue)) p->OnSocketQueue(queue);
  return 0;
}

int CL2_CONNECTOR_ConnInputHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_CONNECTOR_ConnInputHandler", socket)) p->OnSocketInput(socket);
  return 0;
}

int CL2_CONNECTOR_ConnOutputHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_CONNECTOR_ConnOutputHandler", socket)) p->OnSocketOutput(socket);
  return 0;
}

// OnAccept belongs to the listener class, hence the cast to it rather than to the proxy. The
// socket passed on is also the one looked up, so its record must still carry the listener's queue
// at this point; if it leads to another kind of object, the event is ignored.
int CL2_LISTENER_ConnConnectHandler(int socket) {
  CKCL2Listener* listener = dynamic_cast<CKCL2Listener*>(handler_of("CL2_LISTENER_ConnAcceptHandler", socket));
  if (listener) listener->OnAccept(socket);
  return 0;
}

int CCL2_LISTENER_ConnExceptionHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CCL2_LISTENER_ConnExceptionHandler", socket)) p->OnSocketException(socket);
  return 0;
}

int CL2_LISTENER_ConnRequestHandler(int, conn_queue* queue) {
  if (CKCL2ConnProxy* p = proxy_of_queue(queue)) p->OnSocketQueue(queue);
  return 0;
}

int CL2_LISTENER_ConnUDPInputHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_LISTENER_ConnUDPInputHandler", socket)) p->OnSocketInput(socket);
  return 0;
}

int CL2_LISTENER_ConnOutputHandler(int socket) {
  if (CKCL2ConnProxy* p = proxy_of("CL2_LISTENER_ConnOutputHandler", socket)) p->OnSocketOutput(socket);
  return 0;
}

}  // extern "C"
