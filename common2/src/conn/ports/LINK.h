// List membership of ports, factories and providers: an object is put in a head/tail
// list through its LINK part, so a list item addresses that part, not the object's
// start (cast back through LINK to the object's class).
#pragma once
#include "conn_list.h"

// The one field is the `next` pointer of conn_list_item_t, so these lists work with
// the conn_list_* operations directly.
struct LINKITEM : conn_list_item_t {
  LINKITEM() { next = nullptr; }
};

class LINK : public LINKITEM {};
