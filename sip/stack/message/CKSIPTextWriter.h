// The bounded writer of the message builders: appends to a buffer of a fixed capacity
// and records an overflow instead of writing past it. Without a buffer it only counts,
// so that a builder can size its text with the same code that writes it.
#pragma once
#include <stdint.h>

class CKSIPTextWriter {
 public:
  // A counting writer.
  CKSIPTextWriter() {}
  CKSIPTextWriter(char* buffer, int64_t capacity) : m_base(buffer), m_capacity(capacity) {}

  void Put(const char* bytes, int64_t n);
  void PutText(const char* text);
  void PutChar(char c);
  void PutUnsigned(uint32_t value);
  // "<name>: <value>" and CR LF.
  void PutHeader(const char* name, int name_length, const char* value, int value_length);
  // A Via header line with ";received=<address>" (the address quoted when asked) after
  // its first value: after the last non-blank character before the line's first comma,
  // or before the line end when there is none. A "received" the value had already is
  // left out (one received, this one); with rport above 0 an "rport" without a value
  // becomes "rport=<rport>" (RFC 3581).
  void PutViaWithReceived(const char* line, int line_length, const char* address, bool quoted, int rport = 0);
  // Characters that still fit (0 while counting or after an overflow).
  int64_t Room() const { return m_base && !m_overflow ? m_capacity - m_length : 0; }
  // Counts n characters that the caller wrote at Cursor() itself, within Room().
  void Advance(int64_t n);
  // Ends the text with a NUL that the length does not count.
  void Terminate();

  // Where the next character goes (null while counting).
  char* Cursor() const { return m_base ? m_base + m_length : nullptr; }
  int64_t Length() const { return m_length; }
  bool Overflowed() const { return m_overflow; }
  bool Counting() const { return m_base == nullptr; }

  // The length of "<name>: <value>" and CR LF, and of ";received=<address>".
  static int64_t HeaderLength(int name_length, int value_length) { return name_length + value_length + 4; }
  static int64_t ReceivedLength(int address_length, bool quoted) { return address_length + 10 + (quoted ? 2 : 0); }

 private:
  char* m_base = nullptr;
  int64_t m_capacity = 0;
  int64_t m_length = 0;
  bool m_overflow = false;
};
