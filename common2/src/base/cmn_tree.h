// Ordered map of keys (integers or texts) to opaque value pointers: a height-balanced
// (AVL) binary search tree. No lock of its own: a tree belongs to one thread at a time,
// or its user wraps every call in a mutex of its own.
#pragma once
#include <stdint.h>

extern "C" {

// Called as compare(key given by the caller, key of the node): negative, zero or positive.
typedef int (*cmn_tree_compare_t)(const void* key, const void* node_key);
typedef void (*cmn_tree_destructor_t)(void* value);
// Walk function and find-if predicate: non-zero stops.
typedef int (*cmn_tree_visit_t)(void* value, void* argument);

typedef struct cmn_tree_node_s {
  // Integer trees keep the number itself here, text trees the caller's text pointer
  // (never freed by the tree; it must live as long as its node).
  const void* key;
  void* value;
  struct cmn_tree_node_s* link[2];  // 0 left, 1 right
  int balance;                      // height(right) - height(left), -1..+1 between calls
} cmn_tree_node_t;

typedef struct cmn_tree_s {
  // Laid out as a node so that it can stand as the root's parent: link[0] is the root.
  cmn_tree_node_t head;
  cmn_tree_compare_t compare;  // null: keys are signed 32-bit integers
  cmn_tree_destructor_t destructor;
} cmn_tree_t;

// Integer keys travel in the key pointer.
#define CMN_TREE_INT_KEY(n) ((const void*)(intptr_t)(int32_t)(n))

cmn_tree_t* cmn_tree_new(cmn_tree_compare_t compare, cmn_tree_destructor_t destructor);
cmn_tree_t* cmn_tree_new_int(cmn_tree_destructor_t destructor);
cmn_tree_t* cmn_tree_new_str(cmn_tree_destructor_t destructor);
void cmn_tree_free(cmn_tree_t* tree);
// Inserts, or replaces the value (and key pointer) of an equal key; the node holding the pair.
cmn_tree_node_t* cmn_tree_insert(cmn_tree_t* tree, const void* key, void* value);
// 1 when a node was removed, 0 when the key is absent.
int cmn_tree_delete(cmn_tree_t* tree, const void* key);
void* cmn_tree_find(const cmn_tree_t* tree, const void* key);
// In order; the first non-zero answer of the function, 0 when every value was visited.
int cmn_tree_walk(const cmn_tree_t* tree, cmn_tree_visit_t function, void* argument);
// The first value in order for which the predicate answers non-zero; null when none does.
void* cmn_tree_find_if(const cmn_tree_t* tree, cmn_tree_visit_t predicate, void* argument);

}  // extern "C"
