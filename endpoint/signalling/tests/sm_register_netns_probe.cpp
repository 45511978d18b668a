// Run by the registration's namespace test inside a network namespace of its own, where
// 10.99.0.1 is one more local address: the account registers with a registrar of this
// program (a UDP socket on the chosen local address) whose 200 says the REGISTER came
// from 10.99.0.1. Prints "key=value" lines and the log lines ("log:").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "TestAccount.h"
#include "common2/src/base/cmn_log.h"
#include "common2/src/conn/api/ConnLibEntry.h"
#include "common2/src/conn/api/conn_connection.h"
#include "signalling/SIPstackSM.h"
#include "signalling/SM_DialogREGISTER.h"
#include "signalling/sipconn_glue.h"

namespace {

int print_log(void*, int, const char* format, va_list args) {
  printf("log:");
  vprintf(format, args);
  return 0;
}

// Returns the first matching line with its name but without line ends, ready to be copied into a
// response. Searching from the preceding CRLF keeps the name from matching inside another header;
// the match is case-sensitive.
std::string header_line(const std::string& text, const std::string& name) {
  size_t at = text.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += 2;
  return text.substr(at, text.find("\r\n", at) - at);
}

// Gives the library its polling on this thread; main calls it between its own socket checks.
void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    int count = 0;
    ConnPollQueue(0, 0, &count);
    conn_wait(nullptr, 10, CONN_MAIN_LOOP_FLAGS);
  }
}

}  // namespace

int main() {
  cmn_set_log_callback(nullptr, &print_log);
  const int family = sipconn_select_ip_family("$auto", "$auto", 4);
  // A copy, because the registration may change sip_text: the registrar and server address must
  // stay on the first choice, and sip_after prints the later value.
  const std::string local = sipconn_local[0].sip_text.GetString();
  printf("family=%d\nlocal=%s\n", family, local.c_str());
  CONN_STARTUP_INFO info = {};
  info.provider = CONN_PROVIDER_SELECT;
  ConnLib* lib = nullptr;
  if (ConnStartup(&info, nullptr, &lib) != 0) return 2;
  // Declared outside the block because the exit status needs it after the account is gone.
  int result_count = 0;
  {
    int registrar = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5090);
    inet_pton(AF_INET, local.c_str(), &a.sin_addr);
    if (registrar < 0 || bind(registrar, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    // The stack and account live in this block so that they are destroyed before ConnShutDown, the
    // account first because it points to the stack.
    SIPstackSM stack(5070, 0, 0, 4);
    printf("started=%d\n", stack.Start());
    sm_test::DialogAccount account;
    account.stack = &stack;
    account.server = local + ":5090";
    new SM_DialogREGISTER(&account, "1001");
    // The registrar: one REGISTER, one 200 saying it came from 10.99.0.1.
    for (int i = 0; i < 300; ++i) {
      pump(10);
      pollfd p = {registrar, POLLIN, 0};
      // The poll must not wait: the REGISTER is sent by the library, which runs in pump on this
      // same thread.
      if (poll(&p, 1, 0) <= 0) continue;
      char buffer[65536];
      sockaddr_in from = {};
      socklen_t n = sizeof from;
      ssize_t r = recvfrom(registrar, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (r <= 0) continue;
      const std::string request(buffer, static_cast<size_t>(r));
      // Via, From, To, Call-ID and CSeq are echoed so that the response matches its request. The
      // rport equals the stack's own port 5070, so only the address in received can differ from
      // what the stack chose.
      const std::string ok = "SIP/2.0 200 OK\r\n" + header_line(request, "Via") + ";received=10.99.0.1;rport=5070\r\n" +
                             header_line(request, "From") + "\r\n" + header_line(request, "To") + ";tag=ns\r\n" +
                             header_line(request, "Call-ID") + "\r\n" + header_line(request, "CSeq") +
                             "\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
      sendto(registrar, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
      break;
    }
    // Ends as soon as a deletion is recorded, or after 200 rounds of 10 ms, about two seconds.
    for (int i = 0; i < 200 && account.deleted.empty(); ++i) pump(10);
    for (int r : account.reg_results) printf("result=%d\n", r);
    result_count = static_cast<int>(account.reg_results.size());
    printf("deleted=%d\nsip_after=%s\n", static_cast<int>(account.deleted.size()),
           sipconn_local[0].sip_text.GetString());
    close(registrar);
  }
  cmn_set_log_callback(nullptr, nullptr);
  ConnShutDown();
  ConnCleanup();
  // Exit status: 0 with at least one registration result, whatever its value, 4 with none, 2 when
  // the library did not start, 3 when the registrar socket could not be bound.
  return result_count > 0 ? 0 : 4;
}
