// The common 8-bit string: a reference-counted block shared between copies and copied
// only when one of them is about to change it. A locked block (count -1) has handed out
// a writable pointer and is never shared. All empty strings share one static block.
// Strings sharing a block may be copied and destroyed on different threads at once (the
// count is the only shared state); one string object belongs to one thread at a time.
#pragma once
#include <stdarg.h>
#include <stdint.h>

// Block header; the characters and their NUL follow it directly.
struct CKSStringData {
  volatile int32_t refs;  // owners sharing the block; -1: locked (or the empty sentinel)
  int32_t length;         // bytes of text, without the NUL
  int32_t alloc_length;   // bytes the block can hold, without the NUL

  char* chars() { return reinterpret_cast<char*>(this + 1); }
};

class CKSString {
 public:
  CKSString();
  CKSString(const CKSString& other);
  CKSString(CKSString&& other) noexcept;
  CKSString(char ch, int count);
  CKSString(const char* text);
  CKSString(const char16_t* text);  // UTF-16, converted to UTF-8
  CKSString(const char* bytes, int count);
  CKSString(const unsigned char* bytes, int count);
  ~CKSString();

  CKSString& operator=(const CKSString& other);
  CKSString& operator=(CKSString&& other) noexcept;
  CKSString& operator=(char ch);
  CKSString& operator=(const char* text);
  CKSString& operator=(const char16_t* text);
  void Empty();

  int GetLength() const { return GetData()->length; }
  int GetAllocLength() const { return GetData()->alloc_length; }
  bool IsEmpty() const { return GetData()->length == 0; }
  const char* GetString() const { return m_pchData; }
  operator const char*() const { return m_pchData; }
  char GetAt(int index) const { return m_pchData[index]; }
  char operator[](int index) const { return m_pchData[index]; }
  // Sharing count of the block (-1 locked or empty); for diagnostics and tests.
  int GetRefs() const;

  CKSString& operator+=(const CKSString& other);
  CKSString& operator+=(char ch);
  CKSString& operator+=(const char* text);
  friend CKSString operator+(const CKSString& a, const CKSString& b);
  friend CKSString operator+(const CKSString& a, char b);
  friend CKSString operator+(char a, const CKSString& b);
  friend CKSString operator+(const CKSString& a, const char* b);
  friend CKSString operator+(const char* a, const CKSString& b);

  CKSString Mid(int first, int count) const;
  CKSString Mid(int first) const;
  CKSString Left(int count) const;
  CKSString Right(int count) const;
  CKSString SpanIncluding(const char* set) const;
  CKSString SpanExcluding(const char* set) const;

  int Find(char ch) const;
  int Find(char ch, int start) const;
  int ReverseFind(char ch) const;
  int FindOneOf(const char* set) const;
  int Find(const char* text) const;
  int Find(const char* text, int start) const;
  int Compare(const char* text) const;
  int Collate(const char* text) const;
  uint32_t Hash() const;

  void SetAt(int index, char ch);
  void TrimRight();
  void TrimRight(char ch);
  void TrimRight(const char* set);
  void TrimLeft();
  void TrimLeft(char ch);
  void TrimLeft(const char* set);
  int Replace(char old_ch, char new_ch);
  int Replace(const char* old_text, const char* new_text);
  int Remove(char ch);
  int Insert(int index, char ch);
  int Insert(int index, const char* text);
  void Delete(int index, int count = 1);

  // printf formatting by the C library, except that %S, %ls and %C, %lc take UTF-16
  // and "I64" announces a 64-bit integer. Arguments must not point into this string's
  // own text unless they are %s texts.
  void Format(const char* format, ...);
  void FormatV(const char* format, va_list args);
  static CKSString Sprintf(const char* format, ...);
  static CKSString VSprintf(const char* format, va_list args);

  char* GetBuffer(int min_length);
  int ReleaseBuffer(int new_length = -1);
  char* GetBufferSetLength(int new_length);
  void FreeExtra();
  char* LockBuffer();
  void UnlockBuffer();

  // Multibyte stepping in the C library's current locale, at most 2 bytes a character.
  static int CharBytes(const char* p);  // 0 at the NUL, 1 for an invalid sequence
  static const char* CharNext(const char* p);
  static char* CharNext(char* p);
  static int StepChar(const char*& p);  // advances p and answers the bytes stepped

  static CKSStringData* EmptySentinel();

 private:
  CKSStringData* GetData() const { return reinterpret_cast<CKSStringData*>(m_pchData) - 1; }
  bool IsSentinel() const { return GetData() == EmptySentinel(); }
  bool Aliases(const char* p) const;

  void Init();
  void AllocBuffer(int n);
  void Release();
  static void ReleaseData(CKSStringData* data);
  void CopyBeforeWrite();
  void AllocBeforeWrite(int n);
  void AssignCopy(int n, const char* bytes);
  void AllocCopy(CKSString& target, int count, int index) const;
  void ConcatCopy(int n1, const char* bytes1, int n2, const char* bytes2);
  void ConcatInPlace(int n, const char* bytes);
  void SetLengthNul(int n);
  char* MakeRoom(int index, int n);
  void ReplaceBlock(int new_alloc, int keep);
  void AssignWide(const char16_t* text);

  char* m_pchData;
};

bool operator==(const CKSString& a, const CKSString& b);
bool operator!=(const CKSString& a, const CKSString& b);
bool operator<(const CKSString& a, const CKSString& b);
bool operator==(const CKSString& a, const char* b);
bool operator!=(const CKSString& a, const char* b);
