/*
 * Keeps the map balanced by retracing the search path after each change. Insert and delete note
 * the direction taken at the nodes they pass, adjust the balances along that path and rotate where
 * one reaches -2 or +2. The head node acts as the root's parent, so replacing the root is an
 * ordinary link change. Walking, searching by predicate and freeing recurse instead, to a depth
 * bounded by the tree's height.
 */
#include "cmn_tree.h"

#include <stdlib.h>
#include <string.h>

#include "cmn_text.h"
#include "tmalloc.h"

namespace {

typedef cmn_tree_node_t node_t;

// Path stacks. An AVL tree of height h holds at least Fib(h + 2) - 1 nodes, so a height of
// 90 would need more nodes than a 64-bit address space can hold; no bound check is needed.
constexpr int kStackSize = 96;

// Compares rather than subtracts, because a difference such as INT32_MIN - 1 would overflow. Only
// the low 32 bits of the pointers count.
int compare_int(const void* key, const void* node_key) {
  int32_t a = static_cast<int32_t>(reinterpret_cast<intptr_t>(key));
  int32_t b = static_cast<int32_t>(reinterpret_cast<intptr_t>(node_key));
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_str(const void* key, const void* node_key) {
  return cmn_strcmp(static_cast<const char*>(key), static_cast<const char*>(node_key));
}

inline int compare(const cmn_tree_t* tree, const void* key, const void* node_key) {
  return tree->compare ? tree->compare(key, node_key) : compare_int(key, node_key);
}

// y is left-heavy by 2 and its left child leans right: x = y's left, w = x's right.
node_t* rotate_left_right(node_t* y) {
  node_t* x = y->link[0];
  node_t* w = x->link[1];
  x->link[1] = w->link[0];
  w->link[0] = x;
  y->link[0] = w->link[1];
  w->link[1] = y;
  // The taller subtree of w decides the balances. At -1 its left subtree, now under x, is the
  // taller one and evens x out, while y receives the shorter right one and leans right.
  if (w->balance == -1) {
    x->balance = 0;
    y->balance = +1;
  } else if (w->balance == 0) {
    x->balance = y->balance = 0;
  } else {
    x->balance = -1;
    y->balance = 0;
  }
  w->balance = 0;
  return w;
}

// Mirror: y is right-heavy by 2 and its right child leans left.
node_t* rotate_right_left(node_t* y) {
  node_t* x = y->link[1];
  node_t* w = x->link[0];
  x->link[0] = w->link[1];
  w->link[1] = x;
  y->link[1] = w->link[0];
  w->link[0] = y;
  if (w->balance == +1) {
    x->balance = 0;
    y->balance = -1;
  } else if (w->balance == 0) {
    x->balance = y->balance = 0;
  } else {
    x->balance = +1;
    y->balance = 0;
  }
  w->balance = 0;
  return w;
}

// Children go first because their links are read from the node. The destructor also runs for null
// values.
void cmn_tree_free_nodes(node_t* node, cmn_tree_destructor_t destructor) {
  if (!node) return;
  cmn_tree_free_nodes(node->link[0], destructor);
  cmn_tree_free_nodes(node->link[1], destructor);
  if (destructor) destructor(node->value);
  free(node);
}

// The function must not delete nodes from this tree: the right link is read after it returns. A
// non-zero answer passes unchanged through all levels of the recursion.
int cmn_tree_walk_nodes(const node_t* node, cmn_tree_visit_t function, void* argument) {
  if (!node) return 0;
  int r = cmn_tree_walk_nodes(node->link[0], function, argument);
  if (r) return r;
  r = function(node->value, argument);
  if (r) return r;
  return cmn_tree_walk_nodes(node->link[1], function, argument);
}

void* cmn_tree_find_if_nodes(const node_t* node, cmn_tree_visit_t predicate, void* argument) {
  if (!node) return nullptr;
  void* found = cmn_tree_find_if_nodes(node->link[0], predicate, argument);
  if (found) return found;
  if (predicate(node->value, argument)) return node->value;
  return cmn_tree_find_if_nodes(node->link[1], predicate, argument);
}

}  // namespace

extern "C" {

cmn_tree_t* cmn_tree_new(cmn_tree_compare_t compare, cmn_tree_destructor_t destructor) {
  cmn_tree_t* tree = static_cast<cmn_tree_t*>(tmalloc(sizeof(cmn_tree_t)));
  memset(tree, 0, sizeof(*tree));
  tree->compare = compare;
  tree->destructor = destructor;
  return tree;
}

cmn_tree_t* cmn_tree_new_int(cmn_tree_destructor_t destructor) {
  return cmn_tree_new(nullptr, destructor);
}

cmn_tree_t* cmn_tree_new_str(cmn_tree_destructor_t destructor) {
  return cmn_tree_new(compare_str, destructor);
}

void cmn_tree_free(cmn_tree_t* tree) {
  if (!tree) return;
  cmn_tree_free_nodes(tree->head.link[0], tree->destructor);
  free(tree);
}

cmn_tree_node_t* cmn_tree_insert(cmn_tree_t* tree, const void* key, void* value) {
  if (!tree) return nullptr;
  unsigned char da[kStackSize];
  int k = 0;
  node_t* z = &tree->head;      // parent of y
  node_t* y = tree->head.link[0];  // deepest node on the path with a non-zero balance
  node_t* q = &tree->head;
  node_t* p = y;
  int dir = 0;
  while (p) {
    int c = compare(tree, key, p->key);
    // The old value is destroyed only after the comparison, and the key pointer is replaced as
    // well, since the old key text may lie inside the old value.
    if (c == 0) {
      // Re-inserting the stored pointer must not free what the node goes on holding.
      if (tree->destructor && p->value != value) tree->destructor(p->value);
      p->key = key;
      p->value = value;
      return p;
    }
    // Nodes below the last unbalanced one all have balance 0, so they can only move to -1 or +1.
    // That makes y the only node that may need a rotation, and the directions are recorded afresh
    // from it.
    if (p->balance != 0) {
      z = q;
      y = p;
      k = 0;
    }
    dir = c > 0;
    da[k++] = static_cast<unsigned char>(dir);
    q = p;
    p = p->link[dir];
  }

  node_t* n = static_cast<node_t*>(tmalloc(sizeof(node_t)));
  n->key = key;
  n->value = value;
  n->link[0] = n->link[1] = nullptr;
  n->balance = 0;
  q->link[dir] = n;
  // y is null only when the tree was empty; the new node is then the root, hung on the head's left
  // link.
  if (!y) return n;

  // Replays the directions from y down to the new node. Inserting 1 after 3 and 2 gives y = 3 and
  // directions 0, 0: node 3 goes from -1 to -2, node 2 from 0 to -1, and the single rotation below
  // makes 2 the root.
  k = 0;
  for (p = y; p != n; p = p->link[da[k]], ++k) {
    if (da[k] == 0)
      --p->balance;
    else
      ++p->balance;
  }

  node_t* w;
  if (y->balance == -2) {
    node_t* x = y->link[0];
    if (x->balance == -1) {
      w = x;
      y->link[0] = x->link[1];
      x->link[1] = y;
      x->balance = y->balance = 0;
    } else {
      w = rotate_left_right(y);
    }
  } else if (y->balance == +2) {
    node_t* x = y->link[1];
    if (x->balance == +1) {
      w = x;
      y->link[1] = x->link[0];
      x->link[0] = y;
      x->balance = y->balance = 0;
    } else {
      w = rotate_right_left(y);
    }
  } else {
    return n;
  }
  // The comparison yields 0 or 1, the side of z on which y hung. The rotated subtree has the
  // height it had before the insertion, so nothing above z's link changes.
  z->link[y != z->link[0]] = w;
  return n;
}

int cmn_tree_delete(cmn_tree_t* tree, const void* key) {
  if (!tree) return 0;
  // pa[i] is a node on the path and da[i] the side taken from it. Position 0 is the head, whose
  // left link leads to the root.
  node_t* pa[kStackSize];
  unsigned char da[kStackSize];
  int k = 0;

  pa[k] = &tree->head;
  da[k++] = 0;
  node_t* p = tree->head.link[0];
  for (;;) {
    if (!p) return 0;
    int c = compare(tree, key, p->key);
    if (c == 0) break;
    int dir = c > 0;
    pa[k] = p;
    da[k++] = static_cast<unsigned char>(dir);
    p = p->link[dir];
  }

  // No key is compared after this point, so the destructor may free a text key stored within the
  // value. The node is still linked here, so the destructor must not call back into this tree.
  if (tree->destructor) tree->destructor(p->value);

  if (!p->link[1]) {
    pa[k - 1]->link[da[k - 1]] = p->link[0];
  } else {
    node_t* r = p->link[1];
    // A right child without a left child is the next node in order. It takes over p's place and
    // balance, and joins the path with direction 1 because its right side has become shorter.
    if (!r->link[0]) {
      r->link[0] = p->link[0];
      r->balance = p->balance;
      pa[k - 1]->link[da[k - 1]] = r;
      da[k] = 1;
      pa[k++] = r;
    } else {
      // Position j is reserved for the successor s, which is found only after the nodes between
      // have been pushed above it.
      int j = k++;
      node_t* s;
      for (;;) {
        da[k] = 0;
        pa[k++] = r;
        s = r->link[0];
        if (!s->link[0]) break;
        r = s;
      }
      s->link[0] = p->link[0];
      // s has no left child, so its right subtree can take its old place under r.
      r->link[0] = s->link[1];
      s->link[1] = p->link[1];
      s->balance = p->balance;
      pa[j - 1]->link[da[j - 1]] = s;
      da[j] = 1;
      pa[j] = s;
    }
  }
  free(p);

  // Rebalance upwards; the head (position 0) is never rebalanced.
  while (--k > 0) {
    node_t* y = pa[k];
    if (da[k] == 0) {
      ++y->balance;
      // A balance that moved from 0 to +1 leaves the height unchanged, so the nodes above are
      // unaffected. At 0 the subtree has become one level shorter and the loop goes on.
      if (y->balance == +1) break;
      if (y->balance == +2) {
        node_t* x = y->link[1];
        if (x->balance == -1) {
          pa[k - 1]->link[da[k - 1]] = rotate_right_left(y);
        } else {
          y->link[1] = x->link[0];
          x->link[0] = y;
          pa[k - 1]->link[da[k - 1]] = x;
          // With x even, the rotation keeps the subtree's former height, so the climb ends here.
          // Insertion never meets this case.
          if (x->balance == 0) {
            x->balance = -1;
            y->balance = +1;
            break;
          }
          x->balance = y->balance = 0;
        }
      }
    } else {
      --y->balance;
      if (y->balance == -1) break;
      if (y->balance == -2) {
        node_t* x = y->link[0];
        if (x->balance == +1) {
          pa[k - 1]->link[da[k - 1]] = rotate_left_right(y);
        } else {
          y->link[0] = x->link[1];
          x->link[1] = y;
          pa[k - 1]->link[da[k - 1]] = x;
          if (x->balance == 0) {
            x->balance = +1;
            y->balance = -1;
            break;
          }
          x->balance = y->balance = 0;
        }
      }
    }
  }
  return 1;
}

// A null answer means either an absent key or a stored null value.
void* cmn_tree_find(const cmn_tree_t* tree, const void* key) {
  if (!tree) return nullptr;
  const node_t* p = tree->head.link[0];
  while (p) {
    int c = compare(tree, key, p->key);
    if (c == 0) return p->value;
    p = p->link[c > 0];
  }
  return nullptr;
}

int cmn_tree_walk(const cmn_tree_t* tree, cmn_tree_visit_t function, void* argument) {
  if (!tree || !function) return 0;
  return cmn_tree_walk_nodes(tree->head.link[0], function, argument);
}

void* cmn_tree_find_if(const cmn_tree_t* tree, cmn_tree_visit_t predicate, void* argument) {
  if (!tree || !predicate) return nullptr;
  return cmn_tree_find_if_nodes(tree->head.link[0], predicate, argument);
}

}  // extern "C"
