// CKCluster: interchangeable servers of which one is active at a time. It connects the
// active member, follows its setup and loss, and asks its selection policy for the next
// member when the active one is lost. CKCSMCluster's members connect through the
// management client and send through the active member's handle. A cluster owns its
// members and its policy; the cluster manager owns the clusters. Runs on the management
// client's thread.
#pragma once
#include <stdint.h>

#include "CKClusterServer.h"
#include "CKIntMap.h"
#include "TMCRecord.h"

#define TMC_CLUSTER_ESTABLISHED 0
#define TMC_CLUSTER_SWITCHING 1
#define TMC_CLUSTER_DOWN 2

class CKClusterPolicy;

class CKCluster {
 public:
  typedef CKIntMap<CKClusterServer*> MemberMap;

  CKCluster(CKClusterPolicy* policy, int value1, int value2);
  virtual ~CKCluster();
  // decision -1 disconnects, 1 connects; others (and no member) 0.
  virtual int Apply(CKClusterServer* member, int decision);
  virtual void OnMemberAdded(CKClusterServer*) {}
  virtual void OnMemberRemoved(CKClusterServer*) {}
  virtual int ConnectMember(CKClusterServer* member) { return member ? member->Connect(m_mode) : -1; }
  virtual int DisconnectMember(CKClusterServer* member) {
    if (!member) return -1;
    member->Disconnect();
    return 0;
  }

  // 0 when the id exists (the caller keeps the member), else what the policy decided.
  int AddMember(CKClusterServer* member);
  // The caller deletes the member.
  int RemoveMember(CKClusterServer* member);
  int RemoveMember(int32_t id);
  CKClusterServer* FindMember(int32_t id) const;
  int HasMember(int32_t id) const { return FindMember(id) ? 1 : 0; }
  CKClusterServer* FindByHandle(int handle) const;
  int HasHandle(int handle) const { return FindByHandle(handle) ? 1 : 0; }
  CKClusterServer* FirstMember() const;
  CKClusterServer* NextInList(const CKClusterServer* member) const;
  CKClusterServer* PreviousInList(const CKClusterServer* member) const;
  CKClusterServer* NextInRing(const CKClusterServer* member) const;

  int Activate(CKClusterServer* member);
  int Activate(int32_t id);
  // 0, or -1 when no member can be tried.
  int Start(int mode);
  int OnSetup(int handle);
  int OnLost(int handle);
  int SwitchToNext(CKClusterServer* member);
  int Disconnect(int32_t id);
  int Disconnect(CKClusterServer* member);
  int CountConnected() const;
  void StopAll();

  int State() const { return m_state; }
  int Mode() const { return m_mode; }
  int32_t PrimaryId() const { return m_primary_id; }
  int32_t ActiveId() const { return m_active_id; }
  CKClusterPolicy* Policy() const { return m_policy; }
  const MemberMap& Members() const { return m_members; }

  CKCluster(const CKCluster&) = delete;
  CKCluster& operator=(const CKCluster&) = delete;

 protected:
  void ResetAttempts();
  void SpendAttempt(CKClusterServer* member);
  MemberMap::Node* NodeOf(const CKClusterServer* member) const;

  MemberMap m_members;
  int m_value1;
  int m_value2;
  int32_t m_primary_id;
  int32_t m_active_id;
  CKClusterPolicy* m_policy;
  int m_mode;
  int m_state;
};

class CKCSMCluster : public CKCluster {
 public:
  CKCSMCluster(CKClusterPolicy* policy, int value1, int value2);
  ~CKCSMCluster() override;
  void OnMemberAdded(CKClusterServer* member) override;

  void SetConsumer(TMCBaseConsumer* consumer);
  void SetParams(XKVList* params);

  // Through the active member's handle (-1 without one).
  int ActiveHandle() const;
  int Send(int32_t type, int32_t subtype, int32_t flags, int32_t value1, int32_t value2, const char* text,
           const void* payload, int32_t payload_length);
  int SendRecord(TMCRecord* record);
  int Request201();
  int Request202(int32_t number);
  int Request203(int32_t number, const TMCRequestBlock* block);
  int Request250();
  int Request251(int32_t number);
  int Request252(int32_t number, const TMCRequestBlock* block);

 private:
  TMCBaseConsumer* m_consumer;
  XKVList* m_params;
};
