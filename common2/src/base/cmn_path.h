// Path splitting with "\", "/" and ":" as separators. Every output buffer given is made
// an empty text first and receives at most n characters and a terminator (n + 1 bytes);
// a null output buffer is skipped.
#pragma once

extern "C" {

// The part after the last separator (the whole path without one); answers its length.
int cmn_path_name(const char* path, char* output, int n);
// The file name's part after its last "." (empty without a dot); answers its length.
int cmn_path_ext(const char* path, char* output, int n);
// Folder up to and including the last separator, name without the extension and its
// dot, and extension. Answers 0, or -1 for a null path.
int cmn_path_split(const char* path, char* folder, char* name, char* extension, int n);

}  // extern "C"
