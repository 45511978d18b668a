// The gateway-event fuzz program has no endpoint object.
#pragma once
class KsEpConfig;
class KSeptBase {
 public:
  static KSeptBase* Instance() { return nullptr; }
  KsEpConfig* Options() { return nullptr; }
};
