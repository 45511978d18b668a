// The operations an agent-desktop application reaches over the HTTP API, in service
// table order: the 20 GET services (slots 0 to 19), then the 15 POST services (slots 20
// to 34). The connector implements them; the HTTP layer finds one by name, calls it
// with what the request carried and writes its result as the JSON reply. Lists handed
// back are new and belong to the caller; lists and records handed in are taken over.
// Main-loop thread only.
#pragma once

#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"

// One operation record of Stream and SetResult (and of GetResult's reply).
struct KsConnOperation {
  CKSString operation;
  CKSString id;
  CKSString parameter;
  XKVList* parameters = nullptr;   // owned, or none
  XKVList* file_content = nullptr;  // owned; always none so far

  KsConnOperation() = default;
  KsConnOperation(const KsConnOperation&) = delete;
  KsConnOperation& operator=(const KsConnOperation&) = delete;
  ~KsConnOperation() {
    if (parameters) xkvlist_free(parameters);
    if (file_content) xkvlist_free(file_content);
  }
};

class IKsConnServices {
 public:
  virtual ~IKsConnServices() {}

  // GET services.
  virtual XKVList* Ping() = 0;
  virtual CKSString GetDnSIP() = 0;
  virtual CKSString GetServerSIP() = 0;
  virtual XKVList* GetOptions() = 0;
  virtual int GetPingPeriod() = 0;
  virtual CKSString GetVersionNumber() = 0;
  virtual XKVList* GetSIPEndpointParameters() = 0;
  virtual bool GetIsHeadsetAvailable() = 0;
  virtual bool GetIsMicrophoneMuted() = 0;
  virtual int GetSpeakerVolume() = 0;
  virtual int GetMicrophoneVolume() = 0;
  virtual bool GetIsSpeakerMuted() = 0;
  virtual int GetNbActiveCalls() = 0;
  virtual bool GetIsEndpointActive() = 0;
  virtual CKSString GetSpeakerName() = 0;
  virtual CKSString GetMicrophoneName() = 0;
  // The kept result operation (still the service's), or none.
  virtual const KsConnOperation* GetResult() = 0;
  // A list whose "username" is the reply; an empty name answers 403.
  virtual XKVList* CurrentSession() = 0;
  // Given the Authorization header's value.
  virtual bool Login(const char* authorization) = 0;
  // The active calls' UUIDs as keys.
  virtual XKVList* GetActiveCallUUIDs() = 0;

  // POST services.
  virtual void Dispose() = 0;
  virtual bool MuteMicrophone() = 0;
  virtual bool UnmuteMicrophone() = 0;
  virtual bool MuteSpeaker() = 0;
  virtual bool UnmuteSpeaker() = 0;
  virtual void SetOptions(XKVList* options) = 0;
  virtual void SetPingPeriod(int ms) = 0;
  virtual void SetSIPEndpointParameters(XKVList* parameters) = 0;
  virtual void SetSpeakerVolume(int percent) = 0;
  virtual void SetMicrophoneVolume(int percent) = 0;
  virtual bool RegisterDn(const char* addresses, const char* users) = 0;
  virtual bool UnregisterDn() = 0;
  virtual bool Stream(KsConnOperation* operation) = 0;
  virtual void SetResult(KsConnOperation* operation) = 0;
  virtual void ReleaseActiveCallsUUIDs(const char* uuids) = 0;
};
