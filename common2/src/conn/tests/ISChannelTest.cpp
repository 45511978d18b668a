/*
 * Tests how security modules are found and loaded, and the log object handed to them. Loading is
 * tested in a separate probe process, run from a temporary folder with chosen modules beside it,
 * and judged by the text it prints. Argument checks, file names and the log interface are tested
 * inside the test process, where a reset call puts the loader back to its starting state first.
 */
#include "tls/ISChannel.h"

#include <gtest/gtest.h>

#include "options/ConnOptions.h"
#include "tls/ISecurityModule.h"
#include "tls/SchannelLog.h"
#include "api/conn_trace.h"
#include "tls_test_support.h"
#include "testsupport/peer_process.h"

using namespace tls_support;

namespace {

std::string binary(const char* name) { return std::string(TEST_BINARY_DIR) + "/" + name; }

// Copies the probe into a fresh folder with the given modules beside it and runs it.
std::string run_probe(const TempDir& dir, const std::vector<std::pair<const char*, const char*>>& modules,
                      const std::string& library_path = "") {
  std::string probe = dir.dir + "/probe";
  copy_file(binary("schannel_loader_probe"), probe);
  chmod(probe.c_str(), 0755);
  for (const auto& m : modules) copy_file(binary(m.first), dir.dir + "/" + m.second);
  // Starting in / keeps the current directory apart from the probe's folder, so a module that is
  // found there was located through the program's own path.
  std::string cmd = "cd / && ";
  // The variable is set for this one command only and is inherited by the probe; the test process
  // keeps its own environment.
  if (!library_path.empty()) cmd += "LD_LIBRARY_PATH='" + library_path + "' ";
  // A hanging probe is ended after 20 seconds, and stderr is merged into the output so that log
  // lines can be searched whichever stream they use.
  cmd += "timeout 20 '" + probe + "' 2>&1";
  return sp_test::command_output(cmd);
}

TEST(ISChannelLoader, ModulesBesideTheProgram) {
  // The results text must appear as one unbroken piece, each entry of lines anywhere in the
  // output, and no entry of absent at all. Creation answers 0 even when no module fits; the
  // difference shows in Control, which answers 2024 without a module and 4242 with the accepted
  // test module.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> modules;
    const char* results;
    std::vector<std::string> lines;  // expected in the output
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"none", {}, "create1=0 control1=2024\ncreate2=0 control2=2024\n",
       {"L0:Attempt to load security modules in priority order\n"},
       {"loaded"}},
      {"version 2FF",
       {{"test_security_module_2FF.so", "ksecurity_openssl.so"}},
       "create1=0 control1=2024\ncreate2=0 control2=2024\n",
       {"ksecurity_openssl.so', error code 'incompatible version 2FF, required 300\n'\n", "L2002:Unable to load resource '"},
       {"initialized"}},
      {"version 300",
       {{"test_security_module_300.so", "ksecurity_openssl.so"}},
       "create1=0 control1=4242\ncreate2=0 control2=4242\n",
       {"L0:Security module initialized, Version: 300.  test module\n", "L77:test module got its log\n"},
       {"L2002"}},
      {"openssl before rsa",
       {{"test_security_module_2FF.so", "ksecurity_rsa.so"}, {"test_security_module_300.so", "ksecurity_openssl.so"}},
       "create1=0 control1=4242\ncreate2=0 control2=4242\n",
       {"ksecurity_openssl.so loaded\n"},
       {"ksecurity_rsa.so loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string out = run_probe(dir, c.modules);
    EXPECT_NE(out.find(c.results), std::string::npos) << out;
    for (const auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    for (const auto& l : c.absent) EXPECT_EQ(out.find(l), std::string::npos) << l << "\n" << out;
    // Looked for once per process, however many engines are made.
    size_t first = out.find("Attempt to load");
    // The second search starts one character past the first hit, so it can only find a repeated
    // attempt.
    EXPECT_EQ(out.find("Attempt to load", first + 1), std::string::npos) << out;
  }
}

TEST(ISChannelLoader, SearchPathIsNeverUsed) {
  TempDir elsewhere, dir;
  // This is the version 300 module that loads when it lies beside the program, so its location is
  // the only reason for it to be passed over here.
  copy_file(binary("test_security_module_300.so"), elsewhere.dir + "/ksecurity_openssl.so");
  std::string out = run_probe(dir, {}, elsewhere.dir);
  EXPECT_NE(out.find("create1=0 control1=2024"), std::string::npos) << out;
  EXPECT_EQ(out.find("loaded"), std::string::npos) << out;
}

TEST(ISChannelLoader, ArgumentsAndNames) {
  // The loader remembers across calls whether an engine has been created, so that state is cleared
  // before the first-creation checks.
  conn_test::ischannel_loader_reset();
  ISChannel* engine = nullptr;
  CONN_SC_CONFIG config = {};
  EXPECT_EQ(ISChannel_Create(nullptr, nullptr, &engine), 2018);
  EXPECT_EQ(ISChannel_Create(nullptr, &config, nullptr), 2018);
  // Calls refused with 2018 do not count as the first creation; the flag changes only after the
  // successful call below.
  EXPECT_TRUE(conn_test::ischannel_first_creation());
  EXPECT_EQ(ISChannel_Create(nullptr, &config, &engine), 0);
  EXPECT_FALSE(conn_test::ischannel_first_creation());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Control(0, nullptr, 0), 2024);
  EXPECT_EQ(engine->Release(), 0);
  EXPECT_EQ(ISChannel_ModuleDescription(), nullptr);
  EXPECT_EQ(ISChannel_Unload(), 0);

  const struct {
    int kind;
    // Kinds 1 to 5 have file names; 0 and 6 lie just outside that range and must answer null.
    const char* name;
  } names[] = {{1, "ksecurity_rsa_fips140.so"}, {2, "ksecurity_rsa.so"}, {3, "ksecurity_openssl_fips140.so"},
               {4, "ksecurity_openssl.so"},     {5, "ksecurity_os.so"},  {0, nullptr},
               {6, nullptr}};
  for (const auto& n : names) {
    const char* got = security_module_file_name(n.kind);
    if (n.name) {
      EXPECT_STREQ(got, n.name);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  conn_set_trace_flags(CONN_TF_ERROR);
  LogCapture log;
  // Kind 9 has no file name, so the call answers 2018, the same code as a null argument to
  // ISChannel_Create, and logs the reason.
  EXPECT_EQ(load_security_module_kind(9), 2018);
  EXPECT_TRUE(log.has("Error unknown security provider requested\n")) << log.text();
  EXPECT_TRUE(log.has("error: ISChannel:")) << log.text();
}

TEST(SchannelLog, InterfaceAndCounting) {
  SchannelLog* sink = new SchannelLog();
  const ksip_uuid_t unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // IUnknown
  void* out = nullptr;
  // 0x80004002 is E_NOINTERFACE. The cast is needed because the literal is unsigned and the method
  // answers a signed 32-bit value. Even the IUnknown id is refused, and out stays null.
  EXPECT_EQ(sink->QueryInterface(unknown, &out), static_cast<int32_t>(0x80004002));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sink->QueryInterface(IID_IKConnLog, &out), 0);
  EXPECT_EQ(out, static_cast<IKConnLog*>(sink));
  EXPECT_EQ(sink->QueryInterface(IID_IKConnLog, nullptr), 0);
  // The answer 3 means two references existed before this call, so three Release calls are needed
  // below to reach 0.
  EXPECT_EQ(sink->AddRef(), 3);
  LogCapture log;
  // Calls go through the interface pointer, as a module would make them. Log passes its level on,
  // here 8102, while Print has none and arrives as level 0.
  IKConnLog* as_log = sink;
  as_log->Log(8102, "value %d\n", 5);
  as_log->Print("printed %s\n", "text");
  EXPECT_EQ(log.text(), "value 5\nprinted text\n");
  EXPECT_EQ(log.levels(), (std::vector<int>{8102, 0}));
  EXPECT_EQ(sink->Release(), 2);
  EXPECT_EQ(sink->Release(), 1);
  EXPECT_EQ(sink->Release(), 0);  // deleted; the sanitizer sees a leak otherwise
}

}  // namespace
