// A pointer to one counted stack object (message, transaction, header set), which
// provides AddRef and Release itself and goes back to its owner on the last release.
#pragma once

template <class T>
class CKXPtrCOM {
 public:
  CKXPtrCOM() {}
  explicit CKXPtrCOM(T* object) { Assign(object); }
  CKXPtrCOM(const CKXPtrCOM& other) { Assign(other.m_pObject); }
  CKXPtrCOM& operator=(const CKXPtrCOM& other) {
    Assign(other.m_pObject);
    return *this;
  }
  ~CKXPtrCOM() { Reset(); }

  // No effect when the object is already held; else releases the held one and holds
  // (AddRef) the new one.
  void Assign(T* object) {
    if (object == m_pObject) return;
    if (object) object->AddRef();
    Reset();
    m_pObject = object;
  }
  void Reset() {
    T* object = m_pObject;
    m_pObject = nullptr;
    if (object) object->Release();
  }

  T* Get() const { return m_pObject; }
  T* operator->() const { return m_pObject; }
  bool IsEmpty() const { return m_pObject == nullptr; }

 private:
  T* m_pObject = nullptr;
};
