/*
 * Holds one process-wide source pointer in an atomic, so installing and reading it need no lock.
 */
#include "TKVListFilterSource.h"

#include <atomic>

namespace {
std::atomic<TKVListFilterSource*> g_source{nullptr};
}  // namespace

extern "C" {

void kvlist_set_filter_source(TKVListFilterSource* source) { g_source = source; }

TKVListFilterSource* kvlist_filter_source(void) { return g_source.load(); }

}  // extern "C"
