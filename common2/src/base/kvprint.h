// Printing TKVList contents for logs, every value passed through the print filter (see
// TKVListFilterSource.h) so that sensitive values are masked, shortened or left out.
//
// Visitor style: kvprint_walk_list and kvprint_walk_packed drive a KVListProcessor over
// an in-memory list or its packed form; ConnKVListPrinter writes one line per pair
// through a printf-like output function.
// Dump style: kvlist_log_dump writes a list through cmn_fprintf, one line per pair with
// its key, type and value, nested lists indented.
//
// A printer belongs to one thread. The dump depth is per thread; the dump's binary print
// limit is process-wide.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "KVListFilterStorage.h"
#include "kvfilter.h"

struct TKVList;
class TKVListPrintFilter;
typedef struct XKVList XKVList;

// Visitor over the pairs of a list. Every operation answers 0 to go on; any other value
// stops the walk and becomes its result. Keys come as pointer and length (packed keys are
// not terminated).
class KVListProcessor {
 public:
  virtual ~KVListProcessor() {}
  // count: a packed list's announced pair count; an in-memory list -1 with pairs, else 0.
  virtual int BeginList(int count) = 0;
  virtual int OnString(const char* key, int key_length, const char* value, int length) = 0;
  virtual int OnBinary(const char* key, int key_length, const void* bytes, int length) = 0;
  virtual int OnInteger(const char* key, int key_length, const void* stored, int32_t value) = 0;
  // length -1: list is an in-memory TKVList; else list is a packed list of length bytes.
  virtual int OnList(const char* key, int key_length, const void* list, int length) = 0;
  virtual int OnUnicode(const char* key, int key_length, const void* units, int length) = 0;
  virtual int OnOther(const char* key, int key_length, const void* value, int length, int type) = 0;
  virtual int EndList() = 0;
};

// Reads the packed form: u16 total length (ignored), u16 count, then per pair a type byte
// (bit 7: u32 value length, else u16), u16 key length, key, value length, value; all
// big-endian.
class KVPackedReader {
 public:
  KVPackedReader(const void* bytes, int length);
  int Walk(KVListProcessor* processor);

 private:
  int64_t Read16();  // -1 past the end
  int64_t Read32();
  bool Take(int64_t length, const unsigned char** start);

  const unsigned char* position_;
  const unsigned char* end_;
};

// printf-like output of ConnKVListPrinter.
typedef int (*kvprint_output_t)(void* context, const char* format, ...);

// Writes each pair as one call of the output function: two tabs, the indent, the quoted
// key and the value (see kvprint.cpp for the line layout).
class ConnKVListPrinter : public KVListProcessor {
 public:
  // The filter is the one the filter source answers now (may be none).
  ConnKVListPrinter(void* context, kvprint_output_t output);

  int BeginList(int count) override;
  int OnString(const char* key, int key_length, const char* value, int length) override;
  int OnBinary(const char* key, int key_length, const void* bytes, int length) override;
  int OnInteger(const char* key, int key_length, const void* stored, int32_t value) override;
  int OnList(const char* key, int key_length, const void* list, int length) override;
  int OnUnicode(const char* key, int key_length, const void* units, int length) override;
  int OnOther(const char* key, int key_length, const void* value, int length, int type) override;
  int EndList() override;

  int PrintString(const char* key, int key_length, const char* value, int length,
                  const _filterTypeAndParameters& decision);

 private:
  void Decide(const char* key, int key_length, _filterTypeAndParameters* decision) const;
  // The format for the next line: without its leading tabs when the line of a nested
  // list's header continues.
  const char* SkipIndent(const char* format);
  // One output call: the format, the indent's width and text, the key, then values.
  template <class... Values>
  int Line(const char* format, const char* key, int key_length, Values... values);

  void* context_;
  kvprint_output_t output_;
  int indent_ = 0;
  bool started_ = false;
  int depth_ = 0;  // nested lists entered, bounded against hostile packed input
  const TKVListPrintFilter* filter_;
};

// Longest text kvlist_type_text writes, with its terminator.
#define KVLIST_TYPE_TEXT_SIZE 24

extern "C" {

// Walks an in-memory list (moving its cursor): the processor's stop code, 0x80100002 for
// a pair without key or value, or EndList's answer.
int kvprint_walk_list(TKVList* list, KVListProcessor* processor);
// Walks a packed list: 0x80100001 for no bytes or fewer than 4, 0x80100002 for a pair
// running past the end; fewer pairs than announced end the walk normally.
int kvprint_walk_packed(const void* bytes, int length, KVListProcessor* processor);

int kvlist_print_with(void* context, kvprint_output_t output, TKVList* list);
int kvlist_print_packed_with(void* context, kvprint_output_t output, const void* bytes, int length);

// Hands both lists to the filter source: its answer, KVLIST_FILTER_NO_SOURCE without one.
int kvlist_set_print_filter(XKVList* options, XKVList* data);
// The filter's decision type for the key; 0 without a filter.
int kvlist_filter_check(const char* key, int key_length);
// Fills decision (copy without a filter) and answers its type.
int kvlist_filter_apply(const char* key, int key_length, _filterTypeAndParameters* decision);

// Dumps the list to stream (the log sink when null) after the title (none when null or
// empty).
void kvlist_log_dump(FILE* stream, TKVList* list, const char* title);
// "String", "Integer", "Memory", "List", "Unicode" for 0..4, else "[type N]"; written into
// buffer (KVLIST_TYPE_TEXT_SIZE bytes), which is answered.
const char* kvlist_type_text(int type, char* buffer);
// Bytes of a value the dump prints (negative: all); answers the previous limit.
int kvlist_set_binary_limit(int limit);

}  // extern "C"
