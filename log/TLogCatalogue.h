// The message catalogue: sets of messages (from ".lms" files or registered tables)
// and a hash table over all of them for the lookup by id, where a newer set's entry
// hides an older one of the same id.
//
// The catalogue has no lock: its owner (the log server) calls it under its own lock,
// lookups included, since a lookup moves the entry it finds to the front of its chain.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct TLogMessageEntry {
  TLogMessageEntry* next;  // in the same bucket
  int32_t id;
  int32_t real_id;  // written into records in place of the id
  int32_t level;
  int32_t loaded_level;
  int32_t level_bit;
  int32_t category;
  char* text;  // owned
};

struct TLogMessageSet {
  TLogMessageSet* next;
  char* name;     // owned
  char* version;  // owned
  int32_t count;
  TLogMessageEntry* entries;  // owned array
  int32_t app_type;
};

// One row of a registered table.
struct TLogMessageRow {
  int32_t level;  // a table level number, see log_level_from_table
  int32_t id;
  int32_t category;
  const char* text;
  int32_t real_id;
};

struct TLogCatalogue {
  TLogMessageEntry** buckets;  // owned; null while there are no entries
  TLogMessageSet* sets;        // newest first
  uint32_t bucket_count;
  // Folder for message-file names without a path (not owned; may be null).
  const char* folder;
};

#define LOG_CATALOGUE_MIN_BUCKETS 1009
#define LOG_CATALOGUE_PATH_MAX 510

extern "C" {

void log_catalogue_init(TLogCatalogue* catalogue);
// 0; 29 empty name, 30 no readable file, 32 CRC line mismatch, 17 open failure,
// 31 a file with errors or older than required, 10 no memory.
int log_catalogue_load(TLogCatalogue* catalogue, const char* name, const char* required_version);
// 33 when a set of exactly this name is loaded, 29 for an empty name, else 0.
int log_catalogue_has_set(const TLogCatalogue* catalogue, const char* name);
// 0, or 10 without rows or memory.
int lms_register_internal_set(TLogCatalogue* catalogue, const TLogMessageRow* rows, int count,
                              int app_type);
TLogMessageEntry* log_catalogue_find(TLogCatalogue* catalogue, int32_t id);
// 0, or 11 for an id not in the catalogue.
int log_catalogue_reassign(TLogCatalogue* catalogue, int32_t id, int level_number);
int log_catalogue_restore(TLogCatalogue* catalogue, int32_t id);
void log_catalogue_restore_all(TLogCatalogue* catalogue);
void log_catalogue_free(TLogCatalogue* catalogue);

// 0 and 4 give Standard, 1, 2, 3 and 5 stay, anything else gives 0.
int log_level_from_table(int level_number);
// The level's bit: 1 -> 1, 2 -> 2, 3 -> 4, 4 -> 8, 5 -> 16, else 0.
int log_level_bit(int level);
int log_priority_by_name(const char* text);
int log_category_by_name(const char* text);

}  // extern "C"

namespace log_test {
// Replace the allocation and the text open behind the catalogue (null restores them),
// so that tests can make them fail.
using calloc_t = void* (*)(size_t count, size_t size);
using fopen_t = FILE* (*)(const char* path, const char* mode);
void set_catalogue_calloc(calloc_t fn);
void set_catalogue_fopen(fopen_t fn);
}  // namespace log_test
