#include "log_api.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "log_diagnostics.h"

namespace {

using log_capture::journal;
using log_capture::with_id;
using Options = std::vector<std::pair<const char*, const char*>>;

// An application whose "log" section holds the options.
struct App {
  explicit App(const Options& log, int type = 0) {
    options = kvlist_new();
    TKVList* section = kvlist_new();
    for (const auto& o : log) kvlist_add_string(section, o.first, o.second);
    kvlist_add_list(options, "log", section);
    kvlist_free(section);
    app = TLogApplication{1, "phone", type, nullptr, options, nullptr};
  }
  ~App() { kvlist_free(options); }
  TKVList* options;
  TLogApplication app;
};

class LogApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture::register_factories();
    journal().clear();
  }
  void TearDown() override {
    if (m_handle) log_close(m_handle);
  }
  int Create(const Options& log) {
    App a(log);
    EXPECT_EQ(0, log_create(&m_handle, &a.app, nullptr));
    journal().clear();
    return m_handle;
  }
  // The Printf lines and record texts that reached "cap-a", in order.
  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : journal())
      if (e.output == "cap-a" && e.id != -2) out.push_back(e.text);
    return out;
  }
  int m_handle = 0;
};

const Options kAll = {{"verbose", "all"}, {"all", "cap-a"}};

TEST_F(LogApiTest, CreatePrintClose) {
  const int h = Create(kAll);
  ASSERT_NE(0, h);
  EXPECT_GT(log_printf(h, "line %d of %s\n", 1, "text"), -1);
  EXPECT_EQ(std::vector<std::string>{"line 1 of text\n"}, Lines());
  EXPECT_EQ(0, log_close(h));
  m_handle = 0;
  EXPECT_EQ(11, log_close(h));
}

TEST_F(LogApiTest, CreateRefusesNullOutPointerAndApplication) {
  App a(kAll);
  EXPECT_EQ(29, log_create(nullptr, &a.app, nullptr));
  int h = 0;
  EXPECT_EQ(29, log_create(&h, nullptr, nullptr));
  EXPECT_EQ(0, h);
}

}  // namespace
