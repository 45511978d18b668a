// One header to add, in the array form the builder wrappers take: a table id (0 for an
// extension header, which then needs its name) and the value.
#pragma once
#include <stdint.h>

struct TKSIPExtraHeader {
  int32_t id;
  const char* name;  // only for id 0
  int32_t name_length;
  const char* value;
  int32_t value_length;
};
