/*
 * Links items through the pointer at their own start, so no operation allocates or frees memory.
 * Adding at either end and popping the front take constant time; taking off the back, removing and
 * searching walk from the head. Each operation that empties the list points the tail back at the
 * list record, and each one that changes the last item moves the tail along.
 */
#include "conn_list.h"

#include <stddef.h>

namespace {

// The list record stands in for the last item while the list is empty: its first
// word, the head, is where the next append links.
conn_list_item_t* as_item(conn_list_t* list) { return reinterpret_cast<conn_list_item_t*>(list); }

// A null tail counts as well, so a zero-filled list can be appended to without an init.
bool is_empty_tail(conn_list_t* list) { return list->tail == nullptr || list->tail == as_item(list); }

}  // namespace

extern "C" {

void conn_list_init(conn_list_t* list) {
  if (!list) return;
  list->head = nullptr;
  list->tail = as_item(list);
}

conn_list_item_t* conn_list_append(conn_list_t* list, conn_list_item_t* item) {
  if (!list || !item) return nullptr;
  item->next = nullptr;
  if (!list->head || is_empty_tail(list))
    list->head = item;
  else
    list->tail->next = item;
  list->tail = item;
  return item;
}

conn_list_item_t* conn_list_prepend(conn_list_t* list, conn_list_item_t* item) {
  if (!list || !item) return nullptr;
  item->next = list->head;
  // Only the first item of an empty list is also the last; otherwise the tail stays.
  if (!list->head) list->tail = item;
  list->head = item;
  return item;
}

conn_list_item_t* conn_list_insert_after(conn_list_t* list, conn_list_item_t* item, conn_list_item_t** link) {
  if (!list || !item) return nullptr;
  if (!link) return conn_list_prepend(list, item);
  // Works on the link itself, so the item before it need not be known: with A, B and the address
  // of A's `next`, the result is A, item, B.
  item->next = *link;
  *link = item;
  // A null `next` means the item went in at the end, so the tail must follow or later appends
  // would cut it off.
  if (!item->next) list->tail = item;
  return item;
}

conn_list_item_t* conn_list_pop(conn_list_t* list) {
  if (!list || !list->head) return nullptr;
  conn_list_item_t* item = list->head;
  list->head = item->next;
  if (!list->head) list->tail = as_item(list);
  item->next = nullptr;
  return item;
}

conn_list_item_t* conn_list_pop_back(conn_list_t* list) {
  if (!list || !list->head) return nullptr;
  conn_list_item_t* prev = nullptr;
  conn_list_item_t* item = list->head;
  // There is no backward link, so the new last item is found by walking the whole list.
  while (item->next) {
    prev = item;
    item = item->next;
  }
  if (prev) {
    prev->next = nullptr;
    list->tail = prev;
  } else {
    list->head = nullptr;
    list->tail = as_item(list);
  }
  return item;
}

conn_list_item_t* conn_list_remove(conn_list_t* list, conn_list_item_t* item) {
  if (!list || !item) return nullptr;
  conn_list_item_t* prev = nullptr;
  for (conn_list_item_t* it = list->head; it; prev = it, it = it->next) {
    // The `continue` still runs the loop's step, which keeps `prev` one item behind.
    if (it != item) continue;
    if (prev)
      prev->next = it->next;
    else
      list->head = it->next;
    if (!it->next) list->tail = prev ? prev : as_item(list);
    it->next = nullptr;
    return it;
  }
  // An item that is not on the list is left unchanged, its `next` included.
  return nullptr;
}

conn_list_item_t* conn_list_find(const conn_list_t* list, const conn_list_item_t* item) {
  if (!list || !item) return nullptr;
  for (conn_list_item_t* it = list->head; it; it = it->next)
    if (it == item) return it;
  return nullptr;
}

conn_list_item_t* conn_list_find_previous(const conn_list_t* list, const conn_list_item_t* item) {
  if (!list || !item) return nullptr;
  for (conn_list_item_t* it = list->head; it; it = it->next)
    if (it->next == item) return it;
  // Null has two meanings here: the item is the first one, or it is not on the list.
  return nullptr;
}

int conn_list_count(const conn_list_t* list) {
  if (!list) return 0;
  int n = 0;
  for (conn_list_item_t* it = list->head; it; it = it->next) ++n;
  return n;
}

}  // extern "C"
