#include "ports/ProviderFactoryRegistrar.h"

#include "port_test_support.h"

namespace {

using conn_support::glob;
using port_test::destroyed;
using port_test::TestProvider;
using port_test::TestQueue;

// The instance's own queue in these tests.
class LibraryQueue : public IOQueue {
 public:
  LibraryQueue() : IOQueue(nullptr) {}
  const char* GetName() override { return "connlib"; }
  int Init(const void*) override { return CONN_SUCCESS; }
};

class ProviderFactoryRegistrarTest : public port_test::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    conn_test::reset_providers();
  }
  void TearDown() override {
    library.Bind(nullptr);
    holder.Set(nullptr);
    conn_test::reset_providers();
    EXPECT_EQ(TestProvider::alive, 0);
    PortTest::TearDown();
  }
  static Provider* make_select() { return new TestProvider("Select"); }
  static Provider* make_iocp() { return new TestProvider("IOCP"); }
  static Provider* make_async() { return new TestProvider("AsyncSelect"); }
  static Provider* make_unusable() { return new TestProvider("AsyncSelect", CONN_SUCCESS, CONN_ERR_INIT); }

  LibraryQueue library;
  IOQueueHolder holder;
};

TEST_F(ProviderFactoryRegistrarTest, ProviderIds) {
  RegisterProviderClass(PROVIDER_CLASS_SELECT, &make_select);
  RegisterProviderClass(PROVIDER_CLASS_ASYNC_SELECT, &make_async);
  StartProviders();
  struct Row {
    int id;
    const char* log;  // glob of the whole log
    const char* queue;
  } rows[] = {
      {1, "", "Select"},
      {2, "error: PortFactory:* Invalid queue provider id 2\n", "Select"},
      {5, "error: PortFactory:* Invalid queue provider id 5\n", "Select"},
      {-1, "error: PortFactory:* Invalid queue provider id -1\n", "Select"},
      {0, "Queue provider 'IOCP' (id 0) is not available, using 'Select'\n", "Select"},
      {3, "Queue provider 'IOCP' (id 3) is not available, using 'Select'\n", "Select"},
      {4, "", "AsyncSelect"},
  };
  int info = 0;
  for (const Row& row : rows) {
    capture.clear();
    EXPECT_EQ(CreateQueue(&info, &library, nullptr, &holder, row.id), CONN_SUCCESS) << row.id;
    EXPECT_TRUE(glob(log(), row.log)) << row.id << ": " << log();
    IOQueue* queue = holder.Get();
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(queue->GetName(), row.queue) << row.id;
    EXPECT_EQ(static_cast<TestQueue*>(queue)->initInfo, &info) << "the information is passed through";
    EXPECT_EQ(library.next, queue) << "bound below the library's queue";
    EXPECT_EQ(queue->prev, &library);
    library.Bind(nullptr);
  }
}

TEST_F(ProviderFactoryRegistrarTest, AvailableProviderIsUsedWithoutTrace) {
  RegisterProviderClass(PROVIDER_CLASS_SELECT, &make_select);
  RegisterProviderClass(PROVIDER_CLASS_IOCP, &make_iocp);
  StartProviders();
  EXPECT_EQ(CreateQueue(nullptr, &library, nullptr, &holder, 0), CONN_SUCCESS);
  EXPECT_STREQ(holder.Get()->GetName(), "IOCP");
  EXPECT_EQ(log(), "");
}

TEST_F(ProviderFactoryRegistrarTest, StartUpRegistersEachProviderOnce) {
  RegisterProviderClass(PROVIDER_CLASS_SELECT, &make_select);
  RegisterProviderClass(PROVIDER_CLASS_ASYNC_SELECT, &make_unusable);
  RegisterProviderClass(PROVIDER_CLASS_IOCP, &make_iocp);
  StartProviders();
  ProviderFactoryRegistrar* registry = GetProviderRegistry();
  EXPECT_EQ(registry->Count(), 2) << "the unusable provider is deleted";
  EXPECT_EQ(TestProvider::alive, 2);
  Provider* first = GetDefaultProvider();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetName(), "IOCP") << "the last one registered is the default";

  StartProviders();  // a second instance
  EXPECT_EQ(registry->Count(), 2);
  EXPECT_EQ(TestProvider::alive, 2) << "the copies are discarded";
  EXPECT_EQ(GetDefaultProvider(), first);
  Provider* found = nullptr;
  EXPECT_EQ(registry->Find("Select", &found), CONN_SUCCESS);
  EXPECT_EQ(found->GetReferenceCount(), 1);
  EXPECT_STREQ(found->GetKind(), "IO provider");
}

TEST_F(ProviderFactoryRegistrarTest, RegistrationTraceNamesTheKind) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_DEBUG);
  TestProvider* p = new TestProvider("Select");
  EXPECT_EQ(RegisterProvider(p, 0), CONN_SUCCESS);
  EXPECT_EQ(GetDefaultProvider(), nullptr) << "not asked to be the default";
  EXPECT_EQ(log(), "Register IO provider factory 'Select'\n");
}

TEST_F(ProviderFactoryRegistrarTest, QueueInitFailure) {
  RegisterProvider(new TestProvider("Select", CONN_ERR_IO), 1);
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  int before = ConnPort::GetLiveCount();
  EXPECT_EQ(CreateQueue(nullptr, &library, nullptr, &holder, 1), CONN_ERR_IO);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(library.next, nullptr);
  EXPECT_EQ(ConnPort::GetLiveCount(), before) << "the queue is gone";
  EXPECT_EQ(destroyed(), std::vector<std::string>{"Select"});
  EXPECT_EQ(log(), "factory->Create(info,tm,queue)= 1010\n");
}

TEST_F(ProviderFactoryRegistrarTest, NoProvider) {
  conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE);
  EXPECT_EQ(CreateQueue(nullptr, &library, nullptr, &holder, 1), CONN_ERR_INIT);
  EXPECT_EQ(log(), "providers.Find(name,factory)= 1000\n");
  EXPECT_EQ(CreateQueue(nullptr, nullptr, nullptr, &holder, 1), CONN_ERR_ARG);
  EXPECT_EQ(CreateQueue(nullptr, &library, nullptr, nullptr, 1), CONN_ERR_ARG);
}

TEST_F(ProviderFactoryRegistrarTest, HolderReplacesItsQueue) {
  RegisterProviderClass(PROVIDER_CLASS_SELECT, &make_select);
  StartProviders();
  ASSERT_EQ(CreateQueue(nullptr, &library, nullptr, &holder, 1), CONN_SUCCESS);
  IOQueue* first = holder.Get();
  EXPECT_EQ(first->GetReferenceCount(), 1);
  library.Bind(nullptr);
  ASSERT_EQ(CreateQueue(nullptr, &library, nullptr, &holder, 1), CONN_SUCCESS);
  EXPECT_NE(holder.Get(), first);
  EXPECT_EQ(destroyed(), std::vector<std::string>{"Select"}) << "the earlier queue was released";
}

}  // namespace
