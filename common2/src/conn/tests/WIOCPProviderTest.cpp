/*
 * Checks which I/O queue the library chooses at start-up, given a provider id, a command-line
 * option, an environment variable or the older start-up call. For each table row it starts an
 * instance, compares the name of its queue and shuts down again. Options and environment belong to
 * the whole process, so they are cleared between rows to keep one choice from reaching the next.
 */
#include "iocp/WIOCPProvider.h"

#include "api/conn_connection.h"
#include "ports/ProviderFactoryRegistrar.h"
#include "connlib_test_support.h"
#include "conn_test_support.h"

namespace {

// The queue the current instance runs on.
std::string queue_name() {
  ConnLib* lib = connlib_test::current();
  IOQueue* queue = nullptr;
  // A missing instance or queue yields a name that matches no table row, so it shows up as a
  // failed comparison.
  if (!lib || lib->GetQueue(&queue) != CONN_SUCCESS) return "(none)";
  return queue->GetName();
}

TEST(WIOCPProvider, ProviderIdsOptionAndEnvironmentChooseTheQueue) {
  struct Case {
    const char* name;
    int provider;
    const char* option;       // "-conn-provider" value, or null
    const char* environment;  // KCTI_CONN_PROVIDER, or null
    const char* queue;
  };
  // The last two rows pass the select id and still expect "iocp": the option and the variable each
  // override the id.
  static const Case kCases[] = {
      {"default id", CONN_PROVIDER_DEFAULT, nullptr, nullptr, "iocp"},
      {"queue id", CONN_PROVIDER_QUEUE, nullptr, nullptr, "iocp"},
      {"select id", CONN_PROVIDER_SELECT, nullptr, nullptr, "select"},
      {"option", CONN_PROVIDER_SELECT, "queue", nullptr, "iocp"},
      {"environment", CONN_PROVIDER_SELECT, nullptr, "queue", "iocp"},
  };
  for (const Case& c : kCases) {
    conn_test::options_reset();
    if (c.environment) setenv("KCTI_CONN_PROVIDER", c.environment, 1);
    char program[] = "test", option[] = "-conn-provider";
    char value[16] = {};
    if (c.option) snprintf(value, sizeof(value), "%s", c.option);
    char* argv[] = {program, option, value};
    CONN_ARGS args = {3, argv};
    CONN_STARTUP_INFO info = {};
    info.provider = c.provider;
    // Without an option the arguments stay null, so the empty value in argv is not passed on.
    if (c.option) info.arguments = &args;
    conn_support::LogCapture capture;
    ASSERT_EQ(ConnStartup(&info, nullptr, nullptr), CONN_SUCCESS) << c.name;
    unsetenv("KCTI_CONN_PROVIDER");
    EXPECT_EQ(queue_name(), c.queue) << c.name;
    EXPECT_EQ(capture.text().find("is not available"), std::string::npos) << c.name << ": " << capture.text();
    Provider* iocp = nullptr;
    EXPECT_EQ(GetProviderRegistry()->Find("IOCP", &iocp), CONN_SUCCESS);
    // The default provider is IOCP even in the row that runs on the select queue, so it does not
    // tell which queue is in use.
    EXPECT_STREQ(GetDefaultProvider()->GetName(), "IOCP") << "the last class started";
    ConnShutDown();
    ConnCleanup();
  }
  conn_test::options_reset();
}

TEST(WIOCPProvider, TheOlderStartUpTakesTheCompletionPortWhenTheEnvironmentAsks) {
  struct Case {
    bool asked;
    const char* queue;
  };
  static const Case kCases[] = {{true, "iocp"}, {false, "select"}};
  for (const Case& c : kCases) {
    conn_test::options_reset();
    if (c.asked) setenv("KCTI_CONN_IOCP", "1", 1);
    conn_support::LogCapture capture;
    int r = conn_startup();
    unsetenv("KCTI_CONN_IOCP");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(queue_name(), c.queue);
    EXPECT_EQ(capture.text().find("not available"), std::string::npos) << capture.text();
    EXPECT_EQ(conn_cleanup(), 0);
  }
  conn_test::options_reset();
}

}  // namespace
