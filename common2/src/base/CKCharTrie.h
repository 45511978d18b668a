// Character trie of key patterns with the wildcards "?" (one character) and "*" (one or
// more characters), each pattern holding a value of type T.
//
// Built by Insert, then compacted once into a read-only form whose nodes sit in one
// array and whose children are runs of slots for the lowest..highest child character.
// Lookup is greedy (exact character, then "?", then "*") and never backtracks. A key
// that holds both "*" and "?" is stored as a literal tail and matches only itself.
//
// One thread builds the trie; afterwards any number of threads may look keys up.
// T must be default-constructible and copy-assignable.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

template <class T>
class CKCharTrie {
 public:
  CKCharTrie() { root_ = NewNode(); }
  CKCharTrie(const CKCharTrie&) = delete;
  CKCharTrie& operator=(const CKCharTrie&) = delete;
  virtual ~CKCharTrie() { Release(); }

  // Stores value under key; answers the stored value, or null when the key is empty or
  // already present, the trie is compacted, or memory ran out.
  T* Insert(const char* key, const T& value) {
    if (!key || !*key || compacted_ || !root_) return nullptr;
    Node* node = root_;
    const char* rest = key;
    for (;;) {
      if (!*rest) {
        // A literal tail ending here belongs to a longer key: it moves down first.
        if ((node->flags & kEnd) && node->tail && !MoveTailDown(node)) return nullptr;
        if (node->flags & kEnd) return nullptr;
        node->flags |= kEnd;
        node->value = value;
        return &node->value;
      }
      if ((node->flags & kEnd) && node->tail) {
        if (strcmp(rest, node->tail) == 0) return nullptr;
        if (!MoveTailDown(node)) return nullptr;
      }
      unsigned char c = static_cast<unsigned char>(*rest);
      if (Node* child = Child(node, c)) {
        node = child;
        ++rest;
        continue;
      }
      if (strchr(rest, '*') && strchr(rest, '?')) {
        Node* child = AddChild(node, c, false);
        if (!child) return nullptr;
        if (rest[1] && !(child->tail = Dup(rest + 1))) return nullptr;
        child->flags |= kEnd;
        child->value = value;
        return &child->value;
      }
      Node* child = AddChild(node, c, c == '*');
      if (!child) return nullptr;
      node = child;
      ++rest;
    }
  }

  // The value of the pattern that key (length bytes) matches, or null.
  const T* Find(const char* key, size_t length) const {
    if (!key || !root_ || !HasChildren(root_)) return nullptr;
    const Node* node = root_;
    size_t i = 0;
    for (; i < length; ++i) {
      const Node* next = Step(node, static_cast<unsigned char>(key[i]));
      if (!next) break;
      node = next;
    }
    if (!(node->flags & kEnd)) return nullptr;
    size_t left = length - i;
    if (left == 0) return node->tail ? nullptr : &node->value;
    if (!node->tail || strlen(node->tail) != left || memcmp(node->tail, key + i, left) != 0)
      return nullptr;
    return &node->value;
  }
  const T* FindText(const char* key) const { return key ? Find(key, strlen(key)) : nullptr; }

  // Turns the trie into its read-only form; false (build form kept) when memory runs
  // out. A compacted trie answers true at once.
  bool Compact() {
    if (compacted_) return true;
    if (!root_) return false;
    size_t slot_count = 0;
    for (Node* n = all_; n; n = n->next_built) slot_count += Range(n);
    Node* nodes = new (std::nothrow) Node[node_count_];
    Node** slots = static_cast<Node**>(calloc(slot_count ? slot_count : 1, sizeof(Node*)));
    Node** order = static_cast<Node**>(malloc(node_count_ * sizeof(Node*)));
    if (!nodes || !slots || !order) {
      delete[] nodes;
      free(slots);
      free(order);
      return false;
    }
    // Breadth-first numbering: order[i] is the build node whose copy is nodes[i].
    size_t count = 0;
    order[count] = root_;
    root_->index = count++;
    for (size_t i = 0; i < count; ++i) {
      Node* n = order[i];
      if (!n->children) continue;
      for (unsigned c = n->lowest; c <= n->highest; ++c) {
        Node* child = n->children[c];
        if (!child || count >= node_count_) continue;
        order[count] = child;
        child->index = count++;
      }
    }
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      Node* from = order[i];
      Node* to = &nodes[i];
      to->flags = from->flags;
      to->lowest = from->lowest;
      to->highest = from->highest;
      to->tail = from->tail;  // ownership moves to the copy
      from->tail = nullptr;
      to->value = from->value;
      size_t range = Range(from);
      if (range == 0) continue;
      to->children = slots + used;
      used += range;
      for (unsigned c = from->lowest; c <= from->highest; ++c)
        if (Node* child = from->children[c]) to->children[c - from->lowest] = &nodes[child->index];
    }
    free(order);
    FreeBuilt();
    root_ = &nodes[0];
    nodes_ = nodes;
    slots_ = slots;
    node_array_size_ = count;
    compacted_ = true;
    return true;
  }

  bool IsCompacted() const { return compacted_; }
  size_t NodeCount() const { return node_count_; }

 private:
  enum : uint8_t { kEnd = 1, kStar = 2 };

  struct Node {
    uint8_t flags = 0;
    uint8_t lowest = 255;
    uint8_t highest = 0;
    char* tail = nullptr;
    T value{};
    // Build form: 256 child pointers made on first use. Compacted: the run of slots for
    // lowest..highest.
    Node** children = nullptr;
    Node* next_built = nullptr;  // build form: chain of every node, for release
    size_t index = 0;            // build form: position of the copy during compaction
  };

  static size_t Range(const Node* n) { return n->highest >= n->lowest ? n->highest - n->lowest + 1u : 0; }
  static bool HasChildren(const Node* n) { return n->highest >= n->lowest; }

  static char* Dup(const char* text) {
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
  }

  Node* Child(const Node* n, unsigned char c) const {
    if (!n->children || c < n->lowest || c > n->highest) return nullptr;
    return compacted_ ? n->children[c - n->lowest] : n->children[c];
  }

  const Node* Step(const Node* n, unsigned char c) const {
    bool star = n->flags & kStar;
    if (!HasChildren(n)) return star ? n : nullptr;
    if (const Node* child = Child(n, c)) return child;
    if (const Node* child = Child(n, '?')) return child;
    if (!star) return Child(n, '*');
    return n;
  }

  Node* NewNode() {
    Node* n = new (std::nothrow) Node();
    if (!n) return nullptr;
    n->next_built = all_;
    all_ = n;
    ++node_count_;
    return n;
  }

  Node* AddChild(Node* parent, unsigned char c, bool star) {
    if (!parent->children) {
      parent->children = static_cast<Node**>(calloc(256, sizeof(Node*)));
      if (!parent->children) return nullptr;
    }
    Node* child = NewNode();
    if (!child) return nullptr;
    if (star) child->flags |= kStar;
    parent->children[c] = child;
    if (c < parent->lowest) parent->lowest = c;
    if (c > parent->highest) parent->highest = c;
    return child;
  }

  // A literal tail cannot share its characters with a new key: its first character
  // becomes a child that carries the rest of the tail, the end mark and the value.
  bool MoveTailDown(Node* node) {
    unsigned char c = static_cast<unsigned char>(node->tail[0]);
    char* rest = nullptr;
    if (node->tail[1] && !(rest = Dup(node->tail + 1))) return false;
    Node* child = AddChild(node, c, false);
    if (!child) {
      free(rest);
      return false;
    }
    child->tail = rest;
    child->flags |= kEnd;
    child->value = node->value;
    free(node->tail);
    node->tail = nullptr;
    node->flags &= static_cast<uint8_t>(~kEnd);
    return true;
  }

  void FreeBuilt() {
    for (Node* n = all_; n;) {
      Node* next = n->next_built;
      free(n->tail);
      free(n->children);
      delete n;
      n = next;
    }
    all_ = nullptr;
  }

  void Release() {
    if (compacted_) {
      for (size_t i = 0; i < node_array_size_; ++i) free(nodes_[i].tail);
      delete[] nodes_;
      free(slots_);
      nodes_ = nullptr;
      slots_ = nullptr;
    } else {
      FreeBuilt();
    }
    root_ = nullptr;
  }

  Node* root_ = nullptr;
  Node* all_ = nullptr;
  size_t node_count_ = 0;
  bool compacted_ = false;
  Node* nodes_ = nullptr;
  Node** slots_ = nullptr;
  size_t node_array_size_ = 0;
};
