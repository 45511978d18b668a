// Base of the endpoint's objects that own resources: no copies, no assignment.
#pragma once

class SmDoNotCopy {
 protected:
  SmDoNotCopy() = default;
  ~SmDoNotCopy() = default;

 public:
  SmDoNotCopy(const SmDoNotCopy&) = delete;
  SmDoNotCopy& operator=(const SmDoNotCopy&) = delete;
};
