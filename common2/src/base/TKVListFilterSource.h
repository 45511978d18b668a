// Where the key-value printers find the print filter. commonlib links nothing above
// it, so the connection library (which keeps one filter per instance) installs a source
// at start-up. Until one is installed there is no filter: every decision is copy and
// setting one answers KVLIST_FILTER_NO_SOURCE.
#pragma once

class TKVListPrintFilter;
typedef struct XKVList XKVList;

// Answer of kvlist_set_print_filter without a source (the connection library's
// "not initialised" status).
#define KVLIST_FILTER_NO_SOURCE 1000

class TKVListFilterSource {
 public:
  virtual ~TKVListFilterSource() {}
  // The current filter; null when none is configured.
  virtual const TKVListPrintFilter* Filter() = 0;
  // Replaces the filter from the general options and the filter data; 0 or a status.
  virtual int SetFilter(XKVList* options, XKVList* data) = 0;
};

extern "C" {

// Installs the source (null: none); not owned.
void kvlist_set_filter_source(TKVListFilterSource* source);
TKVListFilterSource* kvlist_filter_source(void);

}  // extern "C"
