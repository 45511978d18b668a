// One outgoing message's bytes, as the stack hands them to a stream connection.
#pragma once

class SIPpacket {
 public:
  SIPpacket(const char* bytes, int length);
  ~SIPpacket();
  SIPpacket(const SIPpacket&) = delete;
  SIPpacket& operator=(const SIPpacket&) = delete;
  const char* Bytes() const { return m_bytes; }
  int Length() const { return m_length; }

 private:
  char* m_bytes;
  int m_length;
};
