// Building speed and heap use: MakeRequest of an INVITE with a 1 KB SDP body into a
// pooled message, and MakeResponse of a 200 to a parsed INVITE, against libosip2's
// osip_message_to_str of an equivalent, pre-built message (rebuilt on every call).
// Reports ns and allocations per message.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <stddef.h>

#include <new>
#include <string>

#include "sip/stack/message/CKSIPBufferManager.h"
#include "sip/stack/message/CKSIPWMessageFactory.h"
#include "sip/stack/message/ksip_header.h"
#include "sip/stack/message/ksip_method.h"
#include "alloc_counter.h"


namespace {

// These texts feed both MakeRequest and invite_text(), so the two libraries write the same header
// values. A change here changes both sides together.
const char kUri[] = "sip:bob@biloxi.example.com";
const char kFrom[] = "Alice <sip:alice@atlanta.example.com>;tag=1928301774";
const char kTo[] = "Bob <sip:bob@biloxi.example.com>";
const char kVia[] = "SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds";
const char kCallId[] = "a84b4c76e66710@pc33.atlanta.example.com";
const char kContact[] = "<sip:alice@pc33.atlanta.example.com>";
const char kAllow[] = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY";

std::string sdp_of_1k() {
  std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\ns=-\r\n"
      "c=IN IP4 192.0.2.101\r\nt=0 0\r\nm=audio 49172 RTP/AVP 0 8 9 18 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
  for (int i = 0; sdp.size() < 1024; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2.101 " + std::to_string(49172 + i) + " typ host\r\n";
  return sdp;
}

// The INVITE that MakeRequest writes, as text (for the peer library and for the response).
std::string invite_text(const std::string& sdp) {
  // Content-Length is taken from the body that is appended after the blank line, so the two agree
  // for any sdp passed in.
  return std::string("INVITE ") + kUri + " SIP/2.0\r\nFrom: " + kFrom + "\r\nTo: " + kTo + "\r\nCall-ID: " + kCallId +
         "\r\nCSeq: 314159 INVITE\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\nContent-Type: application/sdp\r\nVia: " + kVia + "\r\nMax-Forwards: 70\r\nContact: " + kContact +
         "\r\nAllow: " + kAllow + "\r\n\r\n" + sdp;
}

// The counterpart of what BM_MakeResponse_200 builds: same To tag, same Contact and no body.
std::string ok_text() {
  return std::string("SIP/2.0 200 OK\r\nVia: ") + kVia + "\r\nTo: " + kTo + ";tag=as83kd9b\r\nFrom: " + kFrom +
         "\r\nCall-ID: " + kCallId + "\r\nCSeq: 314159 INVITE\r\nContact: <sip:bob@192.0.2.4>\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Keeps a parsed value together with the text it was parsed from. text is declared first, so it
// exists before Parse runs and is destroyed after value, whatever Parse keeps of the buffer.
template <class T>
struct Value {
  explicit Value(const char* t) : text(t) { value.Parse(&text[0], static_cast<int>(text.size())); }
  std::string text;
  T value;
};

// Mean allocations per message over all rounds; 3 allocations in 2 messages show as 1.5.
void report(benchmark::State& state, long allocations) {
  state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_MakeRequest_Invite(benchmark::State& state) {
  std::string sdp = sdp_of_1k();
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  Value<CKSIPWURI> uri(kUri);
  Value<CKSIPWEndPoint> from(kFrom), to(kTo);
  Value<CKSIPWVia> via(kVia);
  // The extra headers are prepared once and passed to every MakeRequest, so adding them is not
  // part of the measured cost.
  CKHdrSet headers(&manager);
  headers.AddHeader(KSIP_HDR_MAX_FORWARDS, "70", true);
  headers.AddHeader(KSIP_HDR_CONTACT, kContact, true);
  headers.AddHeader(KSIP_HDR_ALLOW, kAllow, true);
  // The snapshot follows the parsing of the addresses and the header set, which leaves only the
  // work of the loop in the count.
  long before = g_allocations;
  for (auto _ : state) {
    // Declared inside the loop so that the message is released at the end of each round, before
    // NewMessage is called again.
    CKXPtrCOM<CKSIPWMessage> m;
    factory.NewMessage(m);
    int n = factory.MakeRequest(m.Get(), KSIP_METHOD_INVITE, &uri.value, kCallId, 314159, &from.value, &to.value,
                                &via.value, "application/sdp", sdp.data(), static_cast<int>(sdp.size()), &headers,
                                nullptr);
    // A result of zero or less is taken as failure; without this check a build that fails early
    // would pass for a fast one.
    if (n <= 0) state.SkipWithError("not built");
    benchmark::DoNotOptimize(n);
  }
  report(state, g_allocations - before);
}

void BM_MakeResponse_200(benchmark::State& state) {
  // Not const, because Parse takes a writable pointer. It is declared before request and so
  // outlives it.
  std::string text = invite_text(sdp_of_1k());
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory(&manager);
  CKSIPWMessage request;
  // The request is parsed once, ahead of the loop, so the figures are for building the response
  // alone.
  if (request.Parse(&text[0], static_cast<int>(text.size())) != 1) state.SkipWithError("request not parsed");
  CKHdrSet headers(&manager);
  headers.AddHeader(KSIP_HDR_CONTACT, "<sip:bob@192.0.2.4>", true);
  long before = g_allocations;
  for (auto _ : state) {
    // A new holder per round, so each response buffer is released before the next one is built.
    CKXPtr<char> out;
    int n = factory.MakeResponse(out, &request, 200, nullptr, 0, nullptr, &headers, "as83kd9b", 0);
    if (n <= 0) state.SkipWithError("not built");
    benchmark::DoNotOptimize(n);
  }
  report(state, g_allocations - before);
}

// Shared body of the two libosip2 benchmarks: parses the text once, then times only the writing of
// it.
void osip_to_str(benchmark::State& state, const std::string& text) {
  // The comma expression runs parser_init() on the first call and stores true. As a static it is
  // not run again, though both benchmarks and their repeated calls come through here.
  static bool ready = (parser_init(), true);
  benchmark::DoNotOptimize(ready);
  osip_message_t* sip = nullptr;
  osip_message_init(&sip);
  if (osip_message_parse(sip, text.data(), text.size()) != 0) state.SkipWithError("not parsed");
  long before = g_allocations;
  for (auto _ : state) {
    osip_message_force_update(sip);  // a full rebuild, not the cached text
    char* out = nullptr;
    size_t length = 0;
    if (osip_message_to_str(sip, &out, &length) != 0) state.SkipWithError("not written");
    benchmark::DoNotOptimize(length);
    // osip_message_to_str allocates the text and leaves it to the caller, so it is freed in every
    // round and counted in every round.
    osip_free(out);
  }
  report(state, g_allocations - before);
  osip_message_free(sip);
}

void BM_Osip_Invite(benchmark::State& state) { osip_to_str(state, invite_text(sdp_of_1k())); }
void BM_Osip_200(benchmark::State& state) { osip_to_str(state, ok_text()); }

}  // namespace

// Benchmarks run in the order of registration, which puts each libosip2 result right below the one
// it is compared with.
BENCHMARK(BM_MakeRequest_Invite);
BENCHMARK(BM_Osip_Invite);
BENCHMARK(BM_MakeResponse_200);
BENCHMARK(BM_Osip_200);
