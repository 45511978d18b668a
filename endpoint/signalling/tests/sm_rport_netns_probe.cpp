// Run by the rport namespace test inside a network namespace of its own (two IPv4
// addresses on a veth pair): the SIP and RTP addresses chosen automatically, then a
// REGISTER response whose Via says the server saw the other address. Prints
// "key=value" lines and the stack's log lines.
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "signalling/SIPstackSM.h"
#include "signalling/sipconn_glue.h"

namespace {

int print_log(void*, int, const char* format, va_list args) {
  printf("log:");
  vprintf(format, args);
  return 0;
}

}  // namespace

int main() {
  cmn_set_log_callback(nullptr, &print_log);
  const int family = sipconn_select_ip_family("$auto", "$auto", 4);
  const std::string before = sipconn_local[0].sip_text.GetString();
  const std::string other = before == "10.77.0.5" ? "192.0.2.9" : "10.77.0.5";
  printf("family=%d\nbefore=%s\nsip_mode=%d\nrtp_mode=%d\n", family, before.c_str(), sipconn_sip_address_mode,
         sipconn_rtp_address_mode);
  CONN_STARTUP_INFO info = {};
  info.provider = CONN_PROVIDER_SELECT;
  ConnLib* lib = nullptr;
  const int library = ConnStartup(&info, nullptr, &lib);
  {
  SIPstackSM stack(5070, 0, 0, 4);
  const int started = library == 0 ? stack.Start() : -1;
  printf("started=%d\n", started);
  std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + before + ":5070;branch=z9hG4bKns1;received=" + other +
                     ";rport=5071\r\nFrom: <sip:1001@example.com>;tag=a\r\nTo: <sip:1001@example.com>;tag=b\r\n"
                     "Call-ID: ns1@" + before + "\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  CKSIPWMessage response;
  response.Parse(buffer.data(), static_cast<int>(text.size()));
  const int result = stack.CheckReceivedRport(&response, true, 1);
  printf("result=%d\nother=%s\nsip_after=%s\nrtp_after=%s\nsent_by=%s\n", result, other.c_str(),
         sipconn_local[0].sip_text.GetString(), sipconn_local[0].rtp_text.GetString(),
         stack.GetUDPListener()->GetIPv4SentBy());
  }
  cmn_set_log_callback(nullptr, nullptr);
  if (library == 0) {
    ConnShutDown();
    ConnCleanup();
  }
  return 0;
}
