/*
 * Runs the file transport against real temporary files, first as a bare port under a test top and
 * then through the library's public calls. The port cases open the file with Listen, send text
 * through the top and pump the queue until the writes are done, then read the file back with
 * ordinary file calls. A successful Send does not mean that the bytes are in the file, so the
 * pumping has to come before the read.
 */
#include "iocp/WIOCPFilePort.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "iocp/WIOCPQueue.h"
#include "connlib_test_support.h"
#include "transport_test_support.h"

namespace {

using transport_test::TopPort;

std::string read_all(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WIOCPFilePortTest : public transport_test::IocpTest {
 protected:
  void SetUp() override {
    IocpTest::SetUp();
    conn_set_trace_flags(CONN_TF_ERROR | CONN_TF_TRACE | CONN_TF_OPEN | CONN_TF_WRITE);
    char made[] = "/tmp/wiocp_file_XXXXXX";
    int fd = mkstemp(made);
    ASSERT_GE(fd, 0);
    // The old text, 26 bytes long, makes truncation visible: a file that reads empty after Open
    // must have been cut.
    ASSERT_EQ(write(fd, "previous content that goes", 26), 26);
    close(fd);
    name = made;
  }
  void TearDown() override {
    IocpTest::TearDown();
    unlink(name.c_str());
  }
  WIOCPFilePort* Open(TopPort** top) {
    WIOCPFilePort* p = StackOf<WIOCPFilePort>("file", top);
    CONN_ADDRESS path;
    // The file's path travels in a pipe address, and Listen is the call that creates the file.
    ConnInitPipeAddress(&path, name.c_str(), 0);
    EXPECT_EQ(p->Listen(&path, 0, 0), CONN_SUCCESS);
    return p;
  }
  void Send(TopPort* top, const std::string& text) {
    conn_iobuf_t b = {text.data(), static_cast<int32_t>(text.size())};
    ASSERT_EQ(top->Send(&b, 1, nullptr, nullptr), CONN_SUCCESS);
  }
  bool Drained(WIOCPFilePort* p) {
    // Both conditions are needed: the count covers writes under way, while the queued bytes have
    // not been started yet.
    return Pump([&] { return p->outstandingWrites == 0 && p->GetQueuedBytes() == 0; });
  }
  std::string name;
};

TEST_F(WIOCPFilePortTest, OpeningTruncatesAndWritesLandInOrder) {
  TopPort* top = nullptr;
  WIOCPFilePort* p = Open(&top);
  EXPECT_EQ(p->state, PORT_STATE_CONNECTED);
  EXPECT_EQ(p->GetPortType(), PORT_TYPE_FILE);
  EXPECT_EQ(read_all(name), "") << "created anew";
  EXPECT_NE(capture.text().find("CreateFile(" + name + ")=" + std::to_string(p->handle) + "\n"), std::string::npos);
  std::string ten(10, 'a'), twenty(20, 'b'), thirty(30, 'c');
  Send(top, ten);
  Send(top, twenty);
  Send(top, thirty);
  // Two writes go out at once, each at its own position; the third follows a completion.
  EXPECT_EQ(p->outstandingWrites, 2);
  // The offset moves when a write is started, not when it completes: 10 + 20 = 30 here, and 60
  // once the third has gone out.
  EXPECT_EQ(p->writeOffset, 30u);
  ASSERT_TRUE(Drained(p));
  EXPECT_EQ(p->writeOffset, 60u);
  EXPECT_EQ(read_all(name), ten + twenty + thirty);
  EXPECT_NE(top->find(PORT_EVENT_WRITTEN), nullptr);
}

TEST_F(WIOCPFilePortTest, ACloseWithWritesOutWaitsForThemAndEndsClosed) {
  TopPort* top = nullptr;
  WIOCPFilePort* p = Open(&top);
  // Kept because the close sets p->handle to -1 while both trace lines still name the old number.
  int handle = p->handle;
  Send(top, "first ");
  Send(top, "second");
  capture.clear();
  EXPECT_EQ(p->Close(0, 0), CONN_PENDING);
  std::string log = capture.text();
  EXPECT_NE(log.find("FilePort::ClosePort(" + std::to_string(handle) + ") - pending\n"), std::string::npos) << log;
  EXPECT_EQ(top->find(PORT_EVENT_CLOSED), nullptr);
  ASSERT_TRUE(Pump([&] { return top->find(PORT_EVENT_CLOSED) != nullptr; }));
  EXPECT_NE(capture.text().find("FilePort::Closed(" + std::to_string(handle) + ")\n"), std::string::npos);
  EXPECT_EQ(p->handle, -1);
  EXPECT_EQ(read_all(name), "first second");
}

TEST_F(WIOCPFilePortTest, AWritePastFourGibibytesLandsThereNotAtTheStart) {
  TopPort* top = nullptr;
  WIOCPFilePort* p = Open(&top);
  Send(top, "head");
  ASSERT_TRUE(Drained(p));
  // This is 4294971392. Cut to 32 bits it would be 4096, so a lost upper half would put "tail"
  // there and leave a file of 4100 bytes.
  const uint64_t kFar = (4ULL << 30) + 4096;
  p->writeOffset = kFar;
  Send(top, "tail");
  ASSERT_TRUE(Drained(p));
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kFar + 4);
  int fd = open(name.c_str(), O_RDONLY);
  // The fifth byte stays zero, so four bytes read into it compare as a string.
  char got[5] = {};
  EXPECT_EQ(pread(fd, got, 4, 0), 4);
  EXPECT_STREQ(got, "head");
  EXPECT_EQ(pread(fd, got, 4, static_cast<off_t>(kFar)), 4);
  EXPECT_STREQ(got, "tail");
  close(fd);
}

TEST_F(WIOCPFilePortTest, AFileThatCannotBeMadeAnswersConnect) {
  WIOCPFilePort* p = StackOf<WIOCPFilePort>("file");
  CONN_ADDRESS path;
  ConnInitPipeAddress(&path, "/nonexistent-folder/file", 0);
  EXPECT_EQ(p->Listen(&path, 0, 0), CONN_ERR_CONNECT);
  EXPECT_NE(capture.text().find("CreateFile(/nonexistent-folder/file) failed 2\n"), std::string::npos) << capture.text();
  // The failed Listen left no handle to close, so the answer is an error and not a pending close.
  EXPECT_EQ(p->Close(0, 0), CONN_ERR_CLOSE) << "no handle";
}

int file_events(CONN_EVENT*) { return 0; }

TEST(WIOCPFileInstance, OpenFileOfTheInstanceWritesThroughTheFileTransport) {
  conn_test::options_reset();
  char made[] = "/tmp/wiocp_open_XXXXXX";
  int fd = mkstemp(made);
  ASSERT_GE(fd, 0);
  close(fd);
  connlib_test::Started instance(0, nullptr, CONN_PROVIDER_QUEUE);
  ASSERT_EQ(instance.status, CONN_SUCCESS);
  CONN_INFO info = {};
  info.name = made;
  CONN_HANDLE h = -1;
  ASSERT_EQ(ConnOpenFile(&info, &file_events, &h), CONN_SUCCESS);
  ASSERT_EQ(ConnWrite(h, "one,", 4, nullptr), CONN_SUCCESS);
  ASSERT_EQ(ConnWrite(h, "two", 3, nullptr), CONN_SUCCESS);
  int count = 0;
  for (int i = 0; i < 20; ++i) ConnPollQueue(0x80, 5, &count);
  // Read before ConnClose, so the text must have reached the file without the close flushing it.
  EXPECT_EQ(read_all(made), "one,two");
  EXPECT_EQ(ConnClose(h, 0), CONN_SUCCESS);
  unlink(made);
}

}  // namespace
