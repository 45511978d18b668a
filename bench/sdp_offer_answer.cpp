// One offer/answer exchange of the endpoint's session description (parse of an offer
// with ICE and SDES, the answer, its print) against sofia-sip's parse and print of the
// same body. Reports ns and allocations per exchange.
#include <benchmark/benchmark.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>

#include "alloc_counter.h"
#include "common2/src/base/cmn_log.h"
#include "core/ks_local_address.h"
#include "signalling/SmSDP.h"
#include "signalling/sipconn_glue.h"

namespace {

// Built before main runs, so its allocation falls in no measurement. The offer has opus at payload
// type 96 while the codec list below gives it 111, so the two sides do not share the dynamic
// number.
const std::string kOffer =
    "v=0\r\no=- 3780011500 3780011501 IN IP4 192.0.2.30\r\ns=-\r\nc=IN IP4 192.0.2.30\r\nt=0 0\r\n"
    "a=ice-ufrag:4pfq\r\na=ice-pwd:tq7l2fhpjelttd73nd8hzu\r\n"
    "m=audio 10472 RTP/SAVP 96 0 8 101\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 stereo=1;sprop-stereo=1\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\na=rtcp-mux\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
    "a=candidate:1 1 UDP 2113932031 192.0.2.30 10472 typ host\r\n"
    "a=candidate:2 1 UDP 1677724415 198.51.100.7 10472 typ srflx raddr 192.0.2.30 rport 10472\r\n"
    "a=end-of-candidates\r\na=ptime:20\r\n";

int quiet(void*, int, const char*, va_list) { return 0; }

// Turns the total into a mean per exchange. The division is done in double, so 5 allocations in 2
// exchanges show as 2.5.
void report(benchmark::State& state, long allocations) {
  state.counters["allocs/exchange"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_SmSDP_OfferAnswer(benchmark::State& state) {
  cmn_set_log_callback(nullptr, quiet);
  ks_set_ip_version_preference(46);
  sipconn_local[0].rtp.Resolve(4, "192.0.2.1", false);
  sipconn_local[0].rtp_text = "192.0.2.1";
  // One list serves every round and is freed after the loop.
  XKVList* codecs = xkvlist_new();
  xkvlist_add_int(codecs, "opus", 111);
  xkvlist_add_empty(codecs, "PCMU");
  xkvlist_add_empty(codecs, "PCMA");
  // Read after the setup and again before the list is freed, so that only the loop's allocations
  // are counted.
  long before = g_allocations;
  for (auto _ : state) {
    SmSDP* remote = SmSDP::Parse(kOffer.data(), static_cast<int>(kOffer.size()), 0xE);
    // The parsed description is marked as the offer before AnswerSDP works from it.
    remote->m_is_offer = 1;
    SmSDP* answer = SmSDP::AnswerSDP(remote, nullptr, 0xFFFFFFFFu, 0, codecs, "", 0x80E);
    // The port is put in by hand between the answer and its print, so that it is there when Print
    // makes the text.
    answer->m_codecs[0].port = 7000;
    CKSString text = answer->Print();
    benchmark::DoNotOptimize(text.GetLength());
    // Parse and AnswerSDP hand out heap objects that belong to the caller. Both go inside the
    // round, as does the text at the end of the loop body, so the cost of freeing is timed too.
    delete answer;
    delete remote;
  }
  report(state, g_allocations - before);
  xkvlist_free(codecs);
  cmn_test::log_reset();
}
BENCHMARK(BM_SmSDP_OfferAnswer);

void BM_Sofia_ParsePrint(benchmark::State& state) {
  long before = g_allocations;
  for (auto _ : state) {
    // A new home per round makes the library allocate again each time, as the other benchmark does
    // with its objects.
    su_home_t home[1] = {SU_HOME_INIT(home)};
    sdp_parser_t* parser = sdp_parse(home, kOffer.data(), static_cast<issize_t>(kOffer.size()), 0);
    // With no buffer given, the printer allocates its own. The session still belongs to the
    // parser, so the parser has to live until the print is done.
    sdp_printer_t* printer = sdp_print(home, sdp_session(parser), nullptr, 0, 0);
    benchmark::DoNotOptimize(sdp_message(printer));
    sdp_printer_free(printer);
    sdp_parser_free(parser);
    // Comes last, because printer and parser were both made from this home.
    su_home_deinit(home);
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_Sofia_ParsePrint);

}  // namespace
