// A real browser against the listener: a page of one origin fetches the API with
// credentials, through a preflight where its headers ask for one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common2/src/conn/tests/fd_test_support.h"
#include "httpapi_test_support.h"

namespace {

using http_test::ConnectorConfig;
using http_test::FakeServices;
using http_test::LogCapture;
using http_test::Net;

// What encodeURIComponent makes of a UTF-8 text.
std::string uri_component(const std::string& s) {
  // Upper-case digits, since encodeURIComponent writes them so and the test compares the two texts
  // byte for byte.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a UTF-8 byte above 127 shifts to an index from 8 to 15 and not to a negative
  // one: 0xC3 gives 12 and 3, which come out as %C3.
  for (unsigned char c : s) {
    if (isalnum(c) || strchr("-_.!~*'()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Serves a page from a python web server on one port and runs the API on another. The port is part
// of an origin, so the page's fetches are cross-origin although both sides are on 127.0.0.1.
class CorsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the folder is named and the server started; TearDown still
    // runs, so it has to cope with both.
    if (system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    folder = http_test::scratch("page");
    ASSERT_EQ(0, system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "/profile'").c_str()));
    // Chosen before the server starts because the tests also need the number, to build the origin
    // that the API is to allow.
    page_port = fd_test::free_port();
    sp_test::PeerOptions o;
    o.folder = folder;
    o.limit = 60;
    o.nullInput = true;
    o.output = folder + "/server.log";
    server.Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(page_port)}, o);
    // Ready when it answers.
    for (int i = 0; i < 100; ++i) {
      if (system(("curl -s -o /dev/null --max-time 1 http://127.0.0.1:" + std::to_string(page_port) + "/").c_str()) ==
          0)
        break;
      usleep(50000);
    }
  }
  void TearDown() override {
    if (channel) channel->Stop();
    delete channel;
    server.Stop();
    // An empty name means SetUp was left early and there is no folder to remove.
    if (!folder.empty()) system(("rm -rf '" + folder + "'").c_str());
  }
  void StartApi(const std::string& origins) {
    // Port 0 lets the system choose; the real number is read back below, once the channel has
    // started.
    ConnectorConfig c(std::map<std::string, std::string>{{"port", "0"}, {"ip_versions", "4"}, {"allowed_origins", origins}});
    channel = new KsHTTPChannel(&c.config);
    ASSERT_EQ(0, channel->Start(&services, &services));
    api_port = channel->GetListener()->GetPort();
  }
  // The page's text after the browser ran it.
  std::string Browse() {
    const std::string api = "http://127.0.0.1:" + std::to_string(api_port);
    // The first fetch needs no preflight; the second does, because of its Authorization header.
    // Each step adds a marker to the text, and a failure in any step ends at FAILED. The name is
    // shown percent-encoded as well, so that quotes, tabs and accents survive the dump of the page
    // as plain ASCII.
    const std::string html =
        "<html><body><pre id=\"out\">pending</pre><script>\n"
        "const out = document.getElementById('out');\n"
        "fetch('" + api + "/GetSpeakerName', {credentials: 'include'})\n"
        " .then(r => r.text())\n"
        " .then(t => { out.textContent = 'JSON:' + t + ' NAME:' +\n"
        "   encodeURIComponent(JSON.parse(t).get_SpeakerNameResult);\n"
        "   return fetch('" + api + "/Login', {credentials: 'include', headers: {'Authorization': 'Bearer tok'}}); })\n"
        " .then(r => r.text()).then(t => { out.textContent += ' LOGIN:' + t; })\n"
        " .catch(e => { out.textContent += ' FAILED:' + e; });\n"
        "</script></body></html>\n";
    FILE* f = fopen((folder + "/page.html").c_str(), "w");
    fputs(html.c_str(), f);
    fclose(f);
    // The API lives in this process, so the loop has to be pumped while the browser runs; a plain
    // system() call would leave its requests unanswered.
    const std::string dom = http_test::run_pumped(
        net,
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
        "--disable-component-update --disable-sync --no-first-run --user-data-dir='" + folder +
            "/profile' --virtual-time-budget=5000 --dump-dom http://127.0.0.1:" + std::to_string(page_port) +
            "/page.html 2>/dev/null",
        65);
    // The page's output only, not its script.
    const size_t b = dom.find("<pre id=\"out\">");
    const size_t e = dom.find("</pre>");
    // The opening tag is 14 characters long. The script's own source holds the words JSON:, LOGIN:
    // and FAILED:, so a search of the whole dump would find them in every run. Without the tags
    // the whole dump is returned, for the failure message.
    return b == std::string::npos || e == std::string::npos ? dom : dom.substr(b + 14, e - b - 14);
  }
  LogCapture log;
  Net net;
  FakeServices services;
  KsHTTPChannel* channel = nullptr;
  sp_test::PeerProcess server;
  std::string folder;
  int page_port = 0;
  int api_port = 0;
};

TEST_F(CorsBrowserTest, AnAllowedOriginReadsTheReplies) {
  // Characters that JSON must escape, then two- and three-byte UTF-8: the euro sign has to come
  // back as %E2%82%AC.
  const std::string name = "Speaker \"A\" \\ \t \xc3\xa9t\xc3\xa9 \xe2\x82\xac";
  services.speaker = name.c_str();
  StartApi("http://127.0.0.1:" + std::to_string(page_port));
  const std::string dom = Browse();
  EXPECT_NE(std::string::npos, dom.find("JSON:{\"get_SpeakerNameResult\":")) << dom;
  EXPECT_NE(std::string::npos, dom.find("NAME:" + uri_component(name))) << dom;
  // Seen only if the preflight passed and the page could read the second reply.
  EXPECT_NE(std::string::npos, dom.find("LOGIN:{}")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("FAILED")) << dom;
  // The leading space is the one after the header's colon; the value reaches the service
  // untrimmed.
  EXPECT_EQ(" Bearer tok", services.auth) << "the value as it came";
}

TEST_F(CorsBrowserTest, AnotherOriginIsRefused) {
  // The only origin allowed is one the page does not have.
  StartApi("http://127.0.0.1:1");
  const std::string dom = Browse();
  // fetch rejects with a TypeError when the browser withholds a reply, so the page ends as
  // "pending FAILED:TypeError...".
  EXPECT_NE(std::string::npos, dom.find("FAILED:TypeError")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("JSON:")) << dom;
  EXPECT_TRUE(log.Has("is not allowed", KS_LOG_WARN));
  // Without an Origin the API answers as usual.
  const std::string plain = http_test::run_pumped(
      net, "curl -s -i --max-time 10 http://127.0.0.1:" + std::to_string(api_port) + "/GetSpeakerName", 15);
  EXPECT_EQ(0u, plain.find("HTTP/1.1 200 OK")) << plain;
}

}  // namespace
