#include "conf_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cmn_log.h"
#include "tmalloc.h"
#include "xkvlist.h"

namespace {

// Longest word of the word format.
constexpr size_t kMaxWord = 10239;

struct conf_option {
  char* name;
  char* value;    // none after conf_set_option with none
  char* comment;  // comment lines that preceded it, or none
  conf_option* next;
};

struct conf_section {
  char* name;
  char* comment;
  conf_option* first;
  conf_section* next;
};

struct conf_cache_entry {
  char* name;  // none is a name too: the default file's configuration
  conf_section* list;
  conf_cache_entry* next;
};

conf_section* g_list = nullptr;
char* g_name = nullptr;
char* g_trailing = nullptr;
conf_cache_entry* g_cache = nullptr;
conf_section* g_section_cursor = nullptr;
conf_option* g_option_cursor = nullptr;
bool g_verbose = false;

// ---- nodes ----

void free_option(conf_option* o) {
  free(o->name);
  free(o->value);
  free(o->comment);
  free(o);
}

void free_list(conf_section* s) {
  while (s) {
    conf_section* next_section = s->next;
    for (conf_option* o = s->first; o;) {
      conf_option* next_option = o->next;
      free_option(o);
      o = next_option;
    }
    free(s->name);
    free(s->comment);
    free(s);
    s = next_section;
  }
}

// Every change of the current list that can free nodes drops the cursors with it.
void drop_cursors() {
  g_section_cursor = nullptr;
  g_option_cursor = nullptr;
}

conf_section* new_section(const char* name, char* comment) {
  conf_section* s = static_cast<conf_section*>(tmalloc(sizeof(conf_section)));
  s->name = tstrdup(name);
  s->comment = comment;
  s->first = nullptr;
  s->next = nullptr;
  return s;
}

conf_option* new_option(const char* name, const char* value, char* comment) {
  conf_option* o = static_cast<conf_option*>(tmalloc(sizeof(conf_option)));
  o->name = tstrdup(name);
  o->value = tstrdup(value);
  o->comment = comment;
  o->next = nullptr;
  return o;
}

void append_section(conf_section* s) {
  conf_section** at = &g_list;
  while (*at) at = &(*at)->next;
  *at = s;
}

void append_option(conf_section* s, conf_option* o) {
  conf_option** at = &s->first;
  while (*at) at = &(*at)->next;
  *at = o;
}

conf_section* find_section(const char* name) {
  if (!name) return nullptr;
  for (conf_section* s = g_list; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) return s;
  return nullptr;
}

conf_option* find_option(const conf_section* s, const char* name) {
  if (!s || !name) return nullptr;
  for (conf_option* o = s->first; o; o = o->next)
    if (o->name && strcmp(o->name, name) == 0) return o;
  return nullptr;
}

bool same_name(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// ---- texts ----

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* skip_blanks(char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Leading blanks and tabs go, and trailing blanks, tabs, carriage returns and line feeds.
char* trim(char* p) {
  p = skip_blanks(p);
  size_t n = strlen(p);
  while (n > 0 && (is_blank(p[n - 1]) || p[n - 1] == '\r' || p[n - 1] == '\n')) --n;
  p[n] = '\0';
  return p;
}

// Comment lines gather here until a section or option takes them; grown by doubling, as
// a file may hold many of them in a row.
struct comment_block {
  char* text = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  void add(const char* line) {
    size_t n = strlen(line);
    if (length + n + 1 > capacity) {
      size_t wanted = capacity ? capacity : 128;
      while (wanted < length + n + 1) wanted *= 2;
      char* grown = static_cast<char*>(tmalloc(wanted));
      if (text) memcpy(grown, text, length);
      free(text);
      text = grown;
      capacity = wanted;
    }
    memcpy(text + length, line, n + 1);
    length += n;
  }

  // Hands the block over (none when empty) and starts a new one.
  char* take() {
    char* t = text;
    text = nullptr;
    length = capacity = 0;
    return t;
  }
};

char* default_file_name() {
  const char* home = getenv("PLEXSRV_HOME");
  if (!home) home = ".";
  size_t n = strlen(home) + sizeof "/plexsrv.cfg";
  char* name = static_cast<char*>(tmalloc(n));
  snprintf(name, n, "%s/plexsrv.cfg", home);
  return name;
}

// Whole lines, however long: a line split in two would read back as two options, and
// one cut short would lose its line break. A NUL byte ends the text of its line only:
// the rest of that line is dropped and its line break kept, so that the next line
// stays a line of its own when the file is written back.
struct line_reader {
  FILE* f;
  char* line = nullptr;
  size_t capacity = 0;

  explicit line_reader(FILE* file) : f(file) {}
  ~line_reader() { free(line); }
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // The next line with its line break, or none at the end of the file.
  char* next() {
    ssize_t n = getline(&line, &capacity, f);
    if (n < 0) return nullptr;
    size_t length = static_cast<size_t>(n);
    size_t text = strlen(line);
    if (text < length) {
      size_t end = length;
      if (end > text && line[end - 1] == '\n') {
        --end;
        if (end > text && line[end - 1] == '\r') --end;
      }
      memmove(line + text, line + end, length - end + 1);
    }
    return line;
  }
};

// ---- the sectioned format ----

enum conf_format { kWrongFormat, kSectioned, kWords };

conf_format detect_format(FILE* f) {
  line_reader lines(f);
  while (char* line = lines.next()) {
    const char* p = trim(line);
    if (*p == '\0' || *p == ';' || *p == '#') continue;
    if (*p == '[') return kSectioned;
    return strncmp(p, "server", 6) == 0 ? kWords : kWrongFormat;
  }
  return kWrongFormat;
}

// Lines are told apart by their first character after leading blanks and tabs, as the
// format detection does, so that an indented comment stays a comment and a line of
// blanks adds no option of empty name.
int read_sectioned(FILE* f) {
  line_reader lines(f);
  comment_block pending;
  conf_section* open = nullptr;
  while (char* line = lines.next()) {
    char* p = skip_blanks(line);
    if (*p == '\0' || *p == '\n' || *p == '\r') continue;
    if (*p == ';' || *p == '#') {
      pending.add(line);
      continue;
    }
    if (*p == '[') {
      // Without "]" the name ends at the line break, so that it never holds one.
      char* name = p + 1;
      name[strcspn(name, "]\r\n")] = '\0';
      conf_section* s = find_section(name);
      if (!s) {
        s = new_section(name, pending.take());
        append_section(s);
      }
      open = s;
      continue;
    }
    if (!open) continue;
    p[strcspn(p, "\r\n")] = '\0';
    char* eq = strchr(p, '=');
    const char* name;
    const char* value;
    if (eq) {
      *eq = '\0';
      name = trim(p);
      value = trim(eq + 1);
    } else {
      name = value = trim(p);
    }
    append_option(open, new_option(name, value, pending.take()));
  }
  free(g_trailing);
  g_trailing = pending.take();
  return 0;
}

// ---- the word format ----

struct word_reader {
  FILE* f;
  int line = 1;
  char word[kMaxWord + 1];

  explicit word_reader(FILE* file) : f(file) {}

  static bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // 1 with a word, 0 at the end of the file, -1 for a word too long to hold.
  int next() {
    int c;
    while ((c = getc(f)) != EOF && is_separator(c))
      if (c == '\n') ++line;
    if (c == EOF) return 0;
    size_t n = 0;
    while (c != EOF && !is_separator(c)) {
      if (n == kMaxWord) return -1;
      word[n++] = static_cast<char>(c);
      c = getc(f);
    }
    word[n] = '\0';
    if (c != EOF) ungetc(c, f);
    return 1;
  }

  // The next word that is not a comment: where a keyword or a name is expected, a word
  // that begins with "#" or ";" comments out the rest of its line.
  int next_significant() {
    for (;;) {
      int r = next();
      if (r != 1 || (word[0] != '#' && word[0] != ';')) return r;
      int c;
      while ((c = getc(f)) != EOF && c != '\n') {
      }
      if (c == '\n') ++line;
    }
  }
};

int syntax_error(const word_reader& r) {
  if (g_verbose) cmn_log(0, "conf_read_file: syntax error(line %d)\n", r.line);
  return -1;
}

}  // namespace

extern "C" {

// ---- loading ----

int conf_read_file(FILE* file) {
  if (!file) return -1;
  word_reader reader(file);
  word_reader* r = &reader;
  int result = 0;
  for (;;) {
    int got = r->next_significant();
    if (got == 0) break;
    if (got < 0) {
      result = syntax_error(*r);
      break;
    }
    if (strcmp(r->word, "server") == 0 || strcmp(r->word, "section") == 0) {
      if (r->next_significant() != 1) {
        result = syntax_error(*r);
        break;
      }
      conf_section* s = new_section(r->word, nullptr);
      s->next = g_list;
      g_list = s;
    } else if (strcmp(r->word, "option") == 0) {
      if (!g_list || r->next_significant() != 1) {
        result = syntax_error(*r);
        break;
      }
      char* name = tstrdup(r->word);
      if (r->next() != 1) {
        free(name);
        result = syntax_error(*r);
        break;
      }
      conf_option* o = new_option(name, r->word, nullptr);
      free(name);
      o->next = g_list->first;
      g_list->first = o;
    } else {
      result = syntax_error(*r);
      break;
    }
  }
  return result;
}

int read_config_from_file(const char* file_name) {
  char* path = file_name ? tstrdup(file_name) : default_file_name();
  int result = -1;
  FILE* f = nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    f = fdopen(fd, "r");
    if (!f) close(fd);
  }
  if (!f) {
    if (g_verbose) cmn_log(0, "read_config_from_file: can't open \"%s\"\n", path);
  } else {
    conf_format format = detect_format(f);
    if (format == kWrongFormat) {
      if (g_verbose) cmn_log(0, "read_config_from_file: wrong format of file \"%s\"\n", path);
    } else {
      rewind(f);
      result = format == kSectioned ? read_sectioned(f) : conf_read_file(f);
    }
    fclose(f);
  }
  free(path);
  return result;
}

int conf_set_name(const char* file_name) {
  if (g_list) return 0;
  free(g_name);
  g_name = tstrdup(file_name);
  return read_config_from_file(file_name);
}

int conf_reload(const char* file_name) {
  conf_section* previous = g_list;
  drop_cursors();
  g_list = nullptr;
  int result = read_config_from_file(file_name);
  if (result < 0) {
    free_list(g_list);
    g_list = previous;
  } else {
    free_list(previous);
  }
  return result;
}

int conf_switch(const char* name) {
  if (same_name(name, g_name)) return 1;
  drop_cursors();

  // File the current list under the current name.
  conf_cache_entry* filed = g_cache;
  while (filed && !same_name(filed->name, g_name)) filed = filed->next;
  if (filed) {
    free_list(filed->list);
    filed->list = g_list;
    free(g_name);
  } else {
    filed = static_cast<conf_cache_entry*>(tmalloc(sizeof(conf_cache_entry)));
    filed->name = g_name;
    filed->list = g_list;
    filed->next = g_cache;
    g_cache = filed;
  }
  g_list = nullptr;
  g_name = nullptr;

  // A cached list leaves the cache as it becomes current, so that one list never has
  // two owners; switching away files it again.
  for (conf_cache_entry** at = &g_cache; *at; at = &(*at)->next) {
    conf_cache_entry* e = *at;
    if (!same_name(e->name, name)) continue;
    *at = e->next;
    g_list = e->list;
    g_name = e->name;
    free(e);
    return 0;
  }
  return conf_set_name(name);
}

const char* conf_get_name(void) { return g_name; }

// ---- lookups ----

const char* conf_get_option(const char* section, const char* option) {
  conf_option* o = find_option(find_section(section), option);
  return o ? o->value : nullptr;
}

int conf_has_section(const char* section) { return find_section(section) ? 1 : 0; }

const char* conf_section_at(int index) {
  if (index < 0) return nullptr;
  conf_section* s = g_list;
  while (s && index-- > 0) s = s->next;
  return s ? s->name : nullptr;
}

const char* conf_prev_section(const char* section) {
  if (!g_list) return nullptr;
  conf_section* before = nullptr;
  conf_section* s = g_list;
  for (; s->next; s = s->next) {
    if (section && s->name && strcmp(s->name, section) == 0) return before ? before->name : nullptr;
    before = s;
  }
  // s is the last section now.
  if (section && s->name && strcmp(s->name, section) == 0) return before ? before->name : nullptr;
  return s->name;
}

const char* conf_next_option(const char* section, const char* option) {
  if (!section && !option) return nullptr;
  if (section) {
    conf_section* s = find_section(section);
    // The option cursor always lies in the selected section; an answer never comes
    // from another section's options.
    if (s != g_section_cursor) g_option_cursor = nullptr;
    g_section_cursor = s;
    if (!s) return nullptr;
  }
  if (!option) {
    g_option_cursor = g_section_cursor ? g_section_cursor->first : nullptr;
  } else if (g_option_cursor) {
    if (strcmp(g_option_cursor->name, option) == 0) g_option_cursor = g_option_cursor->next;
  } else {
    conf_option* o = find_option(g_section_cursor, option);
    g_option_cursor = o ? o->next : nullptr;
  }
  return g_option_cursor ? g_option_cursor->name : nullptr;
}

const char* conf_find_server(const char* home_location, const char* server_type) {
  if (!home_location || !server_type) return nullptr;
  for (conf_section* s = g_list; s; s = s->next) {
    bool home = false;
    bool type = false;
    for (conf_option* o = s->first; o; o = o->next) {
      if (!o->name || !o->value) continue;
      if (strcmp(o->name, "home-location") == 0 && strcmp(o->value, home_location) == 0) home = true;
      if (strcmp(o->name, "server-type") == 0 && strcmp(o->value, server_type) == 0) type = true;
    }
    if (home && type) return s->name;
  }
  return nullptr;
}

int conf_for_each_option(const char* section, conf_option_fn fn) {
  conf_section* s = find_section(section);
  if (!s) return 1;
  if (!fn) return -1;
  for (conf_option* o = s->first; o;) {
    conf_option* next = o->next;
    int r = fn(o->name, o->value);
    if (r != 0) return r;
    o = next;
  }
  return 0;
}

XKVList* conf_get_section_list(const char* section) {
  conf_section* s = find_section(section);
  if (!s) return nullptr;
  XKVList* list = xkvlist_new();
  for (conf_option* o = s->first; o; o = o->next) xkvlist_add_string(list, o->name, o->value);
  return list;
}

// ---- changes ----

int conf_set_option(const char* section, const char* option, const char* value) {
  if (!section || !option) return -1;
  // Copied first: the value may be the option's own text.
  char* copy = tstrdup(value);
  conf_section* s = find_section(section);
  if (!s) {
    s = new_section(section, nullptr);
    append_section(s);
  }
  conf_option* o = find_option(s, option);
  if (!o) {
    o = new_option(option, nullptr, nullptr);
    append_option(s, o);
  }
  free(o->value);
  o->value = copy;
  return 0;
}

int conf_delete_option(const char* section, const char* option) {
  conf_section* s = find_section(section);
  if (!s || !option) return -1;
  for (conf_option** at = &s->first; *at; at = &(*at)->next) {
    conf_option* o = *at;
    if (strcmp(o->name, option) != 0) continue;
    *at = o->next;
    if (g_option_cursor == o) g_option_cursor = nullptr;
    free_option(o);
    return 0;
  }
  return -1;
}

// ---- output and release ----

int conf_print(FILE* stream) {
  if (!stream) return -1;
  if (!g_list) {
    fputs("server_list is empty\n", stream);
    return 0;
  }
  for (conf_section* s = g_list; s; s = s->next) {
    fprintf(stream, "server-name: %s\n", s->name ? s->name : "unknown");
    fprintf(stream, "server-comment: %s\n", s->comment ? s->comment : "empty");
    for (conf_option* o = s->first; o; o = o->next) {
      fprintf(stream, "  option: %s,\t", o->name ? o->name : "unknown");
      fprintf(stream, "value %s\t", o->value ? o->value : "unknown");
      fprintf(stream, "comment %s\n", o->comment ? o->comment : "empty");
    }
    fputs("\n", stream);
  }
  return 0;
}

int conf_write_file(const char* file_name) {
  FILE* f = stdout;
  if (file_name) {
    // Never through a symbolic link, and never inherited by a started program.
    int fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
      if (g_verbose) cmn_log(0, "conf_write_file: can't open file '%s'\n", file_name);
      return -1;
    }
  }
  for (conf_section* s = g_list; s; s = s->next) {
    if (s->name) {
      if (s->comment) fputs(s->comment, f);
      fprintf(f, "[%s]\n", s->name);
    }
    for (conf_option* o = s->first; o; o = o->next) {
      if (o->comment) fputs(o->comment, f);
      if (s->name && o->name && o->value) fprintf(f, "%s=%s\n", o->name, o->value);
    }
    if (s->name) fputs("\n", f);
  }
  if (g_trailing) fputs(g_trailing, f);
  // A full disk must not pass for a written file.
  bool failed = ferror(f) != 0;
  if (f == stdout)
    failed = fflush(f) != 0 || failed;
  else
    failed = fclose(f) != 0 || failed;
  return failed ? -1 : 0;
}

int conf_free(void) {
  drop_cursors();
  free_list(g_list);
  g_list = nullptr;
  return 0;
}

}  // extern "C"

namespace cmn_test {

void conf_set_verbose(bool on) { g_verbose = on; }

void conf_reset() {
  conf_free();
  while (g_cache) {
    conf_cache_entry* next = g_cache->next;
    free_list(g_cache->list);
    free(g_cache->name);
    free(g_cache);
    g_cache = next;
  }
  free(g_name);
  g_name = nullptr;
  free(g_trailing);
  g_trailing = nullptr;
  g_verbose = false;
}

}  // namespace cmn_test
