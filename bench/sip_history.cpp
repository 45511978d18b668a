// The cost of the SIP history: one INVITE with a 1 KB SDP body recorded into a call's
// history, received (already parsed by the stack) and sent (from its bytes), against
// parsing the same bytes alone. Reports ns per message.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "signalling/SmSIPhistory.h"
#include "signalling/SmSIPmessage.h"
#include "sip/stack/message/CKSIPWMessage.h"

namespace {

std::string sdp_of_1k() {
  std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\ns=-\r\n"
      "c=IN IP4 192.0.2.101\r\nt=0 0\r\nm=audio 49172 RTP/AVP 0 8 9 18 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
  for (int i = 0; sdp.size() < 1024; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 192.0.2.101 " + std::to_string(49172 + i) +
           " typ host\r\n";
  return sdp;
}

std::string invite() {
  const std::string sdp = sdp_of_1k();
  return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n"
         "Max-Forwards: 70\r\n"
         "To: Bob <sip:bob@biloxi.example.com>\r\n"
         "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
         "CSeq: 314159 INVITE\r\nContact: <sip:alice@pc33.atlanta.example.com>\r\n"
         "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY\r\nSupported: replaces, timer\r\n"
         "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// A call's record has no entry limit: it is replaced now and then, outside the timing,
// so that memory stays bounded.
constexpr int kEntriesPerRecord = 2048;

void BM_ParseInvite(benchmark::State& state) {
  std::string text = invite();
  CKSIPWMessage message;
  for (auto _ : state) {
    message.Parse(&text[0], static_cast<int>(text.size()));
    benchmark::DoNotOptimize(message.IsParsed());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseInvite);

// The share of the message wrapper: parse plus the trace list of first line, headers and body.
void BM_TraceListInvite(benchmark::State& state) {
  const std::string text = invite();
  for (auto _ : state) {
    SmSIPmessage wrapped("<<", text.data(), static_cast<int>(text.size()), false);
    benchmark::DoNotOptimize(wrapped.TraceList());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TraceListInvite);

void BM_RecordReceivedInvite(benchmark::State& state) {
  std::string text = invite();
  SmSIPmessage parsed(nullptr, text, true);
  if (!parsed.IsParsed()) state.SkipWithError("INVITE does not parse");
  std::unique_ptr<SmSIPhistory> history(new SmSIPhistory(0, 0));
  int n = 0;
  for (auto _ : state) {
    history->Record("<<", &parsed);
    if (++n == kEntriesPerRecord) {
      state.PauseTiming();
      history.reset(new SmSIPhistory(0, 0));
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RecordReceivedInvite);

void BM_RecordSentInvite(benchmark::State& state) {
  const std::string text = invite();
  std::unique_ptr<SmSIPhistory> history(new SmSIPhistory(0, 0));
  int n = 0;
  for (auto _ : state) {
    history->RecordEvent(">>", 6, text.data(), static_cast<int>(text.size()));
    if (++n == kEntriesPerRecord) {
      state.PauseTiming();
      history.reset(new SmSIPhistory(0, 0));
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RecordSentInvite);

}  // namespace
