// Word arrays: the words of a text split at a separator, each in its own allocation,
// followed by a slot holding a copy of CMN_WORDS_END. Every walker stops at the first
// element equal to that marker. Dotted versions compare through them.
#pragma once

// 15 printable characters that no configured word or version part contains.
#define CMN_WORDS_END "#~end-of-words~"

extern "C" {

// Stores the new array in *words (null for a null text) and answers the number of
// words, or -1 without an address for the array.
int cmn_split_words(const char* text, char*** words, char separator);
void cmn_free_words(char*** words);
// Prints the title as "%s\n" (unless null), then "word %d = '%s'\n" from 1.
void cmn_print_words(const char* title, char** words);
// -1, 0 or 1; the parts between dots compare as texts, so 1.10 orders before 1.9.
int cmn_version_compare(const char* a, const char* b);

}  // extern "C"
