/*
 * Moves received messages from connections to their users as doubly linked nodes, added at the end
 * and taken from the front, so order of arrival is kept. The linking helpers take no lock
 * themselves; the public functions that change a queue hold the process-wide one around them.
 * Building and freeing nodes happens outside the lock to keep it short. A node belongs to its
 * queue until it is taken off, and then to whoever took it.
 */
#include "conn_queue.h"

#include <stdlib.h>
#include <string.h>

#include "common2/src/base/cmn_os.h"
#include "api/conn_trace.h"
#include "common2/src/base/tmalloc.h"

namespace {

// Holds the lock for a scope, so early returns release it too. Copying is barred because a copy
// would leave the lock a second time.
struct GlobalLock {
  GlobalLock() { cmn_cs_enter(cmn_global_cs()); }
  ~GlobalLock() { cmn_cs_leave(cmn_global_cs()); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

void link_last(conn_queue* q, conn_queue_node* n) {
  n->next = nullptr;
  n->prev = q->last;
  if (q->last)
    q->last->next = n;
  else
    q->first = n;
  q->last = n;
}

void unlink(conn_queue* q, conn_queue_node* n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    q->first = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    q->last = n->prev;
  // Cleared last, since the lines above still need both neighbours.
  n->next = n->prev = nullptr;
}

}  // namespace

extern "C" {

conn_queue_node* conn_queue_put(conn_queue* queue, void* data, int length, int socket, int copy) {
  if (!queue) {
    conn_trace_if(CONN_TF_DEBUG, "Null queue pointer, socket %d\n", socket);
    return nullptr;
  }
  conn_queue_node* n = static_cast<conn_queue_node*>(tcalloc(1, sizeof(conn_queue_node)));
  if (length < 0) length = 0;
  if (copy) {
    n->data = static_cast<char*>(tcalloc(1, static_cast<size_t>(length)));
    // With a length but null data the block keeps the zeros from tcalloc.
    if (length && data) memcpy(n->data, data, static_cast<size_t>(length));
  } else {
    n->data = static_cast<char*>(data);
  }
  n->length = length;
  n->socket = socket;
  // Taken only now, so the allocations and the copy do not hold up other queues.
  GlobalLock lock;
  link_last(queue, n);
  return n;
}

void conn_queue_put_node(conn_queue* queue, conn_queue_node* node) {
  if (!queue) {
    conn_trace_if(CONN_TF_DEBUG, "Null queue pointer, socket %d\n", node ? node->socket : -1);
    return;
  }
  if (!node) return;
  GlobalLock lock;
  link_last(queue, node);
}

conn_queue_node* conn_queue_get(conn_queue* queue) {
  if (!queue) return nullptr;
  GlobalLock lock;
  conn_queue_node* n = queue->first;
  if (n) unlink(queue, n);
  return n;
}

void conn_queue_remove_socket(conn_queue* queue, int socket) {
  if (!queue) return;
  conn_queue_node* removed = nullptr;
  {
    GlobalLock lock;
    for (conn_queue_node* n = queue->first; n;) {
      // Read before the unlink, which clears the node's links.
      conn_queue_node* next = n->next;
      if (n->socket == socket) {
        unlink(queue, n);
        // Removed nodes form a private list through `next`, to be freed after the lock is
        // released.
        n->next = removed;
        removed = n;
      }
      n = next;
    }
  }
  while (removed) {
    conn_queue_node* next = removed->next;
    conn_queue_free_node(removed);
    removed = next;
  }
}

void conn_queue_move_socket(conn_queue* destination, conn_queue* source, int socket) {
  // Without a destination the nodes stay where they are rather than being lost.
  if (!source || !destination || source == destination) return;
  GlobalLock lock;
  for (conn_queue_node* n = source->first; n;) {
    conn_queue_node* next = n->next;
    if (n->socket == socket) {
      unlink(source, n);
      // Nodes are visited first to last, so they keep their order behind what the destination
      // already holds.
      link_last(destination, n);
    }
    n = next;
  }
}

void conn_queue_append(conn_queue* destination, conn_queue* source) {
  if (!destination || !source || destination == source) return;
  GlobalLock lock;
  if (!source->first) return;
  if (destination->last) {
    // Joins the two lists at one point, in constant time however long they are; the nodes
    // themselves are not visited.
    destination->last->next = source->first;
    source->first->prev = destination->last;
  } else {
    destination->first = source->first;
  }
  destination->last = source->last;
  source->first = source->last = nullptr;
}

int conn_queue_is_empty(const conn_queue* queue) { return !queue || !queue->first ? 1 : 0; }

// Does not unlink: the node must already be off its queue. Its data must come from malloc or
// tcalloc.
void conn_queue_free_node(conn_queue_node* node) {
  if (!node) return;
  free(node->data);
  free(node);
}

void conn_queue_clear(conn_queue* queue) {
  if (!queue) return;
  conn_queue_node* n;
  {
    GlobalLock lock;
    n = queue->first;
    // Detaches the whole list at once, so other threads see an empty queue while the nodes are
    // being freed.
    queue->first = queue->last = nullptr;
  }
  while (n) {
    conn_queue_node* next = n->next;
    conn_queue_free_node(n);
    n = next;
  }
}

}  // extern "C"
