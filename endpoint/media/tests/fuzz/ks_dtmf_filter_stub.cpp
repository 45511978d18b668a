// The endpoint's DTMF log switch for the fuzz build, which leaves the endpoint engine out.
#include <atomic>

std::atomic<bool> ks_dtmf_log_filter{false};
