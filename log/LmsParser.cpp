/*
 * Parses a catalogue in one forward pass made entirely by the constructor: the header, then the
 * records, then the checks over the collected entries. The reading helpers share the stream and
 * consume a line's whole ending, which keeps the line count right. A bad line does not stop the
 * pass; it goes through Say to Report, which counts errors in m_errors. A fatal header condition
 * is not counted but leaves the set name null, so Usable looks at both.
 */
#include "LmsParser.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log_scan_format.h"
#include "common2/src/base/tmalloc.h"

namespace {

const int kGrowth = 100;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool is_line_end(int c) { return c == '\r' || c == '\n'; }

// A whole decimal number in int range, nothing left over.
bool whole_number(const char* text, int32_t* value) {
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // Empty text fails because end stays at text, 12x because end stops at the x, and 2147483648
  // because it fits long long but not int.
  if (end == text || *end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = int32_t(v);
  return true;
}

// Indexed by Severity, so the order must follow that enum. kRecordError and kError read the same
// and differ in how Report counts them.
const char* const kPrefixes[] = {
    "Warning '%s': ",
    "Error '%s': ",
    "Error '%s': ",
    "Fatal error '%s': ",
};

}  // namespace

LmsParser::LmsParser(FILE* stream, const char* file_name, bool strict, bool lenient)
    : m_stream(stream),
      m_file_name(tstrdup(file_name ? file_name : "")),
      m_format_number(0),
      m_set_name(nullptr),
      m_file_version(nullptr),
      m_app_type(nullptr),
      m_entries(nullptr),
      m_count(0),
      m_capacity(0),
      m_errors(0),
      m_strict(strict),
      m_lenient(lenient) {
  m_format[0] = 0;
  if (!m_stream) {
    Say(kError, "Invalid lms header\n");
    return;
  }
  // A failed header does not keep the records from being read, so their problems show up in the
  // same run.
  ReadHeader();
  ReadRecords();
  Check();
}

LmsParser::~LmsParser() {
  for (int i = 0; i < m_count; ++i) {
    free(m_entries[i].priority);
    free(m_entries[i].name);
    free(m_entries[i].format);
    free(m_entries[i].category);
  }
  free(m_entries);
  free(m_set_name);
  free(m_file_version);
  free(m_app_type);
  free(m_file_name);
}

LogLmsParser::~LogLmsParser() {}

void LmsParser::Print(const char* format, va_list args) { vfprintf(stderr, format, args); }

// Only kError and, unless lenient, kRecordError raise m_errors. A severity out of range becomes
// kError first, which also keeps the prefix index inside the table.
void LmsParser::Report(int severity, const char* format, va_list args) {
  if (severity < kWarning || severity > kFatal) severity = kError;
  const char* prefix = kPrefixes[severity];
  if (severity == kRecordError && m_lenient) prefix = kPrefixes[kWarning];
  const bool counted = severity == kError || (severity == kRecordError && !m_lenient);
  if (counted) ++m_errors;
  // The prefix goes through Print too, so a subclass sees every byte.
  auto print = [this](const char* f, ...) {
    va_list a;
    va_start(a, f);
    Print(f, a);
    va_end(a);
  };
  print(prefix, m_file_name);
  Print(format, args);
}

void LmsParser::Say(int severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(severity, format, args);
  va_end(args);
}

// Consumes the LF of a CR LF pair after c.
void LmsParser::EndOfLine(int c) {
  // A lone CR is a full line end, so a next character other than LF is pushed back as the start of
  // the following line.
  if (c != '\r') return;
  const int next = getc(m_stream);
  if (next != '\n' && next != EOF) ungetc(next, m_stream);
}

void LmsParser::SkipLine() {
  int c;
  while ((c = getc(m_stream)) != EOF && !is_line_end(c)) {
  }
  EndOfLine(c);
}

void LmsParser::ReadHeader() {
  // Files written with CR LF after the CRC line still start their header here.
  int c;
  while ((c = getc(m_stream)) != EOF && is_line_end(c)) {
  }
  if (c == EOF) {
    Say(kError, "Invalid lms header\n");
    return;
  }
  char line[LMS_FIELD_MAX + 1];
  int n = 0;
  bool ended = false;
  for (; c != EOF; c = getc(m_stream)) {
    if (is_line_end(c)) {
      EndOfLine(c);
      ended = true;
      break;
    }
    // An overlong header is cut and its rest skipped. ended stays false, which gets it reported,
    // and the records still start on the next line.
    if (n == LMS_FIELD_MAX) {
      SkipLine();
      break;
    }
    line[n++] = char(c);
  }
  line[n] = 0;
  if (!ended) Say(kError, "Invalid LMS header\n");
  if (strncmp(line, "LMS|", 4) != 0) Say(kError, "Invalid file signature\n");
  if (n >= 8 && strncmp(line + 4, "7.0|", 4) == 0) {
    m_format_number = 0x700;
  } else if (n >= 8 && strncmp(line + 4, "1.0|", 4) == 0) {
    m_format_number = 0x100;
  } else {
    Say(kError, "Unsupported lms version\n");
  }
  if (n >= 7) {
    memcpy(m_format, line + 4, 3);
    m_format[3] = 0;
  }
  // In LMS|7.0|Set|1.2|APP the name starts at index 8, the version after the next bar and the type
  // after the one behind it. A line under 8 characters puts name on the terminator, so no bar is
  // found.
  char* name = n >= 8 ? line + 8 : line + n;
  char* bar = strchr(name, '|');
  if (!bar) {
    Say(kFatal, "LMS File version not found\n");
    return;
  }
  char* version = bar + 1;
  bar = strchr(version, '|');
  if (!bar) {
    Say(kFatal, "LMS File type not found\n");
    return;
  }
  char* type = bar + 1;
  if (type[0] == '*' && type[1]) {
    Say(kFatal, "Unexpected char %.2x in file type\n", (unsigned char)type[1]);
    return;
  }
  *bar = 0;
  *strchr(name, '|') = 0;
  // Reached only when all three parts were found, so these members are either all set or all null.
  m_set_name = tstrdup(name);
  m_file_version = tstrdup(version);
  m_app_type = tstrdup(type);
}

// c is the first character, already read by the caller. An overlong field is still read to its
// end, keeping the first LMS_FIELD_MAX characters, so the stream stands at the right place even
// when the result is false.
bool LmsParser::ReadField(int c, bool bar_ends, char* field, End* end) {
  int n = 0;
  bool fits = true;
  for (;; c = getc(m_stream)) {
    if (c == EOF) {
      *end = kEndOfFile;
      break;
    }
    if (is_line_end(c)) {
      EndOfLine(c);
      *end = kLineEnd;
      break;
    }
    if (bar_ends && c == '|') {
      *end = kBar;
      break;
    }
    if (n < LMS_FIELD_MAX)
      field[n++] = char(c);
    else
      fits = false;
  }
  field[n] = 0;
  return fits;
}

void LmsParser::ReadRecords() {
  // Every branch below consumes one whole line with its ending, so line goes up once per turn.
  int line = 2;
  int c;
  while ((c = getc(m_stream)) != EOF) {
    if (c == ';' || is_blank(c)) {
      SkipLine();
    } else if (is_line_end(c)) {
      EndOfLine(c);
    } else {
      ReadRecord(c, line);
    }
    ++line;
  }
}

void LmsParser::ReadRecord(int first, int line) {
  char id_text[LMS_FIELD_MAX + 1], priority[LMS_FIELD_MAX + 1], name[LMS_FIELD_MAX + 1];
  char format[LMS_FIELD_MAX + 1], category[LMS_FIELD_MAX + 1];
  End end = kBar;
  // After an error the rest of the line goes unread.
  auto fail = [&](const char* message, const char* text) {
    if (text)
      Say(kRecordError, message, text, line);
    else
      Say(kRecordError, message, line);
    // If the last field stopped at a line end, that line is already consumed, and skipping again
    // would lose the next record.
    if (end == kBar) SkipLine();
  };
  if (!ReadField(first, true, id_text, &end) || end != kBar) {
    fail("Invalid message id, line %d skipped\n", nullptr);
    return;
  }
  int32_t id = 0, real_id = 0;
  // 12=34 gives id 12 and real_id 34; a plain 12 gives 12 for both.
  char* equals = strchr(id_text, '=');
  if (equals) {
    *equals = 0;
    if (!whole_number(equals + 1, &real_id)) {
      fail("Invalid real message id '%s', line %d skipped\n", equals + 1);
      return;
    }
  }
  if (!whole_number(id_text, &id)) {
    fail("Invalid message id '%s', line %d skipped\n", id_text);
    return;
  }
  if (!equals) real_id = id;
  if (!ReadField(getc(m_stream), true, priority, &end) || end != kBar) {
    fail("Invalid message type, line %d\n", nullptr);
    return;
  }
  if (!ReadField(getc(m_stream), true, name, &end) || end != kBar) {
    fail("Invalid message name, line %d\n", nullptr);
    return;
  }
  // The format may be the last field, so unlike those before it, it may also stop at a line end or
  // the end of the file.
  if (!ReadField(getc(m_stream), true, format, &end)) {
    fail("Invalid message format, line %d\n", nullptr);
    return;
  }
  bool has_category = false;
  if (end == kBar) {
    has_category = true;
    if (!ReadField(getc(m_stream), true, category, &end)) {
      fail("Invalid message category, line %d\n", nullptr);
      return;
    }
    // Nothing is defined after the category: the rest of the line is passed over.
    if (end == kBar) SkipLine();
  }
  AddEntry(line, id, real_id, priority, name, format, has_category ? category : nullptr);
}

void LmsParser::AddEntry(int line, int id, int real_id, const char* priority, const char* name,
                         const char* format, const char* category) {
  // Capacity goes from 0 to 100 to 200 and so on. Growing moves the table, so no reference to an
  // entry may be kept across this call.
  if (m_count == m_capacity) {
    LmsEntry* grown =
        static_cast<LmsEntry*>(tmalloc(sizeof(LmsEntry) * size_t(m_capacity + kGrowth)));
    if (m_count) memcpy(grown, m_entries, sizeof(LmsEntry) * size_t(m_count));
    free(m_entries);
    m_entries = grown;
    m_capacity += kGrowth;
  }
  LmsEntry& e = m_entries[m_count++];
  e.line = line;
  e.id = id;
  e.real_id = real_id;
  e.priority = tstrdup(priority);
  e.name = tstrdup(name);
  e.format = tstrdup(format);
  e.category = category ? tstrdup(category) : nullptr;
}

void LmsParser::Check() {
  if (m_count == 0) {
    Say(kWarning, "No message defined\n");
    return;
  }
  LmsEntry* begin = m_entries;
  LmsEntry* end = m_entries + m_count;
  // Sorting puts equal ids side by side, so comparing neighbours is enough; three equal ids give
  // two reports. The stable sort keeps file order, so the lower line is named first.
  std::stable_sort(begin, end, [](const LmsEntry& a, const LmsEntry& b) { return a.id < b.id; });
  for (int i = 1; i < m_count; ++i)
    if (m_entries[i - 1].id == m_entries[i].id)
      Say(kError, "Duplicate message id in line %d and line %d\n", m_entries[i - 1].line,
          m_entries[i].line);
  // Equal names keep the id order of the sort above, so here the first line named can be the later
  // one in the file.
  std::stable_sort(begin, end, [](const LmsEntry& a, const LmsEntry& b) {
    return strcmp(a.name, b.name) < 0;
  });
  for (int i = 1; i < m_count; ++i)
    if (strcmp(m_entries[i - 1].name, m_entries[i].name) == 0)
      Say(kError, "Duplicate message name in line %d and line %d\n", m_entries[i - 1].line,
          m_entries[i].line);

  static const char* const kCurrent[] = {"DEBUG", "TRACE", "INTERACTION", "STANDARD", "ALARM"};
  static const char* const kObsolete[] = {"INFO", "WARNING", "ERROR"};
  auto listed = [](const char* text, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (strcmp(text, list[i]) == 0) return true;
    return false;
  };
  for (int i = 0; i < m_count; ++i) {
    const LmsEntry& e = m_entries[i];
    if (listed(e.priority, kObsolete, 3))
      Say(kWarning, "Obsolete prioirty name '%s' in line %d\n", e.priority, e.line);
    else if (!listed(e.priority, kCurrent, 5))
      Say(kError, "Invalid message '%s' priority '%s' in line %d\n", e.name, e.priority, e.line);
  }
  for (int i = 0; i < m_count; ++i) {
    const LmsEntry& e = m_entries[i];
    if (log_scan_format(e.format, nullptr) != 0)
      Say(m_strict ? kError : kWarning, "Unknown format specification in line  %d\n Message: %s\n",
          e.line, e.format);
    // Escapes stay as written; the character after a backslash is passed over.
    for (const char* p = e.format; *p; ++p) {
      // For two backslashes followed by n, the first takes the second along and the n counts as
      // plain text: one warning, for the escaped backslash. A single backslash ending the text
      // draws none.
      if (*p != '\\') continue;
      if (!p[1]) break;
      ++p;
      if (strchr("0\\abfnrtvx", *p))
        Say(kWarning, "Translation of string literals doesn't supported\n Line %d Message: %s\n",
            e.line, e.format);
    }
  }
  static const char* const kCategories[] = {"APP", "ALARM", "AUDIT"};
  for (int i = 0; i < m_count; ++i) {
    const LmsEntry& e = m_entries[i];
    if (e.category && !listed(e.category, kCategories, 3))
      Say(kError, "Invalid message category '%s' in line %d\n", e.category, e.line);
  }
  // Report does not count kFatal, so this closing message leaves ErrorCount as it was. Warnings
  // alone do not bring it up.
  if (m_errors) Say(kFatal, "errors found, file cannot be proceed\n");
}
