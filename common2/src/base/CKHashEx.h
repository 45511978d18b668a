// Chained hash tables with a pool of nodes and a list of the entries in their order.
// CKHashEx keeps one entry per key; CKMultiHashEx keeps several entries under one key,
// in insertion order. Nodes are allocated one at a time onto a free list (the initial
// count, then the growth step whenever the list runs dry), so ordinary inserts and
// removals touch no heap; the bucket count is the first prime of a fixed table not
// below nodes / load factor and is recomputed (it only grows) after each growth.
// A node's value is constructed with the node and destroyed only by Clear: a removed
// entry leaves its value for the next entry that takes the node. No lock: the owner
// serialises access. Owners walk the ordered list (Head, then Next) and take the next
// link before removing the node they are on.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "CKSString.h"

namespace ckhash {

static const uint32_t kPrimes[64] = {
    3,       5,       7,       11,      17,      23,      29,      37,      41,      53,      67,
    83,      103,     131,     163,     211,     257,     331,     409,     521,     647,     821,
    1031,    1291,    1627,    2053,    2591,    3251,    4099,    5167,    6521,    8209,    10331,
    13007,   16411,   20663,   26017,   32771,   41299,   52021,   65537,   82571,   104033,  131101,
    165161,  208067,  262147,  330287,  416147,  524309,  660563,  832291,  1048583, 1321139, 1664543,
    2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089,
};

// 0 for no nodes or no load; else the first prime not below the integer part of
// nodes / load (single precision), or the largest prime.
inline uint32_t BucketCountFor(int32_t nodes, float load) {
  if (nodes <= 0 || load <= 0.0f) return 0;
  float wanted = static_cast<float>(nodes) / load;
  uint32_t floor = wanted >= 4294967040.0f ? 0xffffffffu : static_cast<uint32_t>(wanted);
  for (uint32_t p : kPrimes)
    if (p >= floor) return p;
  return kPrimes[63];
}

// Hash and equality by key type. Integer (and enum) keys hash as their unsigned value,
// pointers as their address; other key types specialise this template.
template <class K>
struct KeyTraits {
  static uint32_t Hash(const K& key) { return static_cast<uint32_t>(key); }
  static bool Equal(const K& a, const K& b) { return a == b; }
};

template <class T>
struct KeyTraits<T*> {
  static uint32_t Hash(T* key) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)); }
  static bool Equal(T* a, T* b) { return a == b; }
};

// Text keys: the string's own hash (h * 9 + each byte as signed), byte-wise equality.
template <>
struct KeyTraits<CKSString> {
  static uint32_t Hash(const CKSString& key) { return key.Hash(); }
  static bool Equal(const CKSString& a, const CKSString& b) {
    return a.GetLength() == b.GetLength() && a.Compare(b.GetString()) == 0;
  }
};

// The table both kinds share; kMulti selects the chain order and the unlink by identity.
template <class K, class V, bool kMulti>
class Table {
 public:
  struct Node {
    K key;
    Node* chain;  // bucket chain
    Node* next;   // ordered list, or the free list
    Node* prev;
    V value;
  };

  Table(int32_t initialCount, float growth, float load) { Init(initialCount, growth, load); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  virtual ~Table() { Clear(); }

  virtual uint32_t Hash(const K& key, uint32_t count) const { return KeyTraits<K>::Hash(key) % count; }
  // Called for every entry that leaves the table.
  virtual void OnRemove(Node*) {}

  // 0, or -1 when already initialised or when no node or bucket array can be had.
  int Init(int32_t initialCount, float growth, float load) {
    if (m_initialised) return -1;
    m_count = 0;
    m_head = m_tail = nullptr;
    m_freeHead = m_freeTail = nullptr;
    m_buckets = nullptr;
    m_bucketCount = 0;
    m_load = 1.0f;
    if (load > 0.0f && load < static_cast<float>(initialCount)) m_load = load;
    m_allocated = 0;
    float step = static_cast<float>(initialCount) * growth;
    m_growth = step >= 1.0f && step < 2147483647.0f ? static_cast<int32_t>(step) : 1;
    if (AllocateNodes(initialCount) < 1) return -1;
    if (AllocateBuckets() != 0) return -1;
    m_initialised = 1;
    return 0;
  }

  Node* Find(const K& key) const {
    if (!m_buckets) return nullptr;
    for (Node* n = m_buckets[BucketOf(key)]; n; n = n->chain)
      if (KeyTraits<K>::Equal(n->key, key)) return n;
    return nullptr;
  }

  // 0, or -1 when the key is missing.
  int Remove(const K& key) {
    Node* n = Find(key);
    if (!n) return -1;
    RemoveNode(n);
    return 0;
  }

  void RemoveNode(Node* n) {
    if (!m_initialised || !n) return;
    (n->prev ? n->prev->next : m_head) = n->next;
    (n->next ? n->next->prev : m_tail) = n->prev;
    UnlinkBucket(n);
    OnRemove(n);
    PushFree(n);
    --m_count;
  }

  // Every entry leaves; the nodes stay in the pool.
  void RemoveAll() {
    for (Node* n = m_head; n; n = n->next) OnRemove(n);
    if (m_head) {
      m_head->prev = m_freeTail;
      (m_freeTail ? m_freeTail->next : m_freeHead) = m_head;
      m_freeTail = m_tail;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
    if (m_buckets)
      for (uint32_t i = 0; i < m_bucketCount; ++i) m_buckets[i] = nullptr;
  }

  // Frees the nodes and the buckets; Init must run again before the table is used.
  void Clear() {
    if (!m_initialised) return;
    RemoveAll();
    while (m_freeHead) {
      Node* n = m_freeHead;
      m_freeHead = n->next;
      delete n;
    }
    m_freeTail = nullptr;
    m_allocated = 0;
    free(m_buckets);
    m_buckets = nullptr;
    m_bucketCount = 0;
    m_initialised = 0;
  }

  Node* Head() const { return m_head; }
  Node* Tail() const { return m_tail; }
  static Node* Next(const Node* n) { return n ? n->next : nullptr; }
  uint32_t Size() const { return m_count; }
  uint32_t BucketCount() const { return m_bucketCount; }
  uint32_t NodeCount() const { return m_allocated; }
  uint32_t GrowthStep() const { return static_cast<uint32_t>(m_growth); }
  float LoadFactor() const { return m_load; }
  bool IsInitialised() const { return m_initialised != 0; }

 protected:
  uint32_t BucketOf(const K& key) const { return Hash(key, m_bucketCount) % m_bucketCount; }

  // A node of the free list, growing the pool (and rehashing) when it is empty.
  Node* TakeFreeNode() {
    if (!m_initialised) return nullptr;
    if (!m_freeHead) {
      if (AllocateNodes(m_growth) == 0) return nullptr;
      Rehash();
    }
    Node* n = m_freeHead;
    m_freeHead = n->next;
    if (!m_freeHead) m_freeTail = nullptr;
    n->chain = n->next = n->prev = nullptr;
    return n;
  }

  void LinkOrdered(Node* n, bool atHead) {
    if (atHead) {
      n->prev = nullptr;
      n->next = m_head;
      (m_head ? m_head->prev : m_tail) = n;
      m_head = n;
    } else {
      n->next = nullptr;
      n->prev = m_tail;
      (m_tail ? m_tail->next : m_head) = n;
      m_tail = n;
    }
    ++m_count;
  }

  // The single table pushes in front of the chain; the multi table appends, so that
  // equal keys stay in insertion order.
  void LinkBucket(Node* n) {
    Node** link = &m_buckets[BucketOf(n->key)];
    if (kMulti)
      while (*link) link = &(*link)->chain;
    n->chain = kMulti ? nullptr : *link;
    *link = n;
  }

  void UnlinkBucket(Node* n) {
    Node** link = &m_buckets[BucketOf(n->key)];
    while (*link && (kMulti ? *link != n : !KeyTraits<K>::Equal((*link)->key, n->key))) link = &(*link)->chain;
    if (*link) *link = (*link)->chain;
    n->chain = nullptr;
  }

 private:
  void PushFree(Node* n) {
    n->chain = nullptr;
    n->next = nullptr;
    n->prev = m_freeTail;
    (m_freeTail ? m_freeTail->next : m_freeHead) = n;
    m_freeTail = n;
  }

  // Nodes made one at a time onto the free list; stops at the first failure.
  int32_t AllocateNodes(int32_t count) {
    if (count <= 0) return 0;
    int32_t made = 0;
    for (; made < count; ++made) {
      Node* n = new (std::nothrow) Node();
      if (!n) break;
      PushFree(n);
    }
    m_allocated += made;
    return made;
  }

  int AllocateBuckets() {
    if (m_buckets || m_allocated == 0) return -1;
    uint32_t count = BucketCountFor(m_allocated, m_load);
    if (count == 0) return -1;
    m_buckets = static_cast<Node**>(calloc(count, sizeof(Node*)));
    if (!m_buckets) return -1;
    m_bucketCount = count;
    return 0;
  }

  int Rehash() {
    if (!m_initialised || !m_buckets) return -1;
    uint32_t count = BucketCountFor(m_allocated, m_load);
    if (count == m_bucketCount) return 0;
    Node** buckets = static_cast<Node**>(calloc(count, sizeof(Node*)));
    if (!buckets) return -1;
    free(m_buckets);
    m_buckets = buckets;
    m_bucketCount = count;
    for (Node* n = m_head; n; n = n->next) LinkBucket(n);
    return 0;
  }

  Node** m_buckets = nullptr;
  uint32_t m_bucketCount = 0;
  float m_load = 1.0f;
  int32_t m_allocated = 0;
  uint32_t m_count = 0;
  int32_t m_growth = 1;
  int32_t m_initialised = 0;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  Node* m_freeHead = nullptr;
  Node* m_freeTail = nullptr;
};

}  // namespace ckhash

// One entry per key.
template <class K, class V>
class CKHashEx : public ckhash::Table<K, V, false> {
  using Base = ckhash::Table<K, V, false>;

 public:
  using Node = typename Base::Node;

  CKHashEx(int32_t initialCount, float growth, float load) : Base(initialCount, growth, load) {}

  // The new node, whose value the caller fills (it may hold a former entry's value);
  // none when the table is not initialised, the key is present or no node can be had.
  Node* Insert(const K& key, bool atHead = false) {
    if (!this->IsInitialised() || this->Find(key)) return nullptr;
    Node* n = this->TakeFreeNode();
    if (!n) return nullptr;
    n->key = key;
    this->LinkOrdered(n, atHead);
    this->LinkBucket(n);
    return n;
  }
};

// Several entries per key, found in insertion order with Find, then FindNext.
template <class K, class V>
class CKMultiHashEx : public ckhash::Table<K, V, true> {
  using Base = ckhash::Table<K, V, true>;

 public:
  using Node = typename Base::Node;

  CKMultiHashEx(int32_t initialCount, float growth, float load) : Base(initialCount, growth, load) {}

  // Always at the tail of the ordered list; none when no node can be had.
  Node* Insert(const K& key) {
    if (!this->IsInitialised()) return nullptr;
    Node* n = this->TakeFreeNode();
    if (!n) return nullptr;
    n->key = key;
    this->LinkOrdered(n, false);
    this->LinkBucket(n);
    return n;
  }

  // The next node after n in its chain with an equal key.
  Node* FindNext(const Node* n) const {
    if (!n) return nullptr;
    for (Node* m = n->chain; m; m = m->chain)
      if (ckhash::KeyTraits<K>::Equal(m->key, n->key)) return m;
    return nullptr;
  }
};
