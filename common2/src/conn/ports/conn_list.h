// The intrusive singly linked head/tail list of the connection library. Items begin
// with their `next` pointer. An empty list has a null head and a tail that points at
// the list record itself (its head then plays the last item's `next`), or a null tail.
// No lock: lists are used under their owner's lock. Null lists and items are ignored.
#pragma once

typedef struct conn_list_item_s {
  struct conn_list_item_s* next;
} conn_list_item_t;

typedef struct conn_list_s {
  conn_list_item_t* head;
  conn_list_item_t* tail;
} conn_list_t;

extern "C" {

void conn_list_init(conn_list_t* list);
conn_list_item_t* conn_list_append(conn_list_t* list, conn_list_item_t* item);
conn_list_item_t* conn_list_prepend(conn_list_t* list, conn_list_item_t* item);
// link: the address of an item's `next` or of the list's head; null prepends.
conn_list_item_t* conn_list_insert_after(conn_list_t* list, conn_list_item_t* item, conn_list_item_t** link);
conn_list_item_t* conn_list_pop(conn_list_t* list);
conn_list_item_t* conn_list_pop_back(conn_list_t* list);
conn_list_item_t* conn_list_remove(conn_list_t* list, conn_list_item_t* item);
conn_list_item_t* conn_list_find(const conn_list_t* list, const conn_list_item_t* item);
conn_list_item_t* conn_list_find_previous(const conn_list_t* list, const conn_list_item_t* item);
int conn_list_count(const conn_list_t* list);

}  // extern "C"
