// The configuration file module: one file loaded into memory as an ordered list of named
// sections, each an ordered list of options (name, value, comment lines), with lookups,
// changes, a print for people and write-back. Two file formats are read: the sectioned
// format ("[section]" lines, "name = value" lines, "#" and ";" comment lines kept for the
// write-back) and the older word format ("server" or "section" name, "option" name value).
//
// The state is module-wide (the current list and its name, a cache of other loaded
// configurations, the option cursor, the trailing comment lines) and unguarded: one thread
// uses the module. Names compare exactly, letter case included. Texts it answers belong to
// the module and stay valid until their option or section is changed or freed.
#pragma once
#include <stdio.h>

typedef struct XKVList XKVList;

// Called per option by conf_for_each_option; a non-zero answer stops the walk. It must
// not change the section it walks, apart from deleting the option it was given.
typedef int (*conf_option_fn)(const char* name, const char* value);

extern "C" {

// Loading. A file name of none means "<PLEXSRV_HOME or .>/plexsrv.cfg".
int conf_set_name(const char* file_name);
int read_config_from_file(const char* file_name);
int conf_read_file(FILE* file);
int conf_reload(const char* file_name);
int conf_switch(const char* name);
const char* conf_get_name(void);

// Lookups.
const char* conf_get_option(const char* section, const char* option);
int conf_has_section(const char* section);
const char* conf_section_at(int index);
const char* conf_prev_section(const char* section);
const char* conf_next_option(const char* section, const char* option);
const char* conf_find_server(const char* home_location, const char* server_type);
int conf_for_each_option(const char* section, conf_option_fn fn);
XKVList* conf_get_section_list(const char* section);

// Changes: 0 when done, -1 when nothing was done.
int conf_set_option(const char* section, const char* option, const char* value);
int conf_delete_option(const char* section, const char* option);

// Output and release. conf_write_file writes to standard output for a name of none.
int conf_print(FILE* stream);
int conf_write_file(const char* file_name);
int conf_free(void);

}  // extern "C"

namespace cmn_test {
// Failures are reported through cmn_log only while verbose is on (off by default).
void conf_set_verbose(bool on);
// Frees the whole module state (current list and name, cache, cursors, trailing
// comments), so that tests start from nothing.
void conf_reset();
}  // namespace cmn_test
