/*
 * Turns two option lists into a trie of key patterns plus one default decision, then answers
 * lookups from them. Configure fills both in a single pass and reports each entry it accepts or
 * refuses to the log. The lookups all go through Lookup, which falls back to the default when the
 * trie is absent or has no match.
 */
#include "TKVListPrintFilter.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "cmn_log.h"
#include "kvlist.h"
#include "kvfilter.h"
#include "tmalloc.h"

TKVListPrintFilter::TKVListPrintFilter(const char* name) : name_(tstrdup(name ? name : "")) {
  // All zero means KVFILTER_COPY with empty tags, so an unconfigured filter lets values through as
  // they are.
  memset(&default_, 0, sizeof default_);
}

TKVListPrintFilter::~TKVListPrintFilter() {
  delete storage_;
  free(name_);
}

void TKVListPrintFilter::Enable() {
  enabled_ = true;
  cmn_log(0, "%s: Filtering is enabled.\n", name_);
}

void TKVListPrintFilter::Disable() {
  enabled_ = false;
  cmn_log(0, "%s: Filtering is disabled.\n", name_);
}

// The reference points into the trie or at default_, so it is good only while the filter lives and
// is not being configured. Decide copies the record for callers that need to keep it.
const _filterTypeAndParameters& TKVListPrintFilter::Lookup(const char* key, size_t length) const {
  const _filterTypeAndParameters* found = storage_ ? storage_->Find(key, length) : nullptr;
  return found ? *found : default_;
}

int TKVListPrintFilter::CheckKey(const char* key, size_t length) const { return Lookup(key, length).type; }

int TKVListPrintFilter::CheckKeyText(const char* key) const {
  return CheckKey(key, key ? strlen(key) : 0);
}

int TKVListPrintFilter::Decide(const char* key, size_t length, _filterTypeAndParameters* decision) const {
  const _filterTypeAndParameters& d = Lookup(key, length);
  if (decision) *decision = d;
  return d.type;
}

int TKVListPrintFilter::DecideText(const char* key, _filterTypeAndParameters* decision) const {
  return Decide(key, key ? strlen(key) : 0, decision);
}

int TKVListPrintFilter::Encrypt(const char*, size_t, char*) const { return KVFILTER_E_UNSUPPORTED; }

int TKVListPrintFilter::Configure(const TKVList* options, const TKVList* data) {
  // A non-null storage_ is also the mark of a configured filter. It stays set after a run that
  // ended with KVFILTER_E_CORRUPTED, so a second call is refused then too.
  if (storage_) return KVFILTER_E_UNSUPPORTED;
  storage_ = new (std::nothrow) KVListFilterStorage();
  if (!storage_) return KVFILTER_E_MEMORY;

  // The default word is kept for the messages about refused entries.
  const char* default_word = kvlist_get_string(options, "default-filter-type", nullptr);
  if (default_word) {
    // The word is parsed into a local record, so a refused word leaves default_ at copy.
    _filterTypeAndParameters d;
    if (kvfilter_type_of(default_word, &d) != KVFILTER_OK) {
      cmn_log(0, "%s: incorrect default filter type '%s'\n", name_, default_word);
      default_word = nullptr;
    } else {
      default_ = d;
      if (d.type == KVFILTER_TAG)
        cmn_log(0, "%s: default filter set at 'tag(%s,%s)' type\n", name_, d.prefix, d.suffix);
      else
        cmn_log(0, "%s: default filter set at '%s' type\n", name_, default_word);
    }
  }

  const char* filtering = kvlist_get_string(options, "filtering", nullptr);
  // A missing option counts as "true". Any other word, "TRUE" included since the comparison is
  // case-sensitive, leaves the flag as it was and logs nothing.
  if (!filtering || strcmp(filtering, "true") == 0)
    Enable();
  else if (strcmp(filtering, "false") == 0)
    Disable();

  // Walked by the pair links rather than the list's cursor, so that a list the caller
  // lends us stays as it was.
  for (const TKVPair* pair = data ? data->first : nullptr; pair; pair = pair->next) {
    // A pair without a key ends the whole configuration, while the faults below skip just their
    // own pair. Patterns inserted before it stay in the trie and keep answering lookups.
    if (!pair->key) {
      cmn_log(0, "%s: filter data corrupted\n", name_);
      return KVFILTER_E_CORRUPTED;
    }
    if (pair->type != KVLIST_TEXT || !pair->value) {
      cmn_log(0, "%s: filter has incorrect node type %d\n", name_, pair->type);
      continue;
    }
    const char* word = static_cast<const char*>(pair->value);
    _filterTypeAndParameters d;
    // Nothing is stored for a refused word, so this pair adds no pattern and its key gets the
    // default unless another pattern matches.
    if (kvfilter_type_of(word, &d) != KVFILTER_OK) {
      if (default_word)
        cmn_log(0, "%s: incorrect filter type '%s' for key '%s'. The default filter '%s' will be used.\n",
                name_, word, pair->key, default_word);
      else
        cmn_log(0, "%s: incorrect filter type '%s' for key '%s'.\n", name_, word, pair->key);
      continue;
    }
    if (!storage_->Insert(pair->key, d)) {
      cmn_log(0, "%s: cannot add key '%s' into filter\n", name_, pair->key);
      continue;
    }
    cmn_log(0, "%s: added key '%s' type '%s' (%d) into filter\n", name_, pair->key, word, d.type);
  }
  storage_->Compact();  // on failure the build form still answers lookups
  return KVFILTER_OK;
}
