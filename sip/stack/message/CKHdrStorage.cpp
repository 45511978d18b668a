/*
 * Packs header positions into descriptors for the chunked list and unpacks them again into a
 * cursor. First, Next and Seek let the base list move the position, then pass the descriptor it
 * returns through Decode.
 */
#include "CKHdrStorage.h"

int CKHdrStorage::Add(int id, int header_offset, int line_length, int name_length, int value_offset,
                      int value_length) {
  return Append(TKHdrDescriptor::Make(id, header_offset, line_length, name_length, value_offset, value_length));
}

int CKHdrStorage::AddWithoutName(int id, int header_offset, int line_length, int value_offset, int value_length) {
  // A name length of 0 tells CKHdrIterator to find the name's end from the value offset.
  return Add(id, header_offset, line_length, 0, value_offset, value_length);
}

int CKHdrStorage::Decode(const TKHdrDescriptor* d, TKHdrCursor& cursor) {
  // Without a descriptor the decoded fields keep their earlier values.
  if (!d) return -1;
  cursor.id = d->Id();
  cursor.header_offset = d->HeaderOffset();
  cursor.name_length = d->NameLength();
  cursor.value_offset = d->ValueOffset();
  cursor.line_length = d->LineLength();
  cursor.value_length = d->ValueLength();
  return 0;
}

int CKHdrStorage::First(TKHdrCursor& cursor) const {
  return Decode(CKChunkList::First(cursor.position), cursor);
}

int CKHdrStorage::Next(TKHdrCursor& cursor) const { return Decode(CKChunkList::Next(cursor.position), cursor); }

int CKHdrStorage::Seek(TKHdrCursor& cursor, int index) const {
  return Decode(CKChunkList::Seek(cursor.position, index), cursor);
}

int CKHdrStorage::CopyFrom(const CKHdrStorage* other) {
  if (!other) return -1;
  return CKChunkList::CopyFrom(*other);
}
