/*
 * Checks the texts and values that the time functions make from the clock, using a fake clock so
 * that the expected results are exact. The fixture switches to UTC and afterwards clears the clock
 * and restores the setting. A stamp leaves out its date depending on the stamp before it on the
 * same thread, so the tests of exact stamps run on a new thread. The date comparisons need no
 * clock, and the last test runs a separate program under faketime.
 */
#include "timestr.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/plat_clock.h"
#include "testsupport/peer_process.h"

namespace {

// 2024-03-01 10:09:59 UTC
constexpr int64_t kT = 1709287799;

int64_t ms_at(int64_t seconds, int ms) { return seconds * 1000 + ms; }

class Timestr : public ::testing::Test {
 protected:
  // timestr_set_utc returns the previous setting, which TearDown puts back so that no test changes
  // the mode for the next.
  void SetUp() override { utc_ = timestr_set_utc(1); }
  void TearDown() override {
    plat::fake_clock_clear();
    timestr_set_utc(utc_);
  }
  // Runs f on a new thread, so that its per-thread texts start empty.
  template <typename F>
  static void on_fresh_thread(F f) {
    // Joining at once keeps the order: the checks are finished before the caller moves the clock
    // or changes the time zone.
    std::thread(f).join();
  }
  int utc_ = 0;
};

TEST_F(Timestr, StampCarriesTheDateWhenHourOrTenMinutesChange) {
  struct Step {
    const char* what;
    int64_t wall_ms;
    const char* expected;
  };
  // Only the hour and the tens of minutes are compared with the previous stamp. From 10:19:59 back
  // to 10:05:00 the tens change from 1 to 0, so the date returns. A full day later at 11:05 both
  // are equal and the date stays out, although the day is another.
  static const Step steps[] = {
      {"first stamp", ms_at(kT, 990), "03/01/24 10:09:59.9900"},
      {"same ten minutes", ms_at(kT, 995), "10:09:59.9950"},
      {"tens of minutes change", ms_at(kT + 1, 0), "03/01/24 10:10:00.0000"},
      {"later in those ten", ms_at(kT + 331, 123), "10:15:30.1230"},
      {"last of those ten", ms_at(kT + 600, 999), "10:19:59.9990"},
      {"clock went back", ms_at(kT - 299, 0), "03/01/24 10:05:00.0000"},
      {"hour changes", ms_at(kT + 3301, 0), "03/01/24 11:05:00.0000"},
      {"next day, same hour and ten: time alone", ms_at(kT + 3301 + 86400, 0), "11:05:00.0000"},
  };
  on_fresh_thread([] {
    for (const Step& s : steps) {
      plat::fake_clock_set(s.wall_ms, 0);
      EXPECT_STREQ(timestr_stamp(), s.expected) << s.what;
    }
  });
}

TEST_F(Timestr, StampOfGivenPairs) {
  struct Case {
    const char* what;
    int32_t microseconds;
    const char* expected;
  };
  // Four fraction digits are kept and the rest is cut off, not rounded: 123456 microseconds give
  // ".1234".
  static const Case cases[] = {
      {"123000 us", 123000, "03/01/24 10:09:59.1230"},
      {"0 us", 0, "10:09:59.0000"},
      {"999000 us", 999000, "10:09:59.9990"},
      {"sub-millisecond digits", 123456, "10:09:59.1234"},
  };
  on_fresh_thread([] {
    for (const Case& c : cases) {
      const char* s = timestr_stamp_of(static_cast<int32_t>(kT), c.microseconds);
      EXPECT_STREQ(s, c.expected) << c.what;
      EXPECT_EQ(strlen(s), strlen(c.expected)) << c.what;
    }
  });
}

TEST_F(Timestr, UtcSwitch) {
  const char* old_tz = getenv("TZ");
  // A copy is needed because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
  tzset();
  // -1 reports the setting without changing it, as the next line confirms.
  EXPECT_EQ(timestr_set_utc(-1), 1) << "query only";
  EXPECT_EQ(timestr_get_utc(), 1);
  on_fresh_thread([] {
    EXPECT_STREQ(timestr_stamp_of(static_cast<int32_t>(kT), 0), "03/01/24 10:09:59.0000");
  });
  EXPECT_EQ(timestr_set_utc(0), 1);
  EXPECT_EQ(timestr_get_utc(), 0);
  on_fresh_thread([] {
    // The same second as above is now shown in local time: 10:09:59 plus five hours.
    EXPECT_STREQ(timestr_stamp_of(static_cast<int32_t>(kT), 0), "03/01/24 15:09:59.0000");
  });
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Timestr, ClockPair) {
  plat::fake_clock_set(ms_at(kT, 250), 0);
  timestr_pair_t p{0, 0};
  EXPECT_EQ(timestr_get(&p), 250000);
  EXPECT_EQ(p.seconds, kT);
  EXPECT_EQ(p.microseconds, 250000);
  // The pair is optional; the microseconds come back as the result either way.
  EXPECT_EQ(timestr_get(nullptr), 250000);
  timestr_get_pair(nullptr);
  timestr_pair_t q{0, 0};
  timestr_get_pair(&q);
  EXPECT_EQ(q.seconds, kT);

  int64_t now = timestr_now();
  EXPECT_EQ(static_cast<uint32_t>(now), static_cast<uint32_t>(kT)) << "seconds in the low half";
  // The high half holds the microseconds, so both parts of the time travel in one 64-bit value.
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint64_t>(now) >> 32), 250000);
}

TEST_F(Timestr, AfterMs) {
  struct Case {
    const char* what;
    int ms_now;
    uint32_t add;
    int64_t seconds;
    int32_t microseconds;
  };
  // Milliseconds that reach 1000 carry into the seconds: 250 + 1750 gives two seconds and nothing
  // left. In the largest step 400 + 4294967295 no longer fits 32 bits, so the sum must be formed
  // wider; it leaves 4294967 seconds and 695 ms.
  static const Case cases[] = {
      {"half a second more reaches the next", 500, 500, kT + 1, 0},
      {"nothing added", 0, 0, kT, 0},
      {"one millisecond to the next second", 999, 1, kT + 1, 0},
      {"within the second", 100, 250, kT, 350000},
      {"seconds and carry", 250, 1750, kT + 2, 0},
      {"largest step", 400, 4294967295u, kT + 4294967, 695000},
  };
  for (const Case& c : cases) {
    plat::fake_clock_set(ms_at(kT, c.ms_now), 0);
    uint64_t v = static_cast<uint64_t>(timestr_after_ms(c.add));
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(v)), static_cast<int32_t>(c.seconds)) << c.what;
    EXPECT_EQ(static_cast<int32_t>(v >> 32), c.microseconds) << c.what;
  }
}

TEST_F(Timestr, TimeAndDateTexts) {
  plat::fake_clock_set(ms_at(kT, 42), 0);
  EXPECT_STREQ(timestr_time_text(), "10:09:59.0420");
  // Only the millisecond moves here, so a text kept from the same second would be caught.
  plat::fake_clock_set(ms_at(kT, 43), 0);
  EXPECT_STREQ(timestr_time_text(), "10:09:59.0430");
  plat::fake_clock_set(ms_at(kT + 1, 0), 0);
  EXPECT_STREQ(timestr_time_text(), "10:10:00.0000");
  EXPECT_STREQ(timestr_date_text(), "03/01/24");
  EXPECT_STREQ(timestr_datetime_text(), "03/01/24@10:10:00");
  EXPECT_STREQ(timestr_strftime("%Y-%m-%d"), "2024-03-01");
  // The result would have 28 characters; a text that does not fit comes back empty, not cut.
  EXPECT_STREQ(timestr_strftime("%Y-%m-%d %H:%M:%S and more"), "") << "longer than 24";
  EXPECT_STREQ(timestr_strftime(nullptr), "");
}

TEST(TimestrDates, CompareDates) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Years count before months and months before days, so 1 February follows 31 January. Month
  // names ignore letter case. A date of the wrong form, or null, gives 0, so 0 does not prove that
  // two dates are equal. An unknown month in the right form sorts before January.
  static const Case cases[] = {
      {"01-FEB-2019", "31-jan-2019", 1},
      {"31-jan-2019", "01-FEB-2019", -1},
      {"5-MAR-2020", "5-MAR-2020", 0},
      {"2019-01-01", "01-JAN-2019", 0},
      {"01-JAN-2019", "garbage", 0},
      {"01-JAN-2020", "31-DEC-2019", 1},
      {"02-JAN-2019", "01-JAN-2019", 1},
      {"01-XYZ-2019", "01-JAN-2019", -1},
      {nullptr, "01-JAN-2019", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(timestr_compare_dates(c.a, c.b), c.expected)
        << (c.a ? c.a : "null") << " vs " << c.b;
}

TEST(TimestrDates, CompareYmdAndMonthNumber) {
  EXPECT_EQ(timestr_compare_ymd(2020, 1, 1, 2019, 12, 31), 1);
  EXPECT_EQ(timestr_compare_ymd(2020, 1, 1, 2020, 1, 2), -1);
  EXPECT_EQ(timestr_compare_ymd(2020, 5, 5, 2020, 5, 5), 0);
  struct Case {
    const char* text;
    int expected;
  };
  // Exactly three letters are accepted, in either case; shorter, longer or null input gives -1.
  static const Case cases[] = {
      {"Oct", 10}, {"Octo", -1}, {"JAN", 1}, {"dec", 12}, {"oC", -1},
      {"", -1},    {"Ja", -1},   {"mAy", 5}, {nullptr, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(timestr_month_number(c.text), c.expected) << (c.text ? c.text : "null");
}

// Either MM/DD/YY HH:MM:SS.ffff or HH:MM:SS.ffff, digits where digits belong.
bool well_formed(const char* s) {
  static const char kFull[] = "dd/dd/dd dd:dd:dd.dddd";
  // The full form has 22 characters. Skipping the nine of "dd/dd/dd " leaves the 13 of the time
  // alone, so one pattern serves both.
  const char* pattern = strlen(s) == 22 ? kFull : strlen(s) == 13 ? kFull + 9 : nullptr;
  if (!pattern) return false;
  for (size_t i = 0; pattern[i]; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (pattern[i] == 'd' ? !digit : s[i] != pattern[i]) return false;
  }
  return true;
}

TEST(TimestrThreads, StampsOnEightThreadsAreWellFormed) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  std::vector<int> bad(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&bad, i] {
      for (int k = 0; k < 5000; ++k)
        if (!well_formed(timestr_stamp())) ++bad[i];
      // Gives every thread a different time, ten minutes and one millisecond apart.
      if (!well_formed(timestr_stamp_of(static_cast<int32_t>(kT) + i * 600, 1000 * i))) ++bad[i];
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bad[i], 0) << "thread " << i;
}

std::string run(const std::string& command) { return sp_test::command_output(command); }

// The library reads the clock as every other program does, so faketime moves it too.
TEST(TimestrOutside, StampFollowsFaketime) {
  if (system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime is not installed";
  const std::string probe = std::string(TEST_BINARY_DIR) + "/stamp_probe";
  ASSERT_EQ(access(probe.c_str(), X_OK), 0) << probe;
  // The -f form stands the fake clock still at the given second, so a slow start on a
  // loaded machine cannot carry the probe into the next second.
  const std::string fake = "timeout 10 faketime -f '2024-03-01 10:09:59' ";
  std::string date = run(fake + "date +%m/%d/%y");
  // faketime preloads its library ahead of the sanitizer's, which the link order check would
  // refuse; the option turns that check off for a probe built with it.
  std::string stamp = run("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + fake + probe);
  // Eight characters of date and the newline.
  ASSERT_EQ(date.size(), 9u) << date;
  // The probe is a new process, so its first stamp carries the date and has at least 22
  // characters.
  ASSERT_GE(stamp.size(), 22u) << stamp;
  EXPECT_EQ(stamp.substr(0, 8), date.substr(0, 8)) << stamp;
  EXPECT_EQ(stamp.substr(8, 9), " 10:09:59") << stamp;
  EXPECT_TRUE(well_formed(stamp.substr(0, 22).c_str())) << stamp;
}

}  // namespace
