// Queues of received messages between the connection library and its users. A
// connection appends one node per complete message; the user takes nodes off and frees
// them. Several connections may share a queue, so each node names its connection.
// One process-wide lock (cmn_global_cs) makes every operation atomic against all
// others on all queues.
#pragma once
#include <stdint.h>

typedef struct conn_queue_node_s {
  char* data;      // owned by the node
  int32_t length;
  int32_t socket;  // handle of the connection the message came from
  int32_t time;    // arrival, seconds since 1970 (low 32 bits); 0 from conn_queue_put
  struct conn_queue_node_s* next;  // towards last
  struct conn_queue_node_s* prev;  // towards first
  uint8_t peer[32];     // nodes made by a connection: the sender's socket address
  int32_t peer_length;
} conn_queue_node;

typedef struct conn_queue_s {
  conn_queue_node* first;
  conn_queue_node* last;
} conn_queue;

extern "C" {

// copy 0 hands the block (malloc'ed) over to the node. Never fails on memory: the
// process ends as tmalloc does.
conn_queue_node* conn_queue_put(conn_queue* queue, void* data, int length, int socket, int copy);
void conn_queue_put_node(conn_queue* queue, conn_queue_node* node);
conn_queue_node* conn_queue_get(conn_queue* queue);
void conn_queue_remove_socket(conn_queue* queue, int socket);
void conn_queue_move_socket(conn_queue* destination, conn_queue* source, int socket);
void conn_queue_append(conn_queue* destination, conn_queue* source);
int conn_queue_is_empty(const conn_queue* queue);
void conn_queue_free_node(conn_queue_node* node);
void conn_queue_clear(conn_queue* queue);

}  // extern "C"
