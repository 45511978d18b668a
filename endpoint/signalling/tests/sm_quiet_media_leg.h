// A media leg that does nothing and answers every step with success: the base of the call
// tests' legs, which override only what they watch or vary.
#pragma once

#include "media/KSeptMediaLeg.h"
#include "media/SMcodecBase.h"

namespace sm_test {

struct QuietLeg : KSeptMediaLeg {
  QuietLeg(int kind, long id) : KSeptMediaLeg(kind, id) {}
  bool OpenPorts() override { return true; }
  int LocalRtpPort() const override { return 40000 + 2 * m_kind; }
  void SetLocalRtpPort(int) override {}
  const char* StateName() const override { return "active"; }
  bool IsHeld() const override { return false; }
  bool IsCodecSet() const override { return true; }
  int Configure(const SmIPaddr&, int, int, int, int, int) override { return 0; }
  // The leg owns the codecs it is given.
  int SetCodec(SMcodecBase* c) override { return delete c, 0; }
  int AddSupplementaryCodec(SMcodecBase* c) override { return delete c, 0; }
  void Refresh() override {}
  int SetupSRTP(const SmCryptoDescr*, const SmCryptoDescr*) override { return 0; }
  int SetupDTLS(const SmCryptoDescr*) override { return 0; }
  int Start() override { return 200; }
  int Hold() override { return 200; }
  int Resume() override { return 200; }
  void Stop(bool) override {}
  int SetupIce(const pj_ice_strans_cfg&, KSeptIceOwner*) override { return -1; }
  int IceState() const override { return 0; }
  int IceComponent() const override { return 1; }
  void IceSetupRemote(const SmSDP*) override {}
  void StopIce() override {}
  void DestroyIce() override {}
  void AddLocalCandidates(SmSDP*) override {}
  void RemoveIceAttributes(SmSDP*) override {}
};

}  // namespace sm_test
