/*
 * Keeps integer keys with a caller's pointer in a hash table whose entries sit in one block and
 * move between a used and a free list. Insert takes a free entry, growing the table when none is
 * left, and links it into both the used list and its bucket; remove undoes both links. Growth
 * moves the entries, so an entry pointer obtained earlier is stale after an insert that grew the
 * table. The values stay the caller's and are not freed here.
 */
#include "conn_int_table.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Pushes the entry at the head of its bucket. With 100 buckets, key 250 goes to bucket 50.
void link_bucket(conn_int_table* t, conn_int_entry* e) {
  conn_int_entry** bucket = &t->buckets[e->key % static_cast<uint32_t>(t->count)];
  e->chain = *bucket;
  *bucket = e;
}

void unlink_bucket(conn_int_table* t, conn_int_entry* e) {
  // Walks the links rather than the entries, so the head and a later entry come out the same way.
  // The key must be unchanged since the insert, or the wrong bucket is searched.
  for (conn_int_entry** p = &t->buckets[e->key % static_cast<uint32_t>(t->count)]; *p; p = &(*p)->chain) {
    if (*p == e) {
      *p = e->chain;
      return;
    }
  }
}

// Entries live in a single block, so growing copies the used ones into a larger block
// and rebuilds both lists and the buckets.
bool grow(conn_int_table* t) {
  int count = t->count + CONN_INT_TABLE_STEP;
  // At the limit the table stays intact and usable and just refuses the new entry; a failed
  // allocation below disables it.
  if (count > CONN_INT_TABLE_MAX) return false;
  conn_int_entry* entries = static_cast<conn_int_entry*>(calloc(static_cast<size_t>(count), sizeof(conn_int_entry)));
  conn_int_entry** buckets = static_cast<conn_int_entry**>(calloc(static_cast<size_t>(count), sizeof(conn_int_entry*)));
  if (!entries || !buckets) {
    free(entries);
    free(buckets);
    conn_int_table_free(t);
    t->disabled = 1;
    return false;
  }
  int n = 0;
  conn_int_entry* used = nullptr;
  conn_int_entry* last = nullptr;
  // Packs the used entries at the front of the new block in their old order. The bucket chains are
  // not copied, because a new count moves keys: 150 sits in bucket 50 of 100 but in bucket 150 of
  // 200.
  for (conn_int_entry* e = t->used; e; e = e->next) {
    conn_int_entry* copy = &entries[n++];
    copy->key = e->key;
    copy->value = e->value;
    copy->prev = last;
    if (last)
      last->next = copy;
    else
      used = copy;
    last = copy;
  }
  free(t->entries);
  free(t->buckets);
  t->entries = entries;
  t->buckets = buckets;
  t->count = count;
  t->used = used;
  t->free = nullptr;
  // Must follow the switch to the new buckets and count, since link_bucket reads both.
  for (conn_int_entry* e = t->used; e; e = e->next) link_bucket(t, e);
  // Runs backwards so that the free list hands out entries in ascending order, starting at index
  // n.
  for (int i = count - 1; i >= n; --i) {
    entries[i].next = t->free;
    t->free = &entries[i];
  }
  return true;
}

}  // namespace

extern "C" {

int conn_int_table_init(conn_int_table* t, int size) {
  // Overwrites the pointers without freeing them, so a table in use must go through
  // conn_int_table_free first.
  memset(t, 0, sizeof *t);
  if (size < 1 || size > CONN_INT_TABLE_MAX) size = CONN_INT_TABLE_DEFAULT;
  // A size of 250 becomes 150 here and 250 again in grow(); a size of 50 gives -50 and takes the
  // branch below.
  t->count = size - CONN_INT_TABLE_STEP;  // grow() adds the step back
  if (t->count < 0) {
    // Sizes below the step: allocate exactly.
    t->entries = static_cast<conn_int_entry*>(calloc(static_cast<size_t>(size), sizeof(conn_int_entry)));
    t->buckets = static_cast<conn_int_entry**>(calloc(static_cast<size_t>(size), sizeof(conn_int_entry*)));
    if (!t->entries || !t->buckets) {
      conn_int_table_free(t);
      t->disabled = 1;
      return -1;
    }
    t->count = size;
    for (int i = size - 1; i >= 0; --i) {
      t->entries[i].next = t->free;
      t->free = &t->entries[i];
    }
    return 0;
  }
  return grow(t) ? 0 : -1;
}

// The zero count makes later finds, inserts and removes return early, which also keeps them from a
// modulo by zero.
void conn_int_table_free(conn_int_table* t) {
  free(t->entries);
  free(t->buckets);
  t->entries = nullptr;
  t->buckets = nullptr;
  t->used = t->free = nullptr;
  t->count = 0;
}

conn_int_entry* conn_int_table_find(conn_int_table* t, uint32_t key) {
  if (t->disabled || t->count == 0) return nullptr;
  for (conn_int_entry* e = t->buckets[key % static_cast<uint32_t>(t->count)]; e; e = e->chain)
    if (e->key == key) return e;
  return nullptr;
}

conn_int_entry* conn_int_table_insert(conn_int_table* t, uint32_t key, void* value) {
  if (t->disabled || t->count == 0) return nullptr;
  // Checked before an entry is taken, so a duplicate key never causes growth.
  if (conn_int_table_find(t, key)) return nullptr;
  if (!t->free && !grow(t)) return nullptr;
  conn_int_entry* e = t->free;
  t->free = e->next;
  e->key = key;
  e->value = value;
  e->prev = nullptr;
  e->next = t->used;
  if (t->used) t->used->prev = e;
  t->used = e;
  link_bucket(t, e);
  return e;
}

void conn_int_table_remove(conn_int_table* t, conn_int_entry* e) {
  if (!e || t->disabled || t->count == 0) return;
  unlink_bucket(t, e);
  if (e->prev)
    e->prev->next = e->next;
  else
    t->used = e->next;
  if (e->next) e->next->prev = e->prev;
  e->value = nullptr;
  e->prev = nullptr;
  e->next = t->free;
  t->free = e;
}

// Counts by walking the used list, so the cost rises with the number of entries.
int conn_int_table_used(const conn_int_table* t) {
  int n = 0;
  for (const conn_int_entry* e = t->used; e; e = e->next) ++n;
  return n;
}

}  // extern "C"
