/*
 * Builds connection option lists from command-line arguments or from a text of "name=value" items,
 * and looks options up with a fallback. Transport, application and proxy options live in nested
 * lists, and the builders and lookups use the same list names: "-transport-x 5" is stored as "x"
 * in "transport", where conn_transport_option finds it. Argument scans start at index 1, past the
 * program name. The builders fill the caller's list as they go, so a -1 partway can leave earlier
 * items in it.
 */
#include "conn_option_list.h"

#include <string.h>

#include "common2/src/base/xkvlist.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* sublist_option(XKVList* list, const char* sublist, const char* name, const char* fallback) {
  if (!list) return fallback;
  XKVList* nested = xkvlist_get_list(list, sublist, nullptr);
  if (!nested) return fallback;
  return conn_option_text(nested, name, fallback);
}

// The sublist of the name, made on first use.
XKVList* sublist_for(XKVList* list, const char* name) {
  XKVList* nested = xkvlist_get_list(list, name, nullptr);
  return nested ? nested : conn_add_sublist(list, name);
}

struct SublistPrefix {
  const char* prefix;
  const char* sublist;  // null: the key goes to the top level with the prefix kept
};

static const SublistPrefix kSublistPrefixes[] = {
    {"-transport-", "transport"},
    {"-application-", "application"},
    {"-proxy-", "proxy"},
    {"-addp-", nullptr},
};

// Every "-transport-<key>", "-application-<key>", "-proxy-<key>" and "-addp-<key>" of
// the vector.
int add_sublist_arguments(int count, char** vector, XKVList* list) {
  // The vector isn't checked for null here; both callers get this far only after conn_arg_value
  // has found "-port" in it.
  for (int i = 1; i < count; ++i) {
    const char* arg = vector[i];
    if (!arg) continue;
    for (const SublistPrefix& row : kSublistPrefixes) {
      if (!conn_has_prefix(arg, row.prefix)) continue;
      // The index isn't advanced past the value. The next turn looks at it too, but a value taken
      // here never starts with '-' and so matches no prefix.
      const char* value = conn_arg_value_or_one(count, vector, i + 1);
      if (row.sublist) {
        XKVList* nested = sublist_for(list, row.sublist);
        if (!nested) return -1;
        if (xkvlist_add_string(nested, arg + strlen(row.prefix), value) < 0) return -1;
      } else {
        // "-addp-timeout" becomes "addp-timeout".
        if (xkvlist_add_string(list, arg + 1, value) < 0) return -1;
      }
      break;
    }
  }
  return 0;
}

// A protocol already in the list wins over the argument, and that counts as success.
int add_protocol_argument(int count, char** vector, XKVList* list) {
  const char* protocol = conn_arg_value(count, vector, "-protocol", nullptr);
  if (!protocol || xkvlist_find(list, "protocol", nullptr)) return 0;
  return xkvlist_add_string(list, "protocol", protocol) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

const char* conn_option_text(XKVList* list, const char* name, const char* fallback) {
  if (!list || !name) return fallback;
  const char* text = xkvlist_get_string(list, name, nullptr);
  return text ? text : fallback;
}

const char* conn_transport_option(XKVList* list, const char* name, const char* fallback) {
  return sublist_option(list, "transport", name, fallback);
}

const char* conn_application_option(XKVList* list, const char* name, const char* fallback) {
  return sublist_option(list, "application", name, fallback);
}

const char* conn_proxy_option(XKVList* list, const char* name, const char* fallback) {
  return sublist_option(list, "proxy", name, fallback);
}

// Doesn't look for an existing list of that name; sublist_for does so first. When the add fails,
// the new list belongs to nobody else and is freed here.
XKVList* conn_add_sublist(XKVList* list, const char* name) {
  if (!list || !name) return nullptr;
  XKVList* nested = xkvlist_new();
  if (!nested) return nullptr;
  if (xkvlist_add_list_ref(list, name, nested) < 0) {
    xkvlist_free(nested);
    return nullptr;
  }
  return nested;
}

// The first match decides, and its value may start with '-': "-port -host" gives "-host" as the
// port.
const char* conn_arg_value(int count, char** vector, const char* option, const char* fallback) {
  if (!vector || !option) return fallback;
  for (int i = 1; i < count; ++i) {
    if (!vector[i] || strcmp(vector[i], option) != 0) continue;
    // An option without its value has none, whatever the default says.
    return i + 1 < count ? vector[i + 1] : nullptr;
  }
  return fallback;
}

// Lets a switch stand without a value: at the end, or before another switch, it reads as "1". A
// negative number looks like a switch too, so "-5" also gives "1".
const char* conn_arg_value_or_one(int count, char** vector, int index) {
  if (!vector || index < 0 || index >= count || !vector[index] || vector[index][0] == '-') return "1";
  return vector[index];
}

int conn_has_prefix(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  size_t n = strlen(prefix);
  // Text equal to the prefix doesn't count, so "-proxy-" alone never yields an empty key.
  return strlen(text) > n && strncmp(text, prefix, n) == 0;
}

// Reads at most length characters, so the text needs no terminator there. " ab " with length 4
// gives start 1, end 3 and n 2, and needs a buffer of 3. Blank text and text too long both give -1
// with the buffer untouched.
int conn_trim_copy(const char* text, int length, char* buffer, int size) {
  if (!text || !buffer || length <= 0 || size <= 0) return -1;
  int start = 0;
  int end = length;
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  int n = end - start;
  if (n == 0 || n + 1 > size) return -1;
  memcpy(buffer, text + start, static_cast<size_t>(n));
  buffer[n] = '\0';
  return 0;
}

// "a=1; b" stores a as "1" and b as "1". An item with a blank name, such as "=5", stops the parse
// with -1, and the items before it stay in the list.
int conn_parse_option_text(const char* text, XKVList* list) {
  if (!text || !list) return -1;
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, ';');
    if (!end) end = p + strlen(p);
    // The search ends with the item, so an '=' in a later item isn't taken for this one. The first
    // '=' splits: "a=b=c" gives a the value "b=c".
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    const char* nameEnd = equals ? equals : end;
    char name[CONN_OPTION_TEXT_MAX + 1];
    char value[CONN_OPTION_TEXT_MAX + 1];
    bool blankItem = true;
    for (const char* c = p; c < end; ++c)
      if (!is_blank(*c)) blankItem = false;
    // Empty items (";;", a trailing ";") carry nothing.
    if (!blankItem) {
      if (conn_trim_copy(p, static_cast<int>(nameEnd - p), name, sizeof(name)) != 0) return -1;
      if (equals) {
        if (conn_trim_copy(equals + 1, static_cast<int>(end - equals - 1), value, sizeof(value)) != 0) {
          // "name=" keeps an empty value; a value too long stops the parse.
          int span = static_cast<int>(end - equals - 1);
          bool empty = true;
          for (int i = 0; i < span; ++i)
            if (!is_blank(equals[1 + i])) empty = false;
          if (!empty) return -1;
          value[0] = '\0';
        }
      } else {
        strcpy(value, "1");
      }
      if (xkvlist_add_string(list, name, value) < 0) return -1;
    }
    // Steps over a ';' but stays on the terminator, so the loop ends without reading past the
    // text.
    p = *end ? end + 1 : end;
  }
  return 0;
}

int conn_server_options_from_args(int count, char** vector, int backlog, XKVList* list) {
  if (!list) return -1;
  const char* port = conn_arg_value(count, vector, "-port", nullptr);
  if (!port) return -1;
  if (xkvlist_add_string(list, "port", port) < 0) return -1;
  // A backlog of 0 is left out of the list instead of being stored as 0.
  if (backlog != 0 && xkvlist_add_int(list, "backlog", backlog) < 0) return -1;
  if (add_protocol_argument(count, vector, list) != 0) return -1;
  return add_sublist_arguments(count, vector, list);
}

int conn_client_options_from_args(int count, char** vector, XKVList* list) {
  if (!list) return -1;
  const char* port = conn_arg_value(count, vector, "-port", nullptr);
  const char* host = conn_arg_value(count, vector, "-host", nullptr);
  // Both are checked before the first add, so a missing host or port leaves the list as it was.
  if (!port || !host) return -1;
  if (xkvlist_add_string(list, "host", host) < 0) return -1;
  if (xkvlist_add_string(list, "port", port) < 0) return -1;
  if (add_protocol_argument(count, vector, list) != 0) return -1;
  return add_sublist_arguments(count, vector, list);
}

}  // extern "C"
