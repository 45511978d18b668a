/*
 * Checks the lookups that turn status codes and system error numbers into short names, by running
 * tables of inputs and expected texts through them. conn_errno_name takes the system's number,
 * conn_errno_code maps that number to a small internal one, and conn_errno_text names the internal
 * one. Input without an entry answers "unknown", or -1 from the mapping.
 */
#include "api/ConnStatus.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConnStatus, StatusNames) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {
      {0, "success"},     {1, "queue_empty"}, {2, "pending"},  {5, "unknown"},   {999, "unknown"},
      {1000, "init"},     {1001, "out of memory"}, {1010, "IO"}, {1014, "arg"},  {1021, "unknown"},
      {1024, "handle"},   {1028, "too slow"}, {1029, "unknown"}, {1030, "unknown"}, {-1, "unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(conn_status_name(c.code), c.name) << c.code;
}

TEST(ConnStatus, ErrnoNames) {
  struct Case {
    int os_error;
    const char* name;
  };
  const Case cases[] = {
      {0, "noerror"},
      {10061, "econnrefused"},
      {1225, "econnrefused"},   // Windows twin
      {10062, "unknown"},       // maps to 30, which has no name
      {10071, "unknown"},
      {1234, "eportunreach"},
      {10064, "ehostdonw"},     // spelled so
      {10054, "econnreset"},
      {121, "etimedout"},
      {10035, "ewouldblock"},
      {10036, "einprogress"},
      {10037, "ealready"},
      {4711, "unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(conn_errno_name(c.os_error), c.name) << c.os_error;
}

TEST(ConnStatus, ErrnoCodesAndTexts) {
  EXPECT_EQ(conn_errno_code(10062), 30);
  EXPECT_EQ(conn_errno_code(10071), 37);
  EXPECT_EQ(conn_errno_code(5), -1);
  // Numbers the map never produces still have names; outside 0..40 nothing does.
  EXPECT_STREQ(conn_errno_text(38), "badf");
  EXPECT_STREQ(conn_errno_text(40), "eacces");
  EXPECT_STREQ(conn_errno_text(41), "unknown");
  EXPECT_STREQ(conn_errno_text(-1), "unknown");
  // The gap from 30 to 37 lies inside the range but has no names, which is why 10062 (mapped to
  // 30) and 10071 (mapped to 37) read as unknown above.
  for (int n = 30; n <= 37; ++n) EXPECT_STREQ(conn_errno_text(n), "unknown") << n;
}
