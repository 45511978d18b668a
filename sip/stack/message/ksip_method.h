// SIP method names and their ids; id 0 also stands for every extension method.
#pragma once
#include <stdint.h>

enum {
  KSIP_METHOD_UNKNOWN = 0,
  KSIP_METHOD_ACK = 1,
  KSIP_METHOD_BYE = 2,
  KSIP_METHOD_CANCEL = 3,
  KSIP_METHOD_OPTIONS = 4,
  KSIP_METHOD_REGISTER = 5,
  KSIP_METHOD_INVITE = 6,
  KSIP_METHOD_INFO = 7,
  KSIP_METHOD_REFER = 8,
  KSIP_METHOD_NOTIFY = 9,
  KSIP_METHOD_SUBSCRIBE = 10,
  KSIP_METHOD_MESSAGE = 11,
  KSIP_METHOD_PRACK = 12,
  KSIP_METHOD_SERVICE = 13,
  KSIP_METHOD_UPDATE = 14,
  KSIP_METHOD_PUBLISH = 15,
};

#define KSIP_METHOD_COUNT 16

extern "C" {

// Case-sensitive, whole name; 0 for lengths outside 3..9 and for any other text.
int ksip_method_id(const char* text, int length);
// "UNKNOWN" for ids outside 0..15.
const char* ksip_method_name(int id);

}  // extern "C"
