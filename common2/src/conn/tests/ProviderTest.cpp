#include "ports/Provider.h"

#include "port_test_support.h"

namespace {

using port_test::destroyed;
using port_test::TestProvider;

class ProviderTest : public port_test::PortTest {};

TEST_F(ProviderTest, CreateHandsOutAnInitialisedQueue) {
  TestProvider provider("Select");
  EXPECT_EQ(provider.Provider::Init(), CONN_SUCCESS);
  EXPECT_STREQ(provider.GetKind(), "IO provider");
  IOQueueHolder holder;
  int info = 1;
  ASSERT_EQ(provider.Create(&info, nullptr, &holder), CONN_SUCCESS);
  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_EQ(holder.Get()->GetReferenceCount(), 1);
  EXPECT_EQ(static_cast<port_test::TestQueue*>(holder.Get())->initInfo, &info);
}

TEST_F(ProviderTest, FailedInitEmptiesTheHolder) {
  TestProvider provider("Select", CONN_ERR_IO);
  IOQueueHolder holder;
  EXPECT_EQ(provider.Create(nullptr, nullptr, &holder), CONN_ERR_IO);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(destroyed(), std::vector<std::string>{"Select"});
  EXPECT_EQ(provider.Create(nullptr, nullptr, nullptr), CONN_ERR_ARG) << "no holder";
}

}  // namespace
