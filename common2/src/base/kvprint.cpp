/*
 * Prints key-value lists as text in two styles, with a filter deciding by key how values may
 * appear. In the first style kvprint_walk_list follows a live list and KVPackedReader decodes a
 * packed one; both hand the pairs to a KVListProcessor, here ConnKVListPrinter, which formats
 * lines for an output callback. Its OnList starts a walker again with the same printer, so
 * indent_, started_ and depth_ carry the layout across levels. The dump style bypasses the
 * walkers: dump_list recurses over the pairs and writes to a FILE stream.
 */
#include "kvprint.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "TKVListFilterSource.h"
#include "TKVListPrintFilter.h"
#include "cmn_log.h"
#include "kvlist.h"
#include "tmalloc.h"

namespace {

// Nested lists deeper than this are not entered: a crafted packed list could otherwise
// nest until the stack runs out.
const int kMaxDepth = 64;

// The dump's state. The depth is per thread so that dumps on two threads keep their own
// indentation; the limit is a process-wide setting.
thread_local int t_dump_depth = 0;
// A negative limit means that dumps print all bytes of a binary value.
std::atomic<int> g_binary_limit{-1};

_filterTypeAndParameters copy_decision() {
  _filterTypeAndParameters d;
  memset(&d, 0, sizeof d);
  return d;
}

// Null when there is no filter source. A ConnKVListPrinter asks once, at construction, while
// dump_list asks again for each nested list.
const TKVListPrintFilter* current_filter() {
  TKVListFilterSource* source = kvlist_filter_source();
  return source ? source->Filter() : nullptr;
}

// The range test relies on the masking kinds being numbered without a gap from KVFILTER_HIDE_FIRST
// to KVFILTER_UNHIDE_LAST.
bool is_mask(int type) { return type >= KVFILTER_HIDE_FIRST && type <= KVFILTER_UNHIDE_LAST; }

// Whether character i of length characters is masked by a masking decision.
bool masked_at(int64_t i, int64_t length, const _filterTypeAndParameters& d) {
  // For "abcdef" and a count of 2, hide-first gives "**cdef", hide-last "abcd**", unhide-first
  // "ab****" and unhide-last "****ef". A count above the length makes the hide kinds mask
  // everything and the unhide kinds nothing. The 64-bit operands keep length - n from overflowing.
  int64_t n = d.count;
  switch (d.type) {
    case KVFILTER_HIDE_FIRST:
      return i < n;
    case KVFILTER_HIDE_LAST:
      return i >= length - n;
    case KVFILTER_UNHIDE_FIRST:
      return i >= n;
    case KVFILTER_UNHIDE_LAST:
      return i < length - n;
    default:
      return false;
  }
}

// Overwrites bytes in place, one star per byte, so the length and any terminator stay as they
// were.
void mask_text(char* text, int length, const _filterTypeAndParameters& d) {
  for (int i = 0; i < length; ++i)
    if (masked_at(i, length, d)) text[i] = '*';
}

}  // namespace

// ---- walkers ----

KVPackedReader::KVPackedReader(const void* bytes, int length)
    : position_(static_cast<const unsigned char*>(bytes)),
      end_(bytes && length > 0 ? position_ + length : position_) {}

// Answers -1 without moving when fewer than two bytes are left. Take refuses a negative length, so
// Walk can pass the result straight on.
int64_t KVPackedReader::Read16() {
  if (end_ - position_ < 2) return -1;
  int64_t v = (int64_t(position_[0]) << 8) | position_[1];
  position_ += 2;
  return v;
}

// The 64-bit result keeps lengths of 0x80000000 and above positive, and so distinct from the -1
// for too few bytes.
int64_t KVPackedReader::Read32() {
  if (end_ - position_ < 4) return -1;
  int64_t v = (int64_t(position_[0]) << 24) | (int64_t(position_[1]) << 16) | (int64_t(position_[2]) << 8) |
              position_[3];
  position_ += 4;
  return v;
}

bool KVPackedReader::Take(int64_t length, const unsigned char** start) {
  // Comparing with the bytes left, rather than adding to position_ first, keeps an oversized
  // length from forming a pointer past the end. A zero length succeeds even at the end.
  if (length < 0 || length > end_ - position_) return false;
  *start = position_;
  position_ += length;
  return true;
}

// After two 16-bit header words, each pair is a type byte, a key length, the key, a value length
// and the value, all big-endian. The bytes 01 00 01 6E 00 04 00 00 00 05 reach OnInteger as key
// "n" and value 5.
int KVPackedReader::Walk(KVListProcessor* processor) {
  if (!position_ || end_ - position_ < 4 || !processor) return KVFILTER_E_ARGUMENT;
  Read16();  // the total length says nothing the byte count does not
  int64_t count = Read16();
  if (count < 0) return KVFILTER_E_CORRUPTED;
  int r = processor->BeginList(static_cast<int>(count));
  if (r) return r;
  // The count and the bytes both bound the loop: a form that ends cleanly after fewer pairs than
  // announced is accepted, and bytes after the last counted pair are ignored.
  for (int64_t i = 0; i < count && position_ < end_; ++i) {
    int type = *position_++;
    const unsigned char* key = nullptr;
    const unsigned char* value = nullptr;
    int64_t key_length = Read16();
    if (!Take(key_length, &key)) return KVFILTER_E_CORRUPTED;
    // The type byte's high bit selects a four-byte value length; the low seven bits hold the type
    // itself.
    int64_t length = (type & 0x80) ? Read32() : Read16();
    if (!Take(length, &value)) return KVFILTER_E_CORRUPTED;
    // Key and value point into the caller's buffer and carry no terminating NUL, so a processor
    // must go by the lengths. The casts to int lose nothing, since Take has bounded both lengths
    // by a buffer whose size was an int.
    const char* k = reinterpret_cast<const char*>(key);
    int kl = static_cast<int>(key_length);
    int vl = static_cast<int>(length);
    switch (type & 0x7F) {
      case KVLIST_TEXT:
        r = processor->OnString(k, kl, reinterpret_cast<const char*>(value), vl);
        break;
      case KVLIST_INT: {
        // Four bytes are read below, so any other length must be refused first. FF FF FF FE
        // becomes -2.
        if (vl != 4) return KVFILTER_E_CORRUPTED;
        uint32_t u = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | value[3];
        r = processor->OnInteger(k, kl, value, static_cast<int32_t>(u));
        break;
      }
      case KVLIST_BINARY:
        r = processor->OnBinary(k, kl, value, vl);
        break;
      case KVLIST_LIST:
        r = processor->OnList(k, kl, value, vl);
        break;
      case KVLIST_UNICODE:
        r = processor->OnUnicode(k, kl, value, vl);
        break;
      default:
        r = processor->OnOther(k, kl, value, vl, type & 0x7F);
        break;
    }
    // A nonzero answer from the processor ends the walk at once and goes to the caller; EndList is
    // then not called.
    if (r) return r;
  }
  return processor->EndList();
}

extern "C" {

// Moves the list's own cursor, so an iteration the caller has under way on the same list loses its
// place, and a processor must not rewind or advance that list from a callback.
int kvprint_walk_list(TKVList* list, KVListProcessor* processor) {
  if (!list || !processor) return KVFILTER_E_ARGUMENT;
  // The number of pairs is not known without a walk, so -1 stands for "some" and 0 for an empty
  // list.
  int r = processor->BeginList(list->first ? -1 : 0);
  if (r) return r;
  kvlist_rewind(list);
  for (TKVPair* p = kvlist_next(list); p; p = kvlist_next(list)) {
    if (!p->key) return KVFILTER_E_CORRUPTED;
    int kl = static_cast<int>(strlen(p->key));
    switch (p->type) {
      case KVLIST_TEXT:
        if (!p->value) return KVFILTER_E_CORRUPTED;
        // The length comes from strlen, not from the pair, so text stops at its first NUL.
        r = processor->OnString(p->key, kl, static_cast<const char*>(p->value),
                                static_cast<int>(strlen(static_cast<const char*>(p->value))));
        break;
      case KVLIST_INT:
        // The raw pointer here is the address of the value word in host form, whereas the packed
        // walk passes four big-endian bytes. Only the last argument means the same in both.
        r = processor->OnInteger(p->key, kl, &p->value, kvpair_int_value(p));
        break;
      case KVLIST_BINARY:
        r = processor->OnBinary(p->key, kl, p->value, p->length);
        break;
      case KVLIST_LIST:
        if (!p->value) return KVFILTER_E_CORRUPTED;
        // A length of -1 tells the processor that the value is a live TKVList; packed bytes come
        // with a length of 0 or more.
        r = processor->OnList(p->key, kl, p->value, -1);
        break;
      case KVLIST_UNICODE:
        r = processor->OnUnicode(p->key, kl, p->value, p->length);
        break;
      default:
        r = processor->OnOther(p->key, kl, p->value, p->length, p->type);
        break;
    }
    if (r) return r;
  }
  return processor->EndList();
}

int kvprint_walk_packed(const void* bytes, int length, KVListProcessor* processor) {
  KVPackedReader reader(bytes, length);
  return reader.Walk(processor);
}

}  // extern "C"

// ---- ConnKVListPrinter ----
//
// Every line starts with two tabs and "%*s" for the indent. The first pair of a nested
// list continues its header's line ("'b'(list) 'c'\t1"), so that line drops its tabs;
// later lines print the indent, which is the width of the headers above them.

ConnKVListPrinter::ConnKVListPrinter(void* context, kvprint_output_t output)
    : context_(context), output_(output), filter_(current_filter()) {}

// Only the first line after a nested header finds started_ false with indent_ above 0. The test
// looks at one tab but drops two characters, so formats must begin with both tabs.
const char* ConnKVListPrinter::SkipIndent(const char* format) {
  if (!started_ && indent_ > 0 && format[0] == '\t') format += 2;
  started_ = true;
  return format;
}

// Formats must consume the indent width, the indent text, the key length and the key in this order
// before their own values. The key needs "%.*s" because packed keys have no NUL.
template <class... Values>
int ConnKVListPrinter::Line(const char* format, const char* key, int key_length, Values... values) {
  // Width and text must be worked out before SkipIndent, which sets started_. With an indent of
  // 10, " " is padded to ten spaces; width 0 with "" prints nothing.
  int width = started_ ? indent_ : 0;
  const char* text = started_ && indent_ > 0 ? " " : "";
  const char* f = SkipIndent(format);
  if (output_) output_(context_, f, width, text, key_length, key, values...);
  return 0;
}

void ConnKVListPrinter::Decide(const char* key, int key_length, _filterTypeAndParameters* decision) const {
  *decision = copy_decision();
  // The copy decision set above stands when there is no filter or it is disabled.
  if (filter_ && filter_->IsEnabled()) filter_->Decide(key, static_cast<size_t>(key_length), decision);
}

int ConnKVListPrinter::BeginList(int count) {
  // A nested header leaves its line open for the first pair; an empty nested list has none, so the
  // line is ended here. An empty top-level list prints nothing.
  if (count == 0 && indent_ > 0 && output_) output_(context_, "\n");
  return 0;
}

int ConnKVListPrinter::PrintString(const char* key, int key_length, const char* value, int length,
                                   const _filterTypeAndParameters& d) {
  if (!key || !value) return KVFILTER_E_ARGUMENT;
  switch (d.type) {
    case KVFILTER_COPY:
    case KVFILTER_RESERVED:  // no word makes it; printed as copy
      return Line("\t\t%*s'%.*s'\t'%.*s'\n", key, key_length, length, value);
    case KVFILTER_SKIP:
      return 0;
    case KVFILTER_HIDE:
      // The stars are a fixed four whatever the value's length; only an empty value shows as ''.
      return Line("\t\t%*s'%.*s'\t'%s'\n", key, key_length, length > 0 ? "****" : "");
    case KVFILTER_TRUNCATE:
      return Line("\t\t%*s'%.*s'\t''\n", key, key_length);
    case KVFILTER_HIDE_FIRST:
    case KVFILTER_HIDE_LAST:
    case KVFILTER_UNHIDE_FIRST:
    case KVFILTER_UNHIDE_LAST: {
      // The value belongs to the caller, so masking works on a copy. The extra byte keeps the
      // request above zero, so that null can only mean a failed allocation.
      char* copy = static_cast<char*>(malloc(static_cast<size_t>(length > 0 ? length : 0) + 1));
      if (!copy) return KVFILTER_E_MEMORY;
      if (length > 0) memcpy(copy, value, static_cast<size_t>(length));
      mask_text(copy, length, d);
      Line("\t\t%*s'%.*s'\t'%.*s'\n", key, key_length, length, static_cast<const char*>(copy));
      free(copy);
      return 0;
    }
    case KVFILTER_TAG:
      return Line("\t\t%*s'%.*s'\t%s'%.*s'%s\n", key, key_length, static_cast<const char*>(d.prefix), length, value,
                  static_cast<const char*>(d.suffix));
    default:
      return KVFILTER_E_UNSUPPORTED;
  }
}

int ConnKVListPrinter::OnString(const char* key, int key_length, const char* value, int length) {
  _filterTypeAndParameters d;
  Decide(key, key_length, &d);
  return PrintString(key, key_length, value, length, d);
}

int ConnKVListPrinter::OnInteger(const char* key, int key_length, const void*, int32_t value) {
  _filterTypeAndParameters d;
  Decide(key, key_length, &d);
  switch (d.type) {
    case KVFILTER_COPY:
    case KVFILTER_RESERVED:
      return Line("\t\t%*s'%.*s'\t%d\n", key, key_length, static_cast<int>(value));
    case KVFILTER_SKIP:
      return 0;
    case KVFILTER_TRUNCATE:
      return Line("\t\t%*s'%.*s'\t''\n", key, key_length);
    case KVFILTER_TAG:
      return Line("\t\t%*s'%.*s'\t%s%d%s\n", key, key_length, static_cast<const char*>(d.prefix),
                  static_cast<int>(value), static_cast<const char*>(d.suffix));
    case KVFILTER_HIDE:
    case KVFILTER_HIDE_FIRST:
    case KVFILTER_HIDE_LAST:
    case KVFILTER_UNHIDE_FIRST:
    case KVFILTER_UNHIDE_LAST: {
      // The longest number, -2147483648, takes 11 characters and the NUL. Masks work on this
      // decimal text: -1234 with its first 2 hidden prints as '**234'.
      char text[16];
      int n = snprintf(text, sizeof text, "%d", static_cast<int>(value));
      return PrintString(key, key_length, text, n, d);
    }
    default:
      return KVFILTER_E_UNSUPPORTED;
  }
}

int ConnKVListPrinter::OnBinary(const char* key, int key_length, const void* bytes, int length) {
  _filterTypeAndParameters d;
  Decide(key, key_length, &d);
  switch (d.type) {
    case KVFILTER_SKIP:
      return 0;
    case KVFILTER_HIDE:
      return PrintString(key, key_length, "*", 1, d);
    case KVFILTER_TRUNCATE:
      return Line("\t\t%*s'%.*s'\t''\n", key, key_length);
    default:
      break;
  }
  // Masks are not applied to bytes; only a tag changes how they print.
  const char* prefix = d.type == KVFILTER_TAG ? d.prefix : "";
  const char* suffix = d.type == KVFILTER_TAG ? d.suffix : "";
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (!b) length = 0;
  // Folds the length into 0 to 5, where 5 means more than four bytes. Six bytes 01 to 06 print as
  // "01 02 03 04.. (len=6)".
  switch (length > 4 ? 5 : length < 0 ? 0 : length) {
    case 0:
      return Line("\t\t%*s'%.*s'\tbin: %sempty%s\n", key, key_length, prefix, suffix);
    case 1:
      return Line("\t\t%*s'%.*s'\tbin: %s%02X%s\n", key, key_length, prefix, b[0], suffix);
    case 2:
      return Line("\t\t%*s'%.*s'\tbin: %s%02X %02X%s\n", key, key_length, prefix, b[0], b[1], suffix);
    case 3:
      return Line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X%s\n", key, key_length, prefix, b[0], b[1], b[2], suffix);
    case 4:
      return Line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X %02X%s\n", key, key_length, prefix, b[0], b[1], b[2], b[3],
                  suffix);
    default:
      return Line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X %02X.. (len=%d)%s\n", key, key_length, prefix, b[0], b[1],
                  b[2], b[3], length, suffix);
  }
}

int ConnKVListPrinter::OnList(const char* key, int key_length, const void* list, int length) {
  Line("\t\t%*s'%.*s'(list) ", key, key_length);
  // Saved after the header's Line call, which has set started_, so the pair that follows the
  // nested list gets a full indent again.
  int indent = indent_;
  bool started = started_;
  // At the depth limit the header is still printed and its line ended, but the nested pairs are
  // not visited.
  if (depth_ >= kMaxDepth) {
    if (output_) output_(context_, "\n");
    return 0;
  }
  // The header's width: the quoted key and "(list) ".
  indent_ += key_length + 9;
  // Lets the first nested pair continue the header's line. Later ones are indented by the sum of
  // the headers: a key "ab" adds 2 + 9, the 9 being two quotes and the seven characters of "(list)
  // ".
  started_ = false;
  ++depth_;
  if (length == -1)
    kvprint_walk_list(static_cast<TKVList*>(const_cast<void*>(list)), this);
  else
    kvprint_walk_packed(list, length, this);
  // The nested walk's result is dropped, so an error inside ends that list only, and the layout is
  // restored for the outer walk either way.
  --depth_;
  indent_ = indent;
  started_ = started;
  return 0;
}

// Unicode pairs and unknown types print nothing in this style; answering 0 lets the walk go on to
// the next pair.
int ConnKVListPrinter::OnUnicode(const char*, int, const void*, int) { return 0; }

int ConnKVListPrinter::OnOther(const char*, int, const void*, int, int) { return 0; }

int ConnKVListPrinter::EndList() { return 0; }

// ---- filter access ----

extern "C" {

// A fresh printer per call starts with its own layout state and keeps one filter pointer for the
// whole list. The walk moves the list's cursor.
int kvlist_print_with(void* context, kvprint_output_t output, TKVList* list) {
  ConnKVListPrinter printer(context, output);
  return kvprint_walk_list(list, &printer);
}

int kvlist_print_packed_with(void* context, kvprint_output_t output, const void* bytes, int length) {
  ConnKVListPrinter printer(context, output);
  return kvprint_walk_packed(bytes, length, &printer);
}

int kvlist_set_print_filter(XKVList* options, XKVList* data) {
  TKVListFilterSource* source = kvlist_filter_source();
  return source ? source->SetFilter(options, data) : KVLIST_FILTER_NO_SOURCE;
}

// IsEnabled is not consulted here or in kvlist_filter_apply; dump_list tests it before it calls
// the latter.
int kvlist_filter_check(const char* key, int key_length) {
  const TKVListPrintFilter* filter = current_filter();
  if (!filter || !key) return KVFILTER_COPY;
  return filter->CheckKey(key, static_cast<size_t>(key_length < 0 ? 0 : key_length));
}

int kvlist_filter_apply(const char* key, int key_length, _filterTypeAndParameters* decision) {
  const TKVListPrintFilter* filter = current_filter();
  if (!filter || !key) {
    if (decision) *decision = copy_decision();
    return KVFILTER_COPY;
  }
  return filter->Decide(key, static_cast<size_t>(key_length < 0 ? 0 : key_length), decision);
}

// Without a buffer the answer is a static string, empty for an unknown type. With one, which must
// hold KVLIST_TYPE_TEXT_SIZE bytes, type 9 gives "[type 9]".
const char* kvlist_type_text(int type, char* buffer) {
  static const char* const kNames[] = {"String", "Integer", "Memory", "List", "Unicode"};
  if (!buffer) return type >= 0 && type <= 4 ? kNames[type] : "";
  if (type >= 0 && type <= 4)
    snprintf(buffer, KVLIST_TYPE_TEXT_SIZE, "%s", kNames[type]);
  else
    snprintf(buffer, KVLIST_TYPE_TEXT_SIZE, "[type %d]", type);
  return buffer;
}

// Answers the previous limit, so a caller can put it back later.
int kvlist_set_binary_limit(int limit) { return g_binary_limit.exchange(limit); }

}  // extern "C"

// ---- dump style ----

namespace {

// Declared ahead because dump_nested and dump_list call each other.
void dump_list(FILE* stream, const TKVList* list);

// The bytes a dump prints within the binary limit, "\n\t\t" before every twelfth; with a
// masking decision the masked ones print as "**** ".
void dump_bytes(FILE* stream, const void* bytes, int length, const _filterTypeAndParameters* mask) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  if (!b || length < 0) length = 0;
  // Read once, so a change from another thread cannot alter the limit halfway through a value.
  // With limit 16, a 20-byte value shows 16 bytes in rows of 12 and 4, then "... (20 bytes
  // total)".
  int limit = g_binary_limit.load();
  int shown = limit < 0 || limit >= length ? length : limit;
  for (int i = 0; i < shown; ++i) {
    if (i % 12 == 0) cmn_fprintf(stream, "\n\t\t");
    // Mask positions count within the bytes shown, not the full length: hiding the last 4 under a
    // limit of 16 masks bytes 12 to 15.
    if (mask && masked_at(i, shown, *mask))
      cmn_fprintf(stream, "**** ");
    else
      cmn_fprintf(stream, "0x%02x ", b[i]);
  }
  if (shown == length)
    cmn_fprintf(stream, "\n");
  else
    cmn_fprintf(stream, "... (%d bytes total)\n", length);
}

void dump_units(FILE* stream, const TKVPair* p, const _filterTypeAndParameters* mask) {
  const char16_t* u = static_cast<const char16_t*>(p->value);
  // The pair's length counts bytes, hence the halving. A null value prints as L"".
  int n = u && p->length > 0 ? p->length / 2 : 0;
  cmn_fprintf(stream, "L\"");
  for (int i = 0; i < n; ++i) {
    if (mask && masked_at(i, n, *mask))
      cmn_fprintf(stream, "*");
    else if (u[i] >= 256)
      cmn_fprintf(stream, "\\x%X", static_cast<unsigned>(u[i]));
    else
      cmn_fprintf(stream, "%c", static_cast<int>(u[i]));
  }
  cmn_fprintf(stream, "\"");
}

// The depth outlives the call in its thread, so each increment needs its decrement or later dumps
// would start indented.
void dump_nested(FILE* stream, const TKVPair* p) {
  ++t_dump_depth;
  dump_list(stream, static_cast<const TKVList*>(p->value));
  --t_dump_depth;
}

void dump_plain(FILE* stream, const TKVPair* p, const char* key, const char* type) {
  // Two columns per level: 2 at the top, 4 in a nested list, 6 in the next.
  int w = 2 * t_dump_depth + 2;
  switch (p->type) {
    case KVLIST_TEXT:
      cmn_fprintf(stream, "%*skey %s [%s] value: \"%s\"\n", w, " ", key, type,
                  p->value ? static_cast<const char*>(p->value) : "");
      break;
    case KVLIST_INT:
      cmn_fprintf(stream, "%*skey %s [%s] value: %d\n", w, " ", key, type, kvpair_int_value(p));
      break;
    case KVLIST_LIST:
      // The size is the length stored in the pair; the dump does not refresh it through
      // kvlist_packed_size.
      cmn_fprintf(stream, "%*skey %s [%s] value: (size=%d)\n", w, " ", key, type, p->length);
      dump_nested(stream, p);
      break;
    case KVLIST_UNICODE:
      dump_units(stream, p, nullptr);
      cmn_fprintf(stream, "\n");
      break;
    default:
      cmn_fprintf(stream, "%*skey %s [%s] value: ", w, " ", key, type);
      dump_bytes(stream, p->value, p->length, nullptr);
      break;
  }
}

void dump_masked(FILE* stream, const TKVPair* p, const char* key, const char* type,
                 const _filterTypeAndParameters& d) {
  int w = 2 * t_dump_depth + 2;
  switch (p->type) {
    case KVLIST_TEXT: {
      const char* value = p->value ? static_cast<const char*>(p->value) : "";
      // Masking a copy leaves the list itself unchanged. If the copy fails, a fixed text is
      // printed in place of the value.
      char* copy = tstrdup(value);
      if (!copy) {
        cmn_fprintf(stream, "%*skey %s [%s] value: \"%s\"\n", w, "ERROR: ", key, type, "Internal error");
        return;
      }
      mask_text(copy, static_cast<int>(strlen(copy)), d);
      cmn_fprintf(stream, "%*skey %s [%s] value: \"%s\"\n", w, " ", key, type, copy);
      free(copy);
      break;
    }
    case KVLIST_INT: {
      char text[16];
      int n = snprintf(text, sizeof text, "%d", kvpair_int_value(p));
      // Stars replace digits of the decimal text: 12345 with its last 2 unhidden prints as ***45.
      mask_text(text, n, d);
      cmn_fprintf(stream, "%*skey %s [%s] value: %s\n", w, " ", key, type, text);
      break;
    }
    // A list has no text of its own to mask, so it prints plainly and its pairs are decided by
    // their own keys.
    case KVLIST_LIST:
      dump_plain(stream, p, key, type);
      break;
    case KVLIST_UNICODE:
      dump_units(stream, p, &d);
      cmn_fprintf(stream, "\n");
      break;
    default:
      cmn_fprintf(stream, "%*skey %s [%s] value:", w, " ", key, type);
      dump_bytes(stream, p->value, p->length, &d);
      break;
  }
}

void dump_tagged(FILE* stream, const TKVPair* p, const char* key, const char* type,
                 const _filterTypeAndParameters& d) {
  int w = 2 * t_dump_depth + 2;
  switch (p->type) {
    case KVLIST_TEXT:
      cmn_fprintf(stream, "%*skey %s [%s] value: %s\"%s\"%s\n", w, " ", key, type, d.prefix,
                  p->value ? static_cast<const char*>(p->value) : "", d.suffix);
      break;
    case KVLIST_INT:
      cmn_fprintf(stream, "%*skey %s [%s] value: %s%d%s\n", w, " ", key, type, d.prefix, kvpair_int_value(p),
                  d.suffix);
      break;
    case KVLIST_LIST:
      cmn_fprintf(stream, "%*skey %s [%s] value: %s(size=%d)\n", w, " ", key, type, d.prefix, p->length);
      dump_nested(stream, p);
      // The suffix follows the nested pairs on a line of its own, at the indent of the list's
      // header.
      cmn_fprintf(stream, "%*s%s\n", w, " ", d.suffix);
      break;
    case KVLIST_UNICODE:
      cmn_fprintf(stream, "%s", d.prefix);
      dump_units(stream, p, nullptr);
      cmn_fprintf(stream, "%s\n", d.suffix);
      break;
    default:
      cmn_fprintf(stream, "%*skey %s [%s] value: %s", w, " ", key, type, d.prefix);
      dump_bytes(stream, p->value, p->length, nullptr);
      // dump_bytes has already ended its line, so the suffix starts a new one.
      cmn_fprintf(stream, "%s\n", d.suffix);
      break;
  }
}

void dump_list(FILE* stream, const TKVList* list) {
  // Depths 0 to 64 are dumped; a list below that shows only its size line.
  if (!list || t_dump_depth > kMaxDepth) return;
  const TKVListPrintFilter* filter = current_filter();
  bool filtering = filter && filter->IsEnabled();
  // Follows the next pointers directly, leaving the cursor alone, so a dump does not disturb an
  // iteration over the list.
  for (const TKVPair* p = list->first; p; p = p->next) {
    const char* key = p->key ? p->key : "";
    char type[KVLIST_TYPE_TEXT_SIZE];
    kvlist_type_text(p->type, type);
    _filterTypeAndParameters d = copy_decision();
    if (filtering) kvlist_filter_apply(key, static_cast<int>(strlen(key)), &d);
    int w = 2 * t_dump_depth + 2;
    // Skip, hide and truncate never reach dump_nested, so for a list pair they drop everything
    // inside it as well.
    if (d.type == KVFILTER_SKIP) continue;
    if (d.type == KVFILTER_HIDE)
      cmn_fprintf(stream, "%*skey %s [%s] value: '****'\n", w, " ", key, type);
    else if (d.type == KVFILTER_TRUNCATE)
      cmn_fprintf(stream, "%*skey %s [%s] value: ''\n", w, " ", key, type);
    else if (is_mask(d.type))
      dump_masked(stream, p, key, type, d);
    else if (d.type == KVFILTER_TAG)
      dump_tagged(stream, p, key, type, d);
    else
      dump_plain(stream, p, key, type);
  }
}

}  // namespace

extern "C" {

// A null or empty title prints no title line, and a null list prints nothing after it.
void kvlist_log_dump(FILE* stream, TKVList* list, const char* title) {
  if (title && *title) cmn_fprintf(stream, "%s\n", title);
  dump_list(stream, list);
}

}  // extern "C"
