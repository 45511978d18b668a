// The static header table (ids 0..54, entry 0 for every extension header) and the
// header-name lookup with the compact forms.
#pragma once
#include <stdint.h>

enum {
  KSIP_HDR_UNKNOWN = 0,
  KSIP_HDR_VIA = 1,
  KSIP_HDR_CALL_ID = 2,
  KSIP_HDR_CONTENT_LENGTH = 3,
  KSIP_HDR_CONTENT_TYPE = 4,
  KSIP_HDR_CONTACT = 5,
  KSIP_HDR_TO = 6,
  KSIP_HDR_FROM = 7,
  KSIP_HDR_ACCEPT = 8,
  KSIP_HDR_ACCEPT_ENCODING = 9,
  KSIP_HDR_ACCEPT_LANGUAGE = 10,
  KSIP_HDR_ALERT_INFO = 11,
  KSIP_HDR_ALLOW = 12,
  KSIP_HDR_AUTHENTICATION_INFO = 13,
  KSIP_HDR_AUTHORIZATION = 14,
  KSIP_HDR_CALL_INFO = 15,
  KSIP_HDR_CONTENT_DISPOSITION = 16,
  KSIP_HDR_CONTENT_ENCODING = 17,
  KSIP_HDR_CONTENT_LANGUAGE = 18,
  KSIP_HDR_CSEQ = 19,
  KSIP_HDR_DATE = 20,
  KSIP_HDR_ERROR_INFO = 21,
  KSIP_HDR_EXPIRES = 22,
  KSIP_HDR_IN_REPLY_TO = 23,
  KSIP_HDR_MAX_FORWARDS = 24,
  KSIP_HDR_MIME_VERSION = 25,
  KSIP_HDR_MIN_EXPIRES = 26,
  KSIP_HDR_ORGANIZATION = 27,
  KSIP_HDR_PRIORITY = 28,
  KSIP_HDR_PROXY_AUTHENTICATE = 29,
  KSIP_HDR_PROXY_AUTHORIZATION = 30,
  KSIP_HDR_PROXY_REQUIRE = 31,
  KSIP_HDR_RECORD_ROUTE = 32,
  KSIP_HDR_REPLY_TO = 33,
  KSIP_HDR_REQUIRE = 34,
  KSIP_HDR_RETRY_AFTER = 35,
  KSIP_HDR_ROUTE = 36,
  KSIP_HDR_SERVER = 37,
  KSIP_HDR_SUBJECT = 38,
  KSIP_HDR_SUPPORTED = 39,
  KSIP_HDR_TIMESTAMP = 40,
  KSIP_HDR_UNSUPPORTED = 41,
  KSIP_HDR_USER_AGENT = 42,
  KSIP_HDR_WARNING = 43,
  KSIP_HDR_WWW_AUTHENTICATE = 44,
  KSIP_HDR_REFER_TO = 45,
  KSIP_HDR_REFERRED_BY = 46,
  KSIP_HDR_ALLOW_EVENTS = 47,
  KSIP_HDR_SUBSCRIPTION_STATE = 48,
  KSIP_HDR_SESSION_EXPIRES = 49,
  KSIP_HDR_MIN_SE = 50,
  KSIP_HDR_RACK = 51,
  KSIP_HDR_RSEQ = 52,
  KSIP_HDR_REPLACES = 53,
  KSIP_HDR_CONTENT_ID = 54,
};

#define KSIP_HDR_COUNT 55

struct TKSIPHeaderDesc {
  int32_t id;
  const char* name;
  int32_t name_length;
  char compact;  // only Session-Expires has one ("x"); nothing reads it
};

extern "C" {

// Id of a header name, case-insensitive over the whole name, compact forms included;
// 0 for a length of 0 or above 19 and for any name the lookup does not know.
int ksip_header_id(const char* name, int length);
// Entry 0 for ids outside 0..54.
const TKSIPHeaderDesc* ksip_header_desc(int id);
const char* ksip_header_name(int id);

}  // extern "C"
