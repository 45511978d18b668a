// Plain functions over the option lists (XKVList) that applications hand to the
// connection library: reading top-level options and those of the "transport",
// "application" and "proxy" sublists, building lists from command-line vectors and
// from "name=value;..." texts. No state; a list is used by one thread at a time.
#pragma once

typedef struct XKVList XKVList;

// Longest name or value of an option text.
#define CONN_OPTION_TEXT_MAX 255

extern "C" {

// The string value of a top-level option, else the default.
const char* conn_option_text(XKVList* list, const char* name, const char* fallback);
// The same inside the sublist "transport", "application" or "proxy"; the default
// when the sublist or the option is missing.
const char* conn_transport_option(XKVList* list, const char* name, const char* fallback);
const char* conn_application_option(XKVList* list, const char* name, const char* fallback);
const char* conn_proxy_option(XKVList* list, const char* name, const char* fallback);
// Adds an empty nested list under the name and returns it; null on failure.
XKVList* conn_add_sublist(XKVList* list, const char* name);

// Scans the vector from its second entry for the option: the entry after it (null
// when the option is the last entry), else the default.
const char* conn_arg_value(int count, char** vector, const char* option, const char* fallback);
// The entry at the index, or "1" past the end or for an entry beginning with "-".
const char* conn_arg_value_or_one(int count, char** vector, int index);
// Whether the text is longer than the prefix and starts with it.
int conn_has_prefix(const char* text, const char* prefix);
// Copies the span without leading and trailing blanks; 0, or -1 when the span is
// empty or does not fit with its terminator.
int conn_trim_copy(const char* text, int length, char* buffer, int size);
// Adds the pairs of "name=value;name=value" (blanks trimmed, a name alone gets "1").
// 0, or -1 when an argument is null or a part does not fit.
int conn_parse_option_text(const char* text, XKVList* list);

// Options of a listener or a client from a command-line vector; 0 or -1.
int conn_server_options_from_args(int count, char** vector, int backlog, XKVList* list);
int conn_client_options_from_args(int count, char** vector, XKVList* list);

}  // extern "C"
