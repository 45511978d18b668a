// The ordered list of headers that the dialogs and the request and response builders
// edit before a message text is built: entries from the process-wide header-entry
// pool, linked both ways (each link holds a reference), with their count and the
// summed printed length. Counted like messages; one thread.
#pragma once
#include <stdint.h>

#include "CKHdrInfo.h"
#include "CKSIPBufferManager.h"
#include "util/CKXAllocator.h"

class CKSString;

class CKHdrSet {
 public:
  explicit CKHdrSet(CKSIPBufferManager* provider);
  CKHdrSet(const CKHdrSet&) = delete;
  CKHdrSet& operator=(const CKHdrSet&) = delete;

  virtual void SetOwner(CKXAllocator<CKHdrSet>* owner) { m_owner = owner; }
  virtual int GetRefCount() { return m_refCount; }
  virtual int AddRef() { return ++m_refCount; }
  virtual int Release();
  virtual ~CKHdrSet();

  // An extension header by name (not looked up in the header table); -1 for an empty
  // name or when no buffer or entry can be had.
  int AddHeaderByName(const CKSString& name, const CKSString& value, bool at_end);
  // A table header by id; -1 for id 0 or when no buffer or entry can be had.
  int AddHeader(int id, const CKSString& value, bool at_end);
  // Links a new entry after the last one (at_end) or before the first; -1 when the
  // header-entry pool has no block.
  int InsertHeader(int id, const CKXPtr<char>& name, int name_length, const CKXPtr<char>& value, int value_length,
                   bool at_end);
  // Unlinks every entry with that id, in list order.
  void RemoveHeader(int id);
  void Unlink(const CKXPtr<CKHdrInfo>& entry);
  // The first entry with that id into out (a new reference); 0, or -1 with out as it
  // was when no entry has the id.
  int Find(CKXPtr<CKHdrInfo>& out, int id) const;
  void Clear();

  const CKXPtr<CKHdrInfo>& First() const { return m_first; }
  const CKXPtr<CKHdrInfo>& Last() const { return m_last; }
  const CKXPtr<CKHdrInfo>& End() const { return m_end; }
  int Count() const { return m_count; }
  int TotalLength() const { return m_total; }

 private:
  CKXAllocator<CKHdrSet>* m_owner = nullptr;
  int32_t m_refCount = 0;
  CKSIPBufferManager* m_provider;
  CKXPtr<CKHdrInfo> m_first;
  CKXPtr<CKHdrInfo> m_last;
  CKXPtr<CKHdrInfo> m_end;  // always empty
  int32_t m_count = 0;
  int32_t m_total = 0;
};
