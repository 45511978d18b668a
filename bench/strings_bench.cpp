// Shared string and printf engine against the standard library: copy, append and
// format of a SIP-like header line, and a log line formatted into a stack buffer.
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "CKSString.h"
#include "tbuf.h"

namespace {

const char kHeader[] =
    "Via: SIP/2.0/UDP 192.168.10.21:5060;branch=z9hG4bK-524287-1---a4f1c2d3e4f5a6b7;rport;"
    "received=203.0.113.77;alias;x-session-token=0123456789abcdef0123456789abcdef;"
    "x-route-set=proxy-east-1.example.net";
static_assert(sizeof(kHeader) - 1 >= 190 && sizeof(kHeader) - 1 <= 210, "about 200 bytes");

const char* const kPieces[] = {
    "Via: SIP/2.0/UDP ", "192.168.10.21:5060", ";branch=", "z9hG4bK-524287-1---a4f1c2d3e4f5a6b7",
    ";rport", ";received=", "203.0.113.77", ";alias", ";x-session-token=",
    "0123456789abcdef0123456789abcdef", ";x-route-set=", "proxy-east-1.example.net",
};

const char kHeaderFormat[] = "Via: SIP/2.0/%s %s:%d;branch=%s;rport;received=%s;alias;x-session-token=%s;x-route-set=%s";
#define HEADER_ARGS "UDP", "192.168.10.21", 5060, "z9hG4bK-524287-1---a4f1c2d3e4f5a6b7", "203.0.113.77", \
                    "0123456789abcdef0123456789abcdef", "proxy-east-1.example.net"

void BM_Copy_CKSString(benchmark::State& state) {
  CKSString line(kHeader);
  for (auto _ : state) {
    CKSString copy(line);
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_Copy_CKSString);

void BM_Copy_StdString(benchmark::State& state) {
  std::string line(kHeader);
  for (auto _ : state) {
    std::string copy(line);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy_StdString);

void BM_Append_CKSString(benchmark::State& state) {
  for (auto _ : state) {
    CKSString line;
    for (const char* piece : kPieces) line += piece;
    benchmark::DoNotOptimize(line.GetString());
  }
}
BENCHMARK(BM_Append_CKSString);

void BM_Append_StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string line;
    for (const char* piece : kPieces) line += piece;
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Append_StdString);

void BM_Format_CKSString(benchmark::State& state) {
  CKSString line;
  for (auto _ : state) {
    line.Format(kHeaderFormat, HEADER_ARGS);
    benchmark::DoNotOptimize(line.GetString());
  }
}
BENCHMARK(BM_Format_CKSString);

void BM_Format_StdStringSnprintf(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    char buffer[512];
    int n = snprintf(buffer, sizeof buffer, kHeaderFormat, HEADER_ARGS);
    line.assign(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_Format_StdStringSnprintf);

const char kLogFormat[] = "%s|%5u|%s %d %x %.3f";

int engine_line(char* memory, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tbuf_t b;
  tbuf_init(&b, memory, size, 1);
  int n = tbuf_vformat(format, args, &b);
  tbuf_free(&b);
  va_end(args);
  return n;
}

int libc_line(char* memory, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(memory, static_cast<size_t>(size), format, args);
  va_end(args);
  return n;
}

void BM_LogLine_TbufVformat(benchmark::State& state) {
  for (auto _ : state) {
    char stack[1024];
    int n = engine_line(stack, sizeof stack, kLogFormat, "12:00:01.250", 4711u, "sip-stack", -42, 0xbeefu, 3.14159);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(stack);
  }
}
BENCHMARK(BM_LogLine_TbufVformat);

void BM_LogLine_Vsnprintf(benchmark::State& state) {
  for (auto _ : state) {
    char stack[1024];
    int n = libc_line(stack, sizeof stack, kLogFormat, "12:00:01.250", 4711u, "sip-stack", -42, 0xbeefu, 3.14159);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(stack);
  }
}
BENCHMARK(BM_LogLine_Vsnprintf);

}  // namespace
