/*
 * Checks the time functions against a fake clock set to known instants, and in places against the
 * real one. The fake clock is shared state, so a test that sets it clears it again before it looks
 * at real time. The calendar conversions take their time as an argument and need no fake clock,
 * but local time depends on the TZ variable, which is changed and put back.
 */
#include "conn_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/os/plat_clock.h"

namespace {

constexpr int64_t kT = 1709287799;  // 2024-03-01 10:09:59 UTC

TEST(ConnClock, TimeMsReadsTheWallClock) {
  plat::fake_clock_set(kT * 1000 + 321, 5);
  int64_t out = 0;
  EXPECT_EQ(conn_time_ms(&out), kT * 1000 + 321);
  EXPECT_EQ(out, kT * 1000 + 321);
  EXPECT_EQ(conn_time_ms(nullptr), kT * 1000 + 321);
  plat::fake_clock_clear();
  int64_t real = conn_time_ms(nullptr);
  // time() drops the fraction of a second, so up to 999 ms of difference is normal; the rest is
  // room for a slow run.
  EXPECT_LT(std::llabs(real - static_cast<int64_t>(time(nullptr)) * 1000), 5000);
}

TEST(ConnClock, Gmtime) {
  struct tm out;
  memset(&out, 0, sizeof(out));
  const struct tm* r = conn_gmtime(kT, &out);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tm_year, 124);
  EXPECT_EQ(r->tm_mon, 2);
  EXPECT_EQ(r->tm_mday, 1);
  EXPECT_EQ(r->tm_hour, 10);
  EXPECT_EQ(r->tm_min, 9);
  EXPECT_EQ(r->tm_sec, 59);
  EXPECT_EQ(r->tm_wday, 5);
  // Counted from 0 in a leap year: 31 days of January and 29 of February make 1 March day 60.
  EXPECT_EQ(r->tm_yday, 60);
  EXPECT_EQ(out.tm_hour, 10) << "copied";
  EXPECT_EQ(out.tm_yday, 60);

  const struct tm* again = conn_gmtime(0, nullptr);  // the record alone
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->tm_year, 70);
  EXPECT_EQ(out.tm_year, 124) << "a null out leaves earlier copies alone";
}

TEST(ConnClock, LocaltimeFollowsTheZone) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // POSIX zones count westward, so "-5" means five hours ahead of UTC: 10:09 becomes 15:09.
  setenv("TZ", "XYZ-5", 1);
  tzset();
  struct tm out;
  const struct tm* r = conn_localtime(kT, &out);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tm_hour, 15);
  EXPECT_EQ(out.tm_hour, 15);
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ConnClock, UnconvertibleTimeAnswersNull) {
  struct tm out;
  // A fill pattern, so that even a zero written on failure would show.
  memset(&out, 0x5A, sizeof(out));
  struct tm before = out;
  EXPECT_EQ(conn_gmtime(INT64_MAX, &out), nullptr);
  EXPECT_EQ(conn_localtime(INT64_MAX, &out), nullptr);
  EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0);
}

TEST(ConnClock, WallAndMonotonicClocks) {
  plat::fake_clock_set(1700000000123, 5000);
  int64_t out = 0;
  EXPECT_EQ(conn_wall_clock_ms(&out), 1700000000123);
  EXPECT_EQ(out, 1700000000123);
  int64_t t0 = conn_monotonic_ms();
  plat::fake_clock_advance(250);
  EXPECT_EQ(conn_monotonic_ms() - t0, 250);
  plat::fake_clock_set_wall(1);  // a wall-clock jump leaves the ticks alone
  EXPECT_EQ(conn_monotonic_ms() - t0, 250);
  plat::fake_clock_clear();
  EXPECT_GT(conn_wall_clock_start_ms(), 1600000000000);
  EXPECT_GE(conn_monotonic_ms(), 0);  // counted from the process start
}

}  // namespace
