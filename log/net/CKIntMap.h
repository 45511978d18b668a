// CKIntMap: a map from a 32-bit key to a value held in pooled nodes. The bucket count
// always equals the number of nodes made (live plus free), so a chain holds one node on
// average; live nodes also form a list in insertion order, which iteration follows.
// Nodes come from A (A::Alloc / A::Free), replaceable for tests.
//
// No lock: the owner's thread uses it (the management client's, the clusters').
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#define CKINTMAP_MAX_NODES 102400
#define CKINTMAP_DEFAULT_NODES 100

struct CKIntMapHeap {
  static void* Alloc(size_t n) { return malloc(n); }
  static void Free(void* p) { free(p); }
};

template <class V, class A = CKIntMapHeap>
class CKIntMap {
 public:
  struct Node {
    int32_t key;
    Node* chain;  // next in the bucket
    Node* next;   // live list (insertion order) or free list
    Node* prev;
    V value;
  };

  CKIntMap() { Reset(); }
  ~CKIntMap() { Destroy(); }
  CKIntMap(const CKIntMap&) = delete;
  CKIntMap& operator=(const CKIntMap&) = delete;

  // 0, or -1 when the initial nodes could not be made (the map stays invalid).
  int Init(int initial, int step) {
    Destroy();
    if (initial < 1 || initial > CKINTMAP_MAX_NODES) initial = CKINTMAP_DEFAULT_NODES;
    m_step = step > 0 ? step : initial;
    m_valid = true;
    if (Grow(initial) != 0) {
      Destroy();
      return -1;
    }
    return 0;
  }

  // A new node for the key, value default-made, for the caller to fill; null when the
  // map is invalid, the key exists or no node could be made.
  Node* Insert(int32_t key) {
    if (!m_valid || Find(key)) return nullptr;
    if (!m_free_head && Grow(m_step) != 0) return nullptr;
    if (!m_valid || !m_free_head) return nullptr;
    Node* n = m_free_head;
    Unlink(n, &m_free_head, &m_free_tail);
    n->key = key;
    n->value = V();
    Append(n, &m_live_head, &m_live_tail);
    Node** bucket = &m_buckets[BucketOf(key)];
    n->chain = *bucket;
    *bucket = n;
    ++m_count;
    return n;
  }

  Node* Find(int32_t key) const {
    if (!m_valid || !m_buckets) return nullptr;
    for (Node* n = m_buckets[BucketOf(key)]; n; n = n->chain)
      if (n->key == key) return n;
    return nullptr;
  }

  int Has(int32_t key) const { return Find(key) ? 1 : 0; }

  int Remove(Node* node) {
    if (!node || !m_valid) return -1;
    for (Node** p = &m_buckets[BucketOf(node->key)]; *p; p = &(*p)->chain) {
      if (*p == node) {
        *p = node->chain;
        break;
      }
    }
    node->chain = nullptr;
    Unlink(node, &m_live_head, &m_live_tail);
    node->value = V();
    Append(node, &m_free_head, &m_free_tail);
    --m_count;
    return 0;
  }

  void Clear() {
    while (m_live_head) Remove(m_live_head);
    if (m_buckets) memset(m_buckets, 0, sizeof(Node*) * size_t(m_total));
  }

  // 0, or -1 when no node could be made, the map is invalid or the total would reach
  // CKINTMAP_MAX_NODES + 1. A bucket array that cannot be made frees every node and
  // leaves the map invalid.
  int Grow(int n) {
    if (!m_valid || n < 1 || int64_t(m_total) + n > CKINTMAP_MAX_NODES) return -1;
    int made = 0;
    for (; made < n; ++made) {
      void* memory = A::Alloc(sizeof(Node));
      if (!memory) break;
      Node* node = new (memory) Node();
      Append(node, &m_free_head, &m_free_tail);
    }
    if (made == 0) return -1;
    m_total += made;
    Node** buckets = static_cast<Node**>(A::Alloc(sizeof(Node*) * size_t(m_total)));
    if (!buckets) {
      Destroy();
      return -1;
    }
    memset(buckets, 0, sizeof(Node*) * size_t(m_total));
    if (m_buckets) A::Free(m_buckets);
    m_buckets = buckets;
    for (Node* node = m_live_head; node; node = node->next) {
      Node** bucket = &m_buckets[BucketOf(node->key)];
      node->chain = *bucket;
      *bucket = node;
    }
    return 0;
  }

  // Frees every node and the buckets; the map is invalid until the next Init.
  void Destroy() {
    FreeList(m_live_head);
    FreeList(m_free_head);
    if (m_buckets) A::Free(m_buckets);
    Reset();
  }

  // Oldest first: for (Node* n = map.First(); n; n = map.Next(n)).
  Node* First() const { return m_live_head; }
  static Node* Next(const Node* node) { return node ? node->next : nullptr; }

  bool Valid() const { return m_valid; }
  int Count() const { return m_count; }
  int Total() const { return m_total; }
  int Buckets() const { return m_buckets ? m_total : 0; }
  uint32_t BucketOf(int32_t key) const { return m_total ? uint32_t(key) % uint32_t(m_total) : 0; }

 private:
  void Reset() {
    m_buckets = nullptr;
    m_total = 0;
    m_count = 0;
    m_step = 0;
    m_valid = false;
    m_live_head = m_live_tail = m_free_head = m_free_tail = nullptr;
  }

  static void Append(Node* n, Node** head, Node** tail) {
    n->next = nullptr;
    n->prev = *tail;
    if (*tail) (*tail)->next = n;
    else *head = n;
    *tail = n;
  }

  static void Unlink(Node* n, Node** head, Node** tail) {
    if (n->prev) n->prev->next = n->next;
    else *head = n->next;
    if (n->next) n->next->prev = n->prev;
    else *tail = n->prev;
    n->next = n->prev = nullptr;
  }

  static void FreeList(Node* n) {
    while (n) {
      Node* next = n->next;
      n->~Node();
      A::Free(n);
      n = next;
    }
  }

  Node** m_buckets;
  int m_total;
  int m_count;
  int m_step;
  bool m_valid;
  Node* m_live_head;
  Node* m_live_tail;
  Node* m_free_head;
  Node* m_free_tail;
};
