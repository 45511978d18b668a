/*
 * Checks a singly linked list whose links sit inside the caller's own items, so the list functions
 * only rewire pointers and hand back the link they worked on, or null. The tests watch head and
 * tail after each way of emptying or changing the list, because append depends on a correct tail.
 * The items are local variables, and nothing here allocates or frees them.
 */
#include "ports/conn_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Item {
  // Must stay the first member: values() casts a link pointer straight back to its Item.
  conn_list_item_t link;
  int value;
};

std::vector<int> values(const conn_list_t& l) {
  std::vector<int> v;
  for (conn_list_item_t* it = l.head; it; it = it->next) v.push_back(reinterpret_cast<Item*>(it)->value);
  return v;
}
}  // namespace

TEST(ConnList, PopOfTheLastItemLeavesAUsableList) {
  conn_list_t l;
  conn_list_init(&l);
  Item a{{nullptr}, 1}, b{{nullptr}, 2};
  conn_list_append(&l, &a.link);
  EXPECT_EQ(conn_list_pop(&l), &a.link);
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(conn_list_pop(&l), nullptr);
  // Appending after the only item was popped shows that tail was reset too; with a stale tail, b
  // would be linked behind an item no longer in the list.
  conn_list_append(&l, &b.link);
  conn_list_append(&l, &a.link);
  EXPECT_EQ(values(l), (std::vector<int>{2, 1}));
  EXPECT_EQ(l.tail, &a.link);
}

TEST(ConnList, ZeroedListWorksLikeAnInitialisedOne) {
  conn_list_t l = {nullptr, nullptr};
  Item a{{nullptr}, 1}, b{{nullptr}, 2};
  conn_list_append(&l, &a.link);
  conn_list_append(&l, &b.link);
  EXPECT_EQ(values(l), (std::vector<int>{1, 2}));
  EXPECT_EQ(conn_list_pop_back(&l), &b.link);
  EXPECT_EQ(conn_list_pop_back(&l), &a.link);
  EXPECT_EQ(conn_list_pop_back(&l), nullptr);
  conn_list_append(&l, &b.link);
  EXPECT_EQ(values(l), (std::vector<int>{2}));
}

TEST(ConnList, InsertRemoveAndSearch) {
  conn_list_t l;
  conn_list_init(&l);
  Item it[5];
  for (int i = 0; i < 5; ++i) it[i].value = i;
  conn_list_append(&l, &it[1].link);
  conn_list_prepend(&l, &it[0].link);
  conn_list_insert_after(&l, &it[3].link, &it[1].link.next);  // at the end: becomes tail
  EXPECT_EQ(l.tail, &it[3].link);
  // The position is the address of the predecessor's next field, so this lands between 1 and 3.
  // The list goes 0 1, then 0 1 3, then 0 1 2 3, and the prepend below makes it 4 0 1 2 3.
  conn_list_insert_after(&l, &it[2].link, &it[1].link.next);
  conn_list_insert_after(&l, &it[4].link, nullptr);  // no link: prepended
  EXPECT_EQ(values(l), (std::vector<int>{4, 0, 1, 2, 3}));
  EXPECT_EQ(conn_list_count(&l), 5);
  EXPECT_EQ(conn_list_find(&l, &it[2].link), &it[2].link);
  EXPECT_EQ(conn_list_find_previous(&l, &it[2].link), &it[1].link);
  EXPECT_EQ(conn_list_find_previous(&l, &it[4].link), nullptr);  // the head
  EXPECT_EQ(conn_list_remove(&l, &it[3].link), &it[3].link);    // the tail
  EXPECT_EQ(l.tail, &it[2].link);
  EXPECT_EQ(conn_list_remove(&l, &it[3].link), nullptr);  // no longer listed
  EXPECT_EQ(conn_list_find(&l, &it[3].link), nullptr);
  EXPECT_EQ(conn_list_remove(&l, &it[4].link), &it[4].link);
  EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2}));
  conn_list_append(&l, &it[3].link);
  EXPECT_EQ(values(l), (std::vector<int>{0, 1, 2, 3}));
  // Removing from an empty list passes a null head and returns null, which ends the loop.
  while (conn_list_remove(&l, l.head)) {
  }
  EXPECT_EQ(conn_list_count(&l), 0);
  conn_list_append(&l, &it[4].link);
  EXPECT_EQ(values(l), (std::vector<int>{4}));
}

TEST(ConnList, NullArgumentsAreIgnored) {
  conn_list_t l;
  conn_list_init(&l);
  Item a{{nullptr}, 1};
  EXPECT_EQ(conn_list_append(nullptr, &a.link), nullptr);
  EXPECT_EQ(conn_list_append(&l, nullptr), nullptr);
  EXPECT_EQ(conn_list_pop(nullptr), nullptr);
  EXPECT_EQ(conn_list_count(nullptr), 0);
  EXPECT_EQ(conn_list_find(&l, nullptr), nullptr);
}
