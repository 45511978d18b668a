// Chained hash table with a free list of nodes and a list of all entries in insertion
// order. Nodes come in blocks (the initial count, then count x growth fraction, at
// least one); the bucket count is the first prime of a fixed table not below the node
// count divided by the load, recomputed whenever the pool grows. A removed node goes
// back to the free list. No lock: the owner serialises access.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <new>

namespace ckhash {

static const uint32_t kPrimes[64] = {
    3,      5,      7,      11,      17,      23,      29,      37,      41,      53,      67,      83,      101,
    131,    163,    211,    257,    331,     409,     521,     659,     821,     1031,    1297,    1637,    2053,
    2579,   3251,   4099,   5167,   6521,    8209,    10331,   13007,   16411,   20663,   26017,   32771,   41299,
    52021,  65537,  82571,  104033, 131101,  165161,  208067,  262147,  330287,  416147,  524309,  660563,  832253,
    1048583, 1321139, 1664501, 2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089,
};

inline uint32_t bucket_count_for(double wanted) {
  for (uint32_t p : kPrimes)
    if (static_cast<double>(p) >= wanted) return p;
  return kPrimes[63];
}

template <class K>
struct Hash {
  uint32_t operator()(const K& key) const { return static_cast<uint32_t>(key); }
};

}  // namespace ckhash

template <class K, class V, class H = ckhash::Hash<K>>
class CKHashEx {
 public:
  struct Node {
    K key;
    V value;
    Node* chain;  // bucket chain, or the free list
    Node* prev;   // insertion-ordered list
    Node* next;
  };

  CKHashEx(uint32_t initialCount, double growth, double load)
      : initial_(initialCount ? initialCount : 1), growth_(growth), load_(load > 0 ? load : 1.0) {
    Grow(initial_);
  }
  ~CKHashEx() {
    delete[] buckets_;
    while (blocks_) {
      Block* b = blocks_;
      blocks_ = b->next;
      delete[] b->nodes;
      delete b;
    }
  }

  // The new node, or null when the key is present or no node can be had.
  Node* Insert(const K& key, const V& value, bool atTail = true) {
    if (Find(key)) return nullptr;
    if (!free_) {
      double more = static_cast<double>(initial_) * growth_;
      if (!Grow(more < 1.0 ? 1u : static_cast<uint32_t>(more))) return nullptr;
    }
    Node* n = free_;
    free_ = n->chain;
    n->key = key;
    n->value = value;
    uint32_t b = hash_(key) % bucketCount_;
    n->chain = buckets_[b];
    buckets_[b] = n;
    if (atTail) {
      n->prev = tail_;
      n->next = nullptr;
      (tail_ ? tail_->next : head_) = n;
      tail_ = n;
    } else {
      n->prev = nullptr;
      n->next = head_;
      (head_ ? head_->prev : tail_) = n;
      head_ = n;
    }
    ++size_;
    return n;
  }

  Node* Find(const K& key) const {
    for (Node* n = buckets_[hash_(key) % bucketCount_]; n; n = n->chain)
      if (n->key == key) return n;
    return nullptr;
  }

  int Remove(const K& key) {
    Node** link = &buckets_[hash_(key) % bucketCount_];
    while (*link && !((*link)->key == key)) link = &(*link)->chain;
    Node* n = *link;
    if (!n) return -1;
    *link = n->chain;
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->chain = free_;
    free_ = n;
    --size_;
    return 0;
  }

  void Clear() {
    while (head_) Remove(head_->key);
  }

  Node* Head() const { return head_; }
  static Node* Next(const Node* n) { return n ? n->next : nullptr; }
  uint32_t Size() const { return size_; }
  uint32_t BucketCount() const { return bucketCount_; }
  uint32_t NodeCount() const { return nodeCount_; }

 private:
  struct Block {
    Block* next;
    Node* nodes;
  };

  CKHashEx(const CKHashEx&) = delete;
  CKHashEx& operator=(const CKHashEx&) = delete;

  bool Grow(uint32_t count) {
    Node* nodes = new (std::nothrow) Node[count];
    Block* block = nodes ? new (std::nothrow) Block : nullptr;
    if (!block) {
      delete[] nodes;
      return false;
    }
    uint32_t buckets = ckhash::bucket_count_for(static_cast<double>(nodeCount_ + count) / load_);
    Node** table = buckets != bucketCount_ ? new (std::nothrow) Node*[buckets]() : nullptr;
    if (buckets != bucketCount_ && !table) {
      delete[] nodes;
      delete block;
      return false;
    }
    block->nodes = nodes;
    block->next = blocks_;
    blocks_ = block;
    for (uint32_t i = 0; i < count; ++i) {
      nodes[i].chain = free_;
      free_ = &nodes[i];
    }
    nodeCount_ += count;
    if (table) {  // rehash the live entries into the new buckets
      for (Node* n = head_; n; n = n->next) {
        uint32_t b = hash_(n->key) % buckets;
        n->chain = table[b];
        table[b] = n;
      }
      delete[] buckets_;
      buckets_ = table;
      bucketCount_ = buckets;
    }
    return true;
  }

  uint32_t initial_;
  double growth_;
  double load_;
  H hash_;
  Node** buckets_ = nullptr;
  uint32_t bucketCount_ = 0;
  uint32_t nodeCount_ = 0;
  uint32_t size_ = 0;
  Node* free_ = nullptr;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Block* blocks_ = nullptr;
};
