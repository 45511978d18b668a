// Parsing speed and heap use: a REGISTER, an INVITE with a 1 KB SDP body and a 200 OK,
// parsed by the stack's parser into a recycled pooled message, by libosip2 and by
// sofia-sip, on the same bytes. Reports ns and allocations per message.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su.h>
#include <stddef.h>

#include <new>
#include <string>

#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "alloc_counter.h"


namespace {

// Three parsers run over the same fixed SIP texts, each in its own benchmark loop. The range
// argument 0, 1 or 2 picks the text in message() and the label in kNames, so the two must stay in
// step. Each pass obtains a message object, parses into it and lets it go inside the timed body,
// so setup and teardown count as well as parsing. Heap use is the change in g_allocations across
// the loop, which report() turns into a figure per message.
std::string sdp_of_1k() {
  std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\ns=-\r\n"
      "c=IN IP4 192.0.2.101\r\nt=0 0\r\nm=audio 49172 RTP/AVP 0 8 9 18 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
  // The size is tested before each append, so the body ends on a whole line at or slightly above
  // 1024 bytes.
  for (int i = 0; sdp.size() < 1024; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2.101 " + std::to_string(49172 + i) + " typ host\r\n";
  return sdp;
}

std::string message(int which) {
  std::string dialog =
      "Max-Forwards: 70\r\n"
      "To: Bob <sip:bob@biloxi.example.com>\r\n"
      "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n";
  if (which == 0)
    return "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7\r\n" + dialog +
           "CSeq: 1826 REGISTER\r\nContact: <sip:bob@192.0.2.4>\r\nExpires: 7200\r\n"
           "User-Agent: bench\r\nContent-Length: 0\r\n\r\n";
  if (which == 1) {
    // The body comes first because Content-Length must state its exact size in bytes.
    std::string sdp = sdp_of_1k();
    return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n" + dialog +
           "CSeq: 314159 INVITE\r\nContact: <sip:alice@pc33.atlanta.example.com>\r\n"
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nSupported: replaces, timer\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }
  // Reached for any value other than 0 and 1.
  return "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP server10.biloxi.example.com;branch=z9hG4bKnashds8;received=192.0.2.3\r\n"
         "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds;received=192.0.2.1\r\n" + dialog +
         "CSeq: 314159 INVITE\r\nContact: <sip:bob@192.0.2.4>\r\nContent-Length: 0\r\n\r\n";
}

const char* kNames[] = {"REGISTER", "INVITE+SDP", "200 OK"};

// Call it after the loop, when iterations() holds the passes done: 500 allocations over 100 passes
// report as 5.
void report(benchmark::State& state, long allocations) {
  state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Ours(benchmark::State& state) {
  std::string text = message(static_cast<int>(state.range(0)));
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  // Taken after the text, manager and factory exist, so building them is not counted.
  long before = g_allocations;
  for (auto _ : state) {
    CKXPtrCOM<CKSIPWMessage> m;
    factory.NewMessage(m);
    // Parse takes a writable pointer and gets the same buffer on each pass. Success is 1 here, but
    // 0 for osip_message_parse.
    int parsed = m->Parse(&text[0], static_cast<int>(text.size()));
    if (parsed != 1) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(parsed);
  }
  report(state, g_allocations - before);
}

void BM_Osip(benchmark::State& state) {
  // The static runs parser_init() once per process, however often the benchmark function is
  // entered, and before the allocation baseline is read.
  static bool ready = (parser_init(), true);
  benchmark::DoNotOptimize(ready);
  std::string text = message(static_cast<int>(state.range(0)));
  long before = g_allocations;
  for (auto _ : state) {
    osip_message_t* sip = nullptr;
    osip_message_init(&sip);
    int parsed = osip_message_parse(sip, text.data(), text.size());
    if (parsed != 0) state.SkipWithError("not parsed");
    osip_message_free(sip);
  }
  report(state, g_allocations - before);
}

void BM_Sofia(benchmark::State& state) {
  static bool ready = (su_init(), true);
  benchmark::DoNotOptimize(ready);
  std::string text = message(static_cast<int>(state.range(0)));
  long before = g_allocations;
  for (auto _ : state) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<isize_t>(text.size()));
    // There is no status code to test, so success means a message with a SIP structure attached.
    if (!msg || !sip_object(msg)) state.SkipWithError("not parsed");
    msg_destroy(msg);
  }
  report(state, g_allocations - before);
}

}  // namespace

// Both ends are included, giving one run per text.
BENCHMARK(BM_Ours)->DenseRange(0, 2);
BENCHMARK(BM_Osip)->DenseRange(0, 2);
BENCHMARK(BM_Sofia)->DenseRange(0, 2);
