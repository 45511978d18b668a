// The SIP message history of one call leg or account: every message it sent and
// received under a short label (direction prefix and method name or status code), as a
// summary list and as the messages' trace lists, plus for calls the time spent ringing,
// held and talking and the media's four playout counters. Records with a key are
// registered in a process-wide tree; when their owner goes away a retained copy is kept
// in the list of finished records (the twelve most recent), so that the API and the
// control link can still read it by id.
//
// Written on the main-loop thread. One process-wide history lock guards the records, the
// tree and the finished list: every operation that changes them takes it itself, and a
// reader on another thread holds it (SmSIPhistoryLock) from Find until it has copied what
// it needs, since the lists it reads belong to the record.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"

class CKSIPWMessage;
class SmSIPmessage;
typedef struct XKVList XKVList;

class SmSIPhistory {
 public:
  // A call's record uses the call's dialog id (no limit); an account's this base plus
  // the account id, with room for 20 entries.
  static constexpr int kAccountKeyBase = 2147000000;
  static constexpr int kAccountLimit = 20;
  static constexpr int kFinishedLimit = 12;
  static int AccountKey(int account_id) { return kAccountKeyBase + account_id; }

  // A key of 0 registers nothing; another key replaces (releases) its earlier holder.
  SmSIPhistory(int key, int limit);
  // Frees both lists and unregisters the key when the record still holds it.
  virtual ~SmSIPhistory();
  SmSIPhistory(const SmSIPhistory&) = delete;
  SmSIPhistory& operator=(const SmSIPhistory&) = delete;

  // A parsed message, labelled prefix + method name or status code.
  void Record(const char* prefix, CKSIPWMessage* message);
  void RecordParsed(const char* prefix, SmSIPmessage* wrapper);
  // A sent message from its bytes, or without bytes an event under its code name.
  void RecordEvent(const char* prefix, int code, const char* bytes, int length);

  // Audio started; audio stopped, with the leg's live, plc, cng and dead counters or none.
  void MediaActive();
  void MediaInactive(const int32_t* counters);

  // The owner goes away: the entries move into a retained record under the same key,
  // which is answered (the caller holds the lock to use it past the call).
  SmSIPhistory* Retire();
  // This record ends up holding the other's entries followed by its own; the other is
  // left empty. With take_key this record moves to the other's key.
  void Merge(SmSIPhistory* other, bool take_key);

  // The record registered under the id, or null. Hold the lock while using it.
  static SmSIPhistory* Find(int id);
  // The summary list, or null before the first entry.
  XKVList* GetAll() const { return m_summary; }
  // The trace list of the n-th entry counting from 1, or null.
  XKVList* GetByIndex(int n) const;
  // The trace list of the entry skip places before the last one whose label matches:
  // "<..." or "?>..." against the whole label, else against the label after its
  // two-character prefix; a trailing "xx" matches any rest; empty or null matches all.
  XKVList* FindLast(const char* text, int skip) const;
  // The summary list's text form, "NULL" without one.
  CKSString& SummaryText(CKSString& out) const;
  // A new list of the times in seconds: "ring", "held" (when not 0), "talk", then the
  // counters that are not 0; double pairs tagged 2.
  XKVList* Timings() const;

  int Key() const { return m_key; }
  int Count() const { return m_count; }
  bool Retained() const { return m_retained != 0; }
  void* Owner() const { return m_owner; }
  void SetOwner(void* owner) { m_owner = owner; }
  int TimingState() const { return m_timing_state; }
  // Durations in units of 10 ms.
  int Ring() const { return m_ring; }
  int Held() const { return m_held; }
  int Talk() const { return m_talk; }
  // The control link's view of the call: its last session state (below 0 while none)
  // and the problems it saw, comma-separated. Under the history lock.
  int CtrlState() const { return m_ctrl_state; }
  void SetCtrlState(int state) { m_ctrl_state = state; }
  const CKSString& CtrlErrors() const { return m_ctrl_errors; }
  void AddCtrlError(const char* text);
  void ClearCtrlErrors() { m_ctrl_errors.Empty(); }

  // The process-wide history lock (recursive).
  static void Lock();
  static void Unlock();
  // The number of finished records kept.
  static int FinishedCount();

 private:
  // The tree's value destructor: unregisters the record and deletes it when retained.
  static void Release(void* record);
  void TakeOver(SmSIPhistory* from);
  void EnsureLists();
  void Trim();
  int Elapsed();
  void AppendEntry(const char* label, XKVList* trace);

  uint8_t m_retained = 0;
  int32_t m_key = 0;
  XKVList* m_summary = nullptr;
  XKVList* m_messages = nullptr;
  int32_t m_limit = 0;
  int32_t m_count = 0;
  SmSIPhistory* m_newer = nullptr;
  SmSIPhistory* m_older = nullptr;
  void* m_owner = nullptr;
  int32_t m_timing_state = 0;
  int64_t m_stamp = 0;
  int32_t m_ring = 0;
  int32_t m_held = 0;
  int32_t m_talk = 0;
  int32_t m_live = 0;
  int32_t m_plc = 0;
  int32_t m_cng = 0;
  int32_t m_dead = 0;
  int32_t m_ctrl_state = -1;
  CKSString m_ctrl_errors;
  // Set while the record's own destructor takes its key out of the tree.
  bool m_unregistering = false;
};

// Holds the history lock for a scope.
class SmSIPhistoryLock {
 public:
  SmSIPhistoryLock() { SmSIPhistory::Lock(); }
  ~SmSIPhistoryLock() { SmSIPhistory::Unlock(); }
  SmSIPhistoryLock(const SmSIPhistoryLock&) = delete;
  SmSIPhistoryLock& operator=(const SmSIPhistoryLock&) = delete;
};

// The name of an event code: "none", a method name, "100rel", "timeout" ..., "UNKNOWN"
// below 100, the decimal code from 100 on.
CKSString sm_history_code_name(int code);

// The SIP account's records of a received ("<<") and a sent (">>") message, each logged
// "SIP.inc%s" / "SIP.out%s" with the summary text at level 3.
void sm_history_account_incoming(SmSIPhistory* history, CKSIPWMessage* message);
void sm_history_account_outgoing(SmSIPhistory* history, int kind, const char* data, int length);

// The ids of an account's most recent calls, most recent first: incoming, outgoing and
// all, ten of each. Changed on the main loop, read by the API under the history lock.
class SmSIPdlgRefs {
 public:
  static constexpr int kSize = 10;
  SmSIPdlgRefs() = default;
  virtual ~SmSIPdlgRefs() = default;
  void Push(bool incoming, int id);
  // "inc", "out" or "last" (any case), then optionally "~" and an index (0 the most
  // recent): the id there while its history exists, else -1.
  int Lookup(const char* text) const;

 private:
  struct List {
    int32_t ids[kSize];
    int32_t count;
  };
  static void PushFront(List& list, int id);
  List m_incoming{};
  List m_outgoing{};
  List m_all{};
};
