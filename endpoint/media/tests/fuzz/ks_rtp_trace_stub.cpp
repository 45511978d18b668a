// The media layer's trace switches for the fuzz build, which leaves the endpoint engine out.
#include <atomic>

std::atomic<int> ks_rtp_trace_interval[3] = {{360}, {5000}, {9999}};
std::atomic<bool> ks_rtp_trace_detail{false};
std::atomic<int> ks_rtp_trace_level{1};
