/*
 * Copies a message into an owned, NUL-terminated buffer; a length of zero or less gives an empty
 * one.
 */
#include "SIPpacket.h"

#include <string.h>

SIPpacket::SIPpacket(const char* bytes, int length) : m_bytes(nullptr), m_length(length > 0 ? length : 0) {
  m_bytes = new char[static_cast<size_t>(m_length) + 1];
  if (m_length) memcpy(m_bytes, bytes, static_cast<size_t>(m_length));
  m_bytes[m_length] = '\0';
}

SIPpacket::~SIPpacket() { delete[] m_bytes; }
