// The socket callbacks that the CL2 layer hands to the connection library. Each finds
// its connector or listener through the connection's user data (the address of the
// object's receive queue) and passes the event on; a socket the layer no longer knows
// is traced and ignored. Connection-library polling thread only.
#pragma once

typedef struct conn_queue_s conn_queue;

// Connect, exception, accept, input and output callbacks take the handle; request
// callbacks the handle and the queue the received buffers wait in.
typedef int (*cl2_socket_cb)(int socket);
typedef int (*cl2_request_cb)(int socket, conn_queue* queue);

extern "C" {

int CL2_CONNECTOR_ConnConnectHandler(int socket);
int CL2_CONNECTOR_ConnExceptionHandler(int socket);
int CL2_CONNECTOR_ConnRequestHandler(int socket, conn_queue* queue);
int CL2_CONNECTOR_ConnInputHandler(int socket);
int CL2_CONNECTOR_ConnOutputHandler(int socket);
int CL2_LISTENER_ConnConnectHandler(int socket);
int CCL2_LISTENER_ConnExceptionHandler(int socket);
int CL2_LISTENER_ConnRequestHandler(int socket, conn_queue* queue);
int CL2_LISTENER_ConnUDPInputHandler(int socket);
int CL2_LISTENER_ConnOutputHandler(int socket);

}  // extern "C"
