/*
 * Keeps log messages as a list of sets, newest first, with a hash table over them for lookup by
 * id. The sets own the entries; the buckets and next links only point into the sets' entry arrays,
 * so a set is filled before add_set links it in and its array must not move afterwards. Sets come
 * from a parsed file or from a table of rows, and both ways run through new_set, add_entry and
 * add_set. Level changes are made on the entry itself, which keeps its loaded level for restoring.
 * log_catalogue_init has to come before any other call on a catalogue.
 */
#include "TLogCatalogue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "LmsParser.h"
#include "common2/src/base/cmn_file.h"
#include "common2/src/base/cmn_words.h"
#include "ks_stub.h"
#include "lms_crc.h"
#include "log_codes.h"
#include "log_diagnostics.h"
#include "log_levels.h"

namespace {

// The application-type table of the endpoint hook and the number of its rows.
const int kAppTypeTable = 6;
const int kAppTypeCount = 197;

struct Level {
  const char* name;
  int level;
};

// The last three are the names LmsParser warns about as obsolete; they share the levels of TRACE
// and STANDARD.
static const Level kPriorities[] = {
    {"DEBUG", 1},
    {"TRACE", 2},
    {"INTERACTION", 3},
    {"STANDARD", 4},
    {"ALARM", 5},
    {"INFO", 2},
    {"WARNING", 4},
    {"ERROR", 4},
};

static const Level kCategories[] = {
    {"APP", 0},
    {"ALARM", 1},
    {"AUDIT", 2},
};

// Replaceable by tests, to make allocations or the text open fail.
log_test::calloc_t g_calloc = calloc;
log_test::fopen_t g_fopen = fopen;

// count must not be 0. For id 1 and 100 buckets, 1 | 512 is 513, so the bucket is 13.
uint32_t bucket_of(int32_t id, uint32_t count) {
  const uint32_t u = uint32_t(id);
  return (u | (u << 9)) % count;
}

// Null text becomes an empty copy, so a null result only means that memory ran out.
char* copy_text(const char* text) {
  if (!text) text = "";
  const size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(g_calloc(1, n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// Also takes a half-built set: the zeroed allocation leaves missing parts null, which free
// accepts, and count covers only entries whose text was copied.
void free_set(TLogMessageSet* set) {
  if (!set) return;
  for (int i = 0; i < set->count; ++i) free(set->entries[i].text);
  free(set->entries);
  free(set->name);
  free(set->version);
  free(set);
}

// An empty set with room for count entries; null when memory runs out.
TLogMessageSet* new_set(const char* name, const char* version, int count, int app_type) {
  TLogMessageSet* set = static_cast<TLogMessageSet*>(g_calloc(1, sizeof(TLogMessageSet)));
  if (!set) return nullptr;
  set->name = copy_text(name);
  set->version = copy_text(version);
  // Asks for at least one entry because calloc may return null for a zero size, which would look
  // like exhausted memory.
  set->entries =
      static_cast<TLogMessageEntry*>(g_calloc(size_t(count > 0 ? count : 1), sizeof(TLogMessageEntry)));
  set->app_type = app_type;
  if (!set->name || !set->version || !set->entries) {
    free_set(set);
    return nullptr;
  }
  return set;
}

// Fills the next entry; false when its text cannot be copied.
bool add_entry(TLogMessageSet* set, int32_t id, int32_t real_id, int level, int category,
               const char* text) {
  // The index is not checked: callers must add no more entries than the count they gave new_set.
  TLogMessageEntry& e = set->entries[set->count];
  e.next = nullptr;
  e.id = id;
  e.real_id = real_id;
  e.level = level;
  e.loaded_level = level;
  e.level_bit = log_level_bit(level);
  e.category = category;
  e.text = copy_text(text);
  if (!e.text) return false;
  set->count++;
  return true;
}

// Leaves the chain order alone, unlike log_catalogue_find.
bool in_table(const TLogCatalogue* c, int32_t id) {
  for (const TLogMessageEntry* e = c->buckets[bucket_of(id, c->bucket_count)]; e; e = e->next)
    if (e->id == id) return true;
  return false;
}

void drop_buckets(TLogCatalogue* c) {
  free(c->buckets);
  c->buckets = nullptr;
  c->bucket_count = 0;
}

// Puts the set first and rebuilds the table, the newest set winning. The new table
// is made before the old one goes, so that 10 (the set not taken) leaves the
// catalogue as it was.
int add_set(TLogCatalogue* c, TLogMessageSet* set) {
  uint64_t total = uint64_t(set->count);
  for (const TLogMessageSet* s = c->sets; s; s = s->next) total += uint64_t(s->count);
  TLogMessageEntry** buckets = nullptr;
  uint32_t count = 0;
  if (total > 0) {
    count = total < LOG_CATALOGUE_MIN_BUCKETS ? LOG_CATALOGUE_MIN_BUCKETS : uint32_t(total);
    buckets = static_cast<TLogMessageEntry**>(g_calloc(count, sizeof(TLogMessageEntry*)));
    if (!buckets) return LOG_ERR_NO_MEMORY;
  }
  drop_buckets(c);
  set->next = c->sets;
  c->sets = set;
  // With no entry in any set the table stays null, and log_catalogue_find then answers null.
  if (!buckets) return LOG_OK;
  c->buckets = buckets;
  c->bucket_count = count;
  // Going from the newest set, the first entry with an id is linked and later ones are skipped;
  // those stay in their sets but cannot be found by id.
  for (TLogMessageSet* s = c->sets; s; s = s->next) {
    for (int i = 0; i < s->count; ++i) {
      TLogMessageEntry* e = &s->entries[i];
      if (in_table(c, e->id)) continue;
      TLogMessageEntry** head = &c->buckets[bucket_of(e->id, count)];
      e->next = *head;
      *head = e;
    }
  }
  return LOG_OK;
}

int app_type_of(const char* text) {
  for (int i = 0; i < kAppTypeCount; ++i) {
    const char* t = ks_stub_app_type(kAppTypeTable, i);
    if (t && text && strcmp(t, text) == 0) return i - 1;
  }
  return 0;
}

int lookup(const Level* table, size_t n, const char* text, int fallback) {
  if (!text) return fallback;
  for (size_t i = 0; i < n; ++i)
    if (strcmp(table[i].name, text) == 0) return table[i].level;
  return fallback;
}

}  // namespace

extern "C" {

void log_catalogue_init(TLogCatalogue* c) {
  if (!c) return;
  c->buckets = nullptr;
  c->sets = nullptr;
  c->bucket_count = 0;
  c->folder = nullptr;
}

// 0 and 4 both give STANDARD. A number outside 0 to 5 gives level 0, which has no bit in
// log_level_bit.
int log_level_from_table(int n) {
  switch (n) {
    case 0:
    case 4:
      return LOG_LEVEL_STANDARD;
    case 1:
    case 2:
    case 3:
    case 5:
      return n;
    default:
      return 0;
  }
}

// Levels 1 to 5 become 1, 2, 4, 8 and 16.
int log_level_bit(int level) { return level >= 1 && level <= 5 ? 1 << (level - 1) : 0; }

int log_priority_by_name(const char* text) {
  return lookup(kPriorities, sizeof kPriorities / sizeof kPriorities[0], text, 1);
}

// Null, as for a record without a category, gives 0, the same as APP.
int log_category_by_name(const char* text) {
  return lookup(kCategories, sizeof kCategories / sizeof kCategories[0], text, 0);
}

TLogMessageEntry* log_catalogue_find(TLogCatalogue* c, int32_t id) {
  if (!c || !c->buckets || !c->bucket_count) return nullptr;
  TLogMessageEntry** head = &c->buckets[bucket_of(id, c->bucket_count)];
  TLogMessageEntry* previous = nullptr;
  for (TLogMessageEntry* e = *head; e; previous = e, e = e->next) {
    if (e->id != id) continue;
    // Frequently written ids stay at the front of their chain.
    if (previous) {
      // In a chain A, B, C a hit on C leaves C, A, B. Even a lookup therefore writes to the table,
      // so threads sharing a catalogue need a lock around it.
      previous->next = e->next;
      e->next = *head;
      *head = e;
    }
    return e;
  }
  return nullptr;
}

int log_catalogue_has_set(const TLogCatalogue* c, const char* name) {
  if (!name || !*name) return LOG_ERR_BAD_ARGUMENT;
  if (!c) return 0;
  for (const TLogMessageSet* s = c->sets; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) return LOG_ERR_SET_LOADED;
  return 0;
}

int log_catalogue_load(TLogCatalogue* c, const char* name, const char* required_version) {
  if (!c || !name || !*name) return LOG_ERR_BAD_ARGUMENT;
  char path[LOG_CATALOGUE_PATH_MAX + 1];
  const bool bare = !strchr(name, '\\') && !strchr(name, '/');
  // The folder is put before a bare name with nothing in between, so it must end in a separator:
  // logs/ and a.lms give logs/a.lms.
  const char* folder = bare && c->folder ? c->folder : "";
  // A cut path would name another file.
  if (strlen(folder) + strlen(name) > LOG_CATALOGUE_PATH_MAX) return LOG_ERR_NO_FILE;
  snprintf(path, sizeof path, "%s%s", folder, name);
  if (cmn_file_exists(path) != 0) return LOG_ERR_NO_FILE;
  if (lms_check_crc(path) != 1) return LOG_ERR_CRC;
  FILE* f = g_fopen(path, "r");
  if (!f) return LOG_ERR_FILE_OPEN;
  // The parser expects the header next; without this skip it would take the CRC line for it.
  if (fseek(f, LMS_CRC_SKIP, SEEK_SET) != 0) {
    fclose(f);
    return LOG_ERR_BAD_FILE;
  }
  // The constructor reads the whole stream, so the file can be closed before the results are used.
  LogLmsParser parser(f, path);
  fclose(f);
  if (!parser.Usable()) return LOG_ERR_BAD_FILE;
  if (cmn_version_compare(required_version, parser.FileVersion()) > 0) {
    log_stderr_printf("Version %s of log messages file %s is incorrect. Required version %s\n",
                      parser.FileVersion(), path, required_version);
    return LOG_ERR_BAD_FILE;
  }
  TLogMessageSet* set = new_set(parser.SetName(), parser.FileVersion(), parser.Count(),
                                app_type_of(parser.AppType()));
  if (!set) return LOG_ERR_NO_MEMORY;
  const LmsEntry* entries = parser.Entries();
  for (int i = 0; i < parser.Count(); ++i) {
    const LmsEntry& e = entries[i];
    if (!add_entry(set, e.id, e.real_id, log_priority_by_name(e.priority),
                   log_category_by_name(e.category), e.format)) {
      free_set(set);
      return LOG_ERR_NO_MEMORY;
    }
  }
  const int r = add_set(c, set);
  // add_set takes the set over only on LOG_OK; otherwise it is still owned here.
  if (r != LOG_OK) free_set(set);
  return r;
}

int lms_register_internal_set(TLogCatalogue* c, const TLogMessageRow* rows, int count,
                              int app_type) {
  if (!c || !rows || count < 0) return LOG_ERR_NO_MEMORY;
  TLogMessageSet* set = new_set(ks_stub_app_type(kAppTypeTable, app_type), "Internal", count, app_type);
  if (!set) return LOG_ERR_NO_MEMORY;
  for (int i = 0; i < count; ++i) {
    const TLogMessageRow& row = rows[i];
    if (!add_entry(set, row.id, row.real_id, log_level_from_table(row.level), row.category,
                   row.text)) {
      free_set(set);
      return LOG_ERR_NO_MEMORY;
    }
  }
  const int r = add_set(c, set);
  if (r != LOG_OK) free_set(set);
  return r;
}

// Changes only the entry a lookup finds, the newest for that id. loaded_level stays untouched, so
// the change can be undone.
int log_catalogue_reassign(TLogCatalogue* c, int32_t id, int level_number) {
  TLogMessageEntry* e = log_catalogue_find(c, id);
  if (!e) return LOG_ERR_NO_SUCH_ID;
  e->level = log_level_from_table(level_number);
  e->level_bit = log_level_bit(e->level);
  return LOG_OK;
}

int log_catalogue_restore(TLogCatalogue* c, int32_t id) {
  TLogMessageEntry* e = log_catalogue_find(c, id);
  if (!e) return LOG_ERR_NO_SUCH_ID;
  e->level = e->loaded_level;
  e->level_bit = log_level_bit(e->level);
  return LOG_OK;
}

void log_catalogue_restore_all(TLogCatalogue* c) {
  if (!c) return;
  // Walks the sets rather than the buckets, because an entry changed earlier may since have been
  // hidden by a newer set.
  for (TLogMessageSet* s = c->sets; s; s = s->next) {
    for (int i = 0; i < s->count; ++i) {
      TLogMessageEntry& e = s->entries[i];
      if (e.level == e.loaded_level) continue;
      e.level = e.loaded_level;
      e.level_bit = log_level_bit(e.level);
    }
  }
}

void log_catalogue_free(TLogCatalogue* c) {
  if (!c) return;
  // The buckets point into the sets' entries, so they go first. The catalogue ends up empty and
  // can be filled again; folder stays as it is.
  drop_buckets(c);
  while (c->sets) {
    TLogMessageSet* next = c->sets->next;
    free_set(c->sets);
    c->sets = next;
  }
}

}  // extern "C"

namespace log_test {

// A replacement must return zeroed memory that free accepts, because free_set relies on both. Null
// brings calloc back.
void set_catalogue_calloc(calloc_t fn) { g_calloc = fn ? fn : calloc; }
void set_catalogue_fopen(fopen_t fn) { g_fopen = fn ? fn : fopen; }

}  // namespace log_test
