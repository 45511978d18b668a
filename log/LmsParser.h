// Reads a catalogue (".lms") file into a table of entries and reports every problem
// on the standard error stream, each with a prefix naming the file.
//
// Layout after the CRC line: a header "LMS|<format>|<set name>|<version>|<type>",
// then records "<id>[=<real id>]|<priority>|<name>|<format>[|<category>]", comment
// lines (";"), empty lines and lines starting with a blank (ignored). Lines end with
// CR, LF or CR LF; the header is line 1.
#pragma once
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#define LMS_FIELD_MAX 999

struct LmsEntry {
  int32_t line;
  int32_t id;
  int32_t real_id;
  char* priority;
  char* name;
  char* format;
  char* category;  // null when the record has none
};

class LmsParser {
 public:
  enum Severity { kWarning = 0, kRecordError = 1, kError = 2, kFatal = 3 };

  // The stream must stand just after the CRC line. Reads everything, runs the checks
  // and leaves the entries sorted by name. strict: a format the scanner rejects is an
  // error; lenient: record syntax errors are uncounted warnings.
  LmsParser(FILE* stream, const char* file_name, bool strict, bool lenient);
  virtual ~LmsParser();
  LmsParser(const LmsParser&) = delete;
  LmsParser& operator=(const LmsParser&) = delete;

  // Writes the severity's prefix, then the message, through Print.
  virtual void Report(int severity, const char* format, va_list args);
  // Writes to the standard error stream.
  virtual void Print(const char* format, va_list args);

  // Null when the header ended at a fatal condition (the file must not be used).
  const char* SetName() const { return m_set_name; }
  const char* FileVersion() const { return m_file_version; }
  const char* AppType() const { return m_app_type; }
  const char* FormatText() const { return m_format; }
  int FormatNumber() const { return m_format_number; }
  int Count() const { return m_count; }
  const LmsEntry* Entries() const { return m_entries; }
  int ErrorCount() const { return m_errors; }
  // The file may be used: no counted error and a complete header.
  bool Usable() const { return m_errors == 0 && m_set_name && m_file_version && m_app_type; }

 protected:
  void Say(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  enum End { kBar, kLineEnd, kEndOfFile };

  void ReadHeader();
  void ReadRecords();
  void ReadRecord(int first, int line);
  // Reads up to a bar (when bar_ends) or the line end; false when longer than the limit.
  bool ReadField(int first, bool bar_ends, char* field, End* end);
  void SkipLine();
  void EndOfLine(int c);
  void AddEntry(int line, int id, int real_id, const char* priority, const char* name,
                const char* format, const char* category);
  void Check();

  FILE* m_stream;
  char* m_file_name;
  char m_format[4];
  int m_format_number;
  char* m_set_name;
  char* m_file_version;
  char* m_app_type;
  LmsEntry* m_entries;
  int m_count;
  int m_capacity;
  int m_errors;
  bool m_strict;
  bool m_lenient;
};

// The parser of the log library; both switches off.
class LogLmsParser : public LmsParser {
 public:
  LogLmsParser(FILE* stream, const char* file_name) : LmsParser(stream, file_name, false, false) {}
  ~LogLmsParser() override;
};
