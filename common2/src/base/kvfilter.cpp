/*
 * Parses filter words into decision records and puts creation, destruction and key checks of the
 * print filter behind C functions with result codes. A word is parsed into a local record that is
 * copied out only on success, so a rejected word leaves the caller's record as it was. Faulty tag
 * texts do not reject the word: a default tag or a shortened one takes their place, and a line is
 * logged.
 */
#include "kvfilter.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "TKVListPrintFilter.h"
#include "cmn_log.h"
#include "cmn_text.h"

namespace {

struct WordType {
  const char* word;
  int32_t type;
};

// Compared whole, letter case ignored.
const WordType kWholeWords[] = {
    {"copy", KVFILTER_COPY},
    {"hide", KVFILTER_HIDE},
    {"truncate", KVFILTER_TRUNCATE},
    {"skip", KVFILTER_SKIP},
};

// Compared as prefixes, letter case significant, in this order.
const WordType kPrefixWords[] = {
    {"hide-first", KVFILTER_HIDE_FIRST},
    {"hide-last", KVFILTER_HIDE_LAST},
    {"unhide-first", KVFILTER_UNHIDE_FIRST},
    {"unhide-last", KVFILTER_UNHIDE_LAST},
    {"tag", KVFILTER_TAG},
};

const char kDefaultPrefix[] = "<#";
const char kDefaultSuffix[] = "#>";

// Needs KVFILTER_TAG_MAX + 1 bytes at out; a longer text is cut and still terminated.
void set_tag(char* out, const char* text, size_t length) {
  if (length > KVFILTER_TAG_MAX) length = KVFILTER_TAG_MAX;
  memcpy(out, text, length);
  out[length] = '\0';
}

// ",<digits>": the count of a masking word. A missing comma, a non-digit or a count
// beyond 32 bits makes the word invalid.
bool parse_count(const char* rest, int32_t* count) {
  if (*rest != ',') return false;
  // The range test runs after each digit, so value stays far below the limit of long long however
  // many digits follow. A comma with nothing after it gives a count of 0.
  long long value = 0;
  for (const char* p = rest + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  *count = static_cast<int32_t>(value);
  return true;
}

// An empty prefix means the default and is not logged; one that starts with a space also gets the
// default, with a log line.
void parse_prefix(const char* text, size_t length, char* out) {
  if (length == 0) {
    set_tag(out, kDefaultPrefix, strlen(kDefaultPrefix));
  } else if (text[0] == ' ') {
    set_tag(out, kDefaultPrefix, strlen(kDefaultPrefix));
    cmn_log(0,
            "Incorrect format of prefix tag: a tag should not begin with spacebars. Default tag '%s' "
            "will be used.\n",
            kDefaultPrefix);
  } else {
    set_tag(out, text, length);
    if (length > KVFILTER_TAG_MAX)
      cmn_log(0,
              "Length of the configured prefix tag exceeded the maximal value %d symbols and was "
              "truncated to \"%s\"\n",
              KVFILTER_TAG_MAX, out);
  }
}

// The suffix runs from text up to close, the first ")" after the comma; a null close means there
// was none, and the default is used.
void parse_suffix(const char* text, const char* close, char* out) {
  if (!close) {
    set_tag(out, kDefaultSuffix, strlen(kDefaultSuffix));
    cmn_log(0,
            "Incorrect format of postfix tag: There isn't ')' symbol after tag. Default tag '%s' will "
            "be used.\n",
            kDefaultSuffix);
    return;
  }
  size_t length = static_cast<size_t>(close - text);
  if (length == 0) {
    set_tag(out, kDefaultSuffix, strlen(kDefaultSuffix));
  } else if (text[0] == ' ') {
    set_tag(out, kDefaultSuffix, strlen(kDefaultSuffix));
    cmn_log(0,
            "Incorrect format of postfix tag: a tag should not begin with spacebars. Default tag '%s' "
            "will be used.\n",
            kDefaultSuffix);
  } else {
    set_tag(out, text, length);
    if (length > KVFILTER_TAG_MAX)
      cmn_log(0,
              "Length of the configured postfix tag exceeded the maximal value %d symbols and was "
              "truncated to \"%s\"\n",
              KVFILTER_TAG_MAX, out);
  }
}

// "" or "(<prefix>,<suffix>)" after "tag"; text after the ")" is ignored.
bool parse_tags(const char* rest, _filterTypeAndParameters* d) {
  // Both defaults go in first, so that the early returns below leave a complete pair of tags.
  set_tag(d->prefix, kDefaultPrefix, strlen(kDefaultPrefix));
  set_tag(d->suffix, kDefaultSuffix, strlen(kDefaultSuffix));
  if (!*rest) return true;
  if (*rest != '(') return false;
  const char* open = rest + 1;
  const char* comma = strchr(open, ',');
  // "tag(abc)" has no comma and "tag()" no texts: both are accepted and keep the defaults.
  if (!comma || *open == ')') return true;
  // The first comma ends the prefix, so only the suffix can hold commas: "tag(a,b,c)" gives prefix
  // "a" and suffix "b,c".
  parse_prefix(open, static_cast<size_t>(comma - open), d->prefix);
  parse_suffix(comma + 1, strchr(comma + 1, ')'), d->suffix);
  return true;
}

}  // namespace

extern "C" {

int kvfilter_type_of(const char* word, _filterTypeAndParameters* decision) {
  if (!word || !decision) return KVFILTER_E_ARGUMENT;
  _filterTypeAndParameters d;
  memset(&d, 0, sizeof d);
  // "hide-first,3" is not equal to "hide", so it falls through to the prefix table below.
  for (const WordType& w : kWholeWords) {
    if (cmn_stricmp(word, w.word) == 0) {
      d.type = w.type;
      *decision = d;
      return KVFILTER_OK;
    }
  }
  for (const WordType& w : kPrefixWords) {
    size_t n = strlen(w.word);
    // The first matching prefix decides. "tagged" matches "tag", its rest "ged" is refused by
    // parse_tags, and the word is invalid.
    if (strncmp(word, w.word, n) != 0) continue;
    d.type = w.type;
    bool ok = w.type == KVFILTER_TAG ? parse_tags(word + n, &d) : parse_count(word + n, &d.count);
    if (!ok) return KVFILTER_E_ARGUMENT;
    *decision = d;
    return KVFILTER_OK;
  }
  return KVFILTER_E_ARGUMENT;
}

int kvfilter_create(const TKVList* options, const TKVList* data, const char* name,
                    TKVListPrintFilter** filter) {
  if (!filter) return KVFILTER_E_ARGUMENT;
  TKVListPrintFilter* f = new (std::nothrow) TKVListPrintFilter(name);
  if (!f) return KVFILTER_E_CORRUPTED;
  // The new filter is still owned here, so a failed configuration deletes it and leaves *filter
  // untouched.
  if (f->Configure(options, data) != KVFILTER_OK) {
    delete f;
    return KVFILTER_E_CORRUPTED;
  }
  *filter = f;
  return KVFILTER_OK;
}

// Emptying the pointer makes a second call answer KVFILTER_E_ARGUMENT instead of deleting twice.
int kvfilter_destroy(TKVListPrintFilter** filter) {
  if (!filter || !*filter) return KVFILTER_E_ARGUMENT;
  delete *filter;
  *filter = nullptr;
  return KVFILTER_OK;
}

int kvfilter_check_key(const TKVListPrintFilter* filter, const char* key, int length) {
  if (!filter || !key) return 0;
  size_t n = length < 0 ? strlen(key) : static_cast<size_t>(length);
  return filter->CheckKey(key, n);
}

}  // extern "C"
