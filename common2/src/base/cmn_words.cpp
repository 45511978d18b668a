/*
 * Splits texts into separately allocated words and closes each array with a marker, by which the
 * other functions find its end without a count. Version comparison splits both texts at dots,
 * looks for the first differing pair and frees both arrays.
 */
#include "cmn_words.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn_string.h"
#include "tmalloc.h"

namespace {

bool is_end(const char* word) { return !word || strcmp(word, CMN_WORDS_END) == 0; }

}  // namespace

extern "C" {

int cmn_split_words(const char* text, char*** words, char separator) {
  if (!words) return -1;
  *words = nullptr;
  if (!text) return 0;
  // Empty words are kept: "a,,b" gives three words at ',' and an empty text gives one.
  size_t count = 1;
  for (const char* p = text; *p; ++p)
    if (*p == separator) ++count;
  char** array = static_cast<char**>(tcalloc(count + 1, sizeof(char*)));
  const char* start = text;
  for (size_t i = 0; i < count; ++i) {
    const char* end = start;
    while (*end && *end != separator) ++end;
    size_t length = static_cast<size_t>(end - start);
    char* word = static_cast<char*>(tmalloc(length + 1));
    memcpy(word, start, length);
    word[length] = '\0';
    array[i] = word;
    start = *end ? end + 1 : end;
  }
  // The marker is a heap copy so that cmn_free_words can release it like a word.
  array[count] = tstrdup(CMN_WORDS_END);
  *words = array;
  return static_cast<int>(count);
}

void cmn_free_words(char*** words) {
  if (!words || !*words) return;
  char** array = *words;
  size_t i = 0;
  for (; !is_end(array[i]); ++i) free(array[i]);
  free(array[i]);
  free(array);
  *words = nullptr;
}

void cmn_print_words(const char* title, char** words) {
  if (title) printf("%s\n", title);
  if (!words) return;
  for (int i = 0; !is_end(words[i]); ++i) printf("word %d = '%s'\n", i + 1, words[i]);
}

int cmn_version_compare(const char* a, const char* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  char** wa = nullptr;
  char** wb = nullptr;
  cmn_split_words(a, &wa, '.');
  cmn_split_words(b, &wb, '.');
  int result = 0;
  size_t i = 0;
  for (; !is_end(wa[i]) && !is_end(wb[i]); ++i) {
    result = cmn_strcmp_null(wa[i], wb[i]);
    if (result) break;
  }
  // With all shared parts equal, the version that ends first orders first: 1.2 comes before 1.2.0.
  if (result == 0) {
    bool a_ended = is_end(wa[i]);
    bool b_ended = is_end(wb[i]);
    if (a_ended != b_ended) result = a_ended ? -1 : 1;
  }
  cmn_free_words(&wa);
  cmn_free_words(&wb);
  return result;
}

}  // extern "C"
