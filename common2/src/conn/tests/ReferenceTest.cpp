#include "ports/Reference.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Counted : Reference {
  explicit Counted(bool* gone) : gone_(gone) {}
  ~Counted() override { *gone_ = true; }
  bool* gone_;
};

TEST(Reference, LastReleaseDeletes) {
  bool gone = false;
  Counted* object = new Counted(&gone);
  EXPECT_EQ(object->GetReferenceCount(), 0);
  EXPECT_EQ(object->Retain("registrar"), 1);
  EXPECT_EQ(object->Retain(""), 2) << "the tag does not change the count";
  EXPECT_EQ(object->Release("Lock"), 1);
  EXPECT_FALSE(gone);
  EXPECT_EQ(object->Release("UnLock"), 0);
  EXPECT_TRUE(gone);
}

TEST(Reference, CopyStartsWithoutReferences) {
  bool gone = false, copyGone = false;
  Counted original(&gone);
  original.Retain("");
  Counted copy(original);
  copy.gone_ = &copyGone;
  EXPECT_EQ(copy.GetReferenceCount(), 0);
  EXPECT_EQ(original.GetReferenceCount(), 1);
}

TEST(Reference, ConcurrentRetainAndRelease) {
  bool gone = false;
  Counted* object = new Counted(&gone);
  object->Retain("");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([object] {
      for (int i = 0; i < 20000; ++i) {
        object->Retain("");
        object->Release("");
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(gone);
  EXPECT_EQ(object->GetReferenceCount(), 1);
  object->Release("");
  EXPECT_TRUE(gone);
}

}  // namespace
