/*
 * Checks the identifiers a factory generates and the Via and tag values it builds from them.
 * Call-IDs, tags and branches each consist of a generator's prefix and a running number, so the
 * tests read the prefix from the factory and predict the rest. Uniqueness is tried over several
 * factories and over a fork, while the GUID-based texts are checked by length and by difference.
 * The last tests cover MakeVia, AddTag and SetTag, including what a failed tag call leaves in its
 * output.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "message/CKSIPWMessageFactory.h"
#include "ksip_build_helpers.h"

using ksip_test::Parsed;

namespace {

std::string s(const CKSString& text) { return std::string(text.GetString(), static_cast<size_t>(text.GetLength())); }

class IdsTest : public ::testing::Test {
 protected:
  IdsTest() : factory(&manager) {}
  CKSIPBufferManager manager;
  CKSIPWMessageFactory factory;
};

}  // namespace

TEST_F(IdsTest, CallIdTagAndBranchKeepSeparateCounters) {
  CKSString text;
  // Copied before the first call, because the prefixes belong to this factory and cannot be
  // written into the test as constants.
  const std::string call = factory.m_callIdGen.prefix, tag = factory.m_tagGen.prefix, branch = factory.m_branchGen.prefix;
  factory.GenerateCallId(text);
  EXPECT_EQ(s(text), call + "-1@");  // no host name yet
  factory.SetHostName("pc33.example.com");
  // A null host name is ignored: the next Call-ID still ends in the name set before.
  factory.SetHostName(nullptr);
  factory.GenerateCallId(text);
  EXPECT_EQ(s(text), call + "-2@pc33.example.com");
  factory.GenerateTag(text);
  EXPECT_EQ(s(text), tag + "-1");
  factory.GenerateTag(text);
  factory.GenerateBranch(text);
  EXPECT_EQ(s(text), "z9hG4bK" + branch + "-1");  // tags do not advance the branch counter
  factory.GenerateCallId(text);
  EXPECT_EQ(s(text), call + "-3@pc33.example.com");

  // The counter holds the number to be printed next, so this call still prints 2147483647. The one
  // after it prints -2147483648, whose sign follows the separating dash and gives two dashes in a
  // row.
  factory.m_tagGen.counter = INT_MAX;  // wraps modulo 2^32, printed signed
  factory.GenerateTag(text);
  EXPECT_EQ(s(text), tag + "-2147483647");
  factory.GenerateTag(text);
  EXPECT_EQ(s(text), tag + "--2147483648");
}

// Two factories in each of two processes: 100000 identifiers of each kind, none twice.
TEST_F(IdsTest, NeverRepeatOverFactoriesAndProcesses) {
  const int kPerFactory = 25000;
  // Both factories are alive at the same time and share one host name, so only prefix and number
  // can keep their identifiers apart. The texts are appended one per line.
  auto generate = [kPerFactory](std::string& out) {
    CKSIPBufferManager m;
    CKSIPWMessageFactory a(&m), b(&m);
    a.SetHostName("h");
    b.SetHostName("h");
    CKSString text;
    for (CKSIPWMessageFactory* f : {&a, &b}) {
      for (int i = 0; i < kPerFactory; ++i) {
        f->GenerateCallId(text);
        out += s(text) + "\n";
        f->GenerateTag(text);
        out += s(text) + "\n";
        f->GenerateBranch(text);
        out += s(text) + "\n";
      }
    }
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, so a prefix taken only from inherited
  // state would come out the same in both processes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    generate(out);
    size_t done = 0;
    // A write to a pipe may take only part of the data, so the loop goes on from the bytes already
    // accepted.
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run or appear twice.
    _exit(0);
  }
  // While the parent holds a write end, its read never reaches end of file and the loop below
  // would not finish.
  close(fds[1]);
  std::string all;
  char chunk[65536];
  // The pipe is emptied before waitpid. The child writes 150000 lines, far more than a pipe holds,
  // and would block forever if the parent waited first.
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  generate(all);

  std::unordered_set<std::string> seen;
  size_t lines = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    ++lines;
    EXPECT_TRUE(seen.insert(all.substr(start, end - start)).second) << all.substr(start, end - start);
  }
  // Three kinds from four factories at 25000 each make 300000 lines, which shows that nothing was
  // lost on the way through the pipe.
  EXPECT_EQ(lines, 3u * 4 * kPerFactory);
}

TEST_F(IdsTest, FreshGuidTexts) {
  char a[KSIP_UNIQUE_BRANCH_SIZE], b[KSIP_UNIQUE_BRANCH_SIZE], guid[37];
  ASSERT_EQ(factory.GenerateUniqueBranch(a), 0);
  ASSERT_EQ(factory.GenerateUniqueBranch(b), 0);
  // The 7 characters of the z9hG4bK prefix and the 36 of a GUID text make 43.
  EXPECT_EQ(strlen(a), 43u);
  EXPECT_EQ(strncmp(a, "z9hG4bK", 7), 0);
  EXPECT_STRNE(a, b);
  ASSERT_EQ(factory.GenerateGuidText(guid), 0);
  EXPECT_EQ(strlen(guid), 36u);
  EXPECT_EQ(factory.GenerateUniqueBranch(nullptr), -1);
  EXPECT_EQ(factory.GenerateGuidText(nullptr), -1);
}

TEST_F(IdsTest, MakeViaAddsANewBranch) {
  CKSIPWVia via;
  ASSERT_EQ(factory.MakeVia(via, "SIP/2.0/UDP 192.0.2.1:5062"), 0);
  std::string branch = "z9hG4bK" + std::string(factory.m_branchGen.prefix) + "-1";
  EXPECT_EQ(std::string(via.GetText(), via.GetLength()), "SIP/2.0/UDP 192.0.2.1:5062;branch=" + branch);
  // The branch is also found through the parsed parameter list, so MakeVia leaves a usable Via and
  // not just its text.
  EXPECT_EQ(std::string(via.m_paramList.m_branch.ptr, via.m_paramList.m_branch.len), branch);
  EXPECT_EQ(via.m_port, 5062);
  EXPECT_EQ(via.GetText()[via.GetLength()], '\0');
  EXPECT_EQ(factory.MakeVia(via, nullptr), -1);
  EXPECT_EQ(factory.MakeVia(via, "HTTP/1.1 host"), -1);
}

TEST_F(IdsTest, AddAndSetTag) {
  // SetTag replaces an existing value where it stands, so x=1 still follows it, and appends a tag
  // if there is none. AddTag is tried only on an endpoint without one.
  struct {
    const char* what;
    const char* endpoint;
    bool set;
    const char* result;
  } cases[] = {
      {"set replaces xyz", "\"Bob\" <sip:bob@biloxi.example.com>;tag=xyz;x=1", true,
       "\"Bob\" <sip:bob@biloxi.example.com>;tag=12;x=1"},
      {"set without a tag appends", "Bob <sip:bob@biloxi.example.com>", true, "Bob <sip:bob@biloxi.example.com>;tag=12"},
      {"add to an addr-spec", "sip:bob@biloxi.example.com", false, "sip:bob@biloxi.example.com;tag=12"},
  };
  for (const auto& c : cases) {
    Parsed<CKSIPWEndPoint> endpoint(c.endpoint);
    CKSIPWEndPoint out;
    int r = c.set ? factory.SetTag(*endpoint, out, "12") : factory.AddTag(*endpoint, out, "12");
    ASSERT_EQ(r, 0) << c.what;
    EXPECT_EQ(std::string(out.GetText(), out.GetLength()), c.result) << c.what;
    EXPECT_EQ(std::string(out.m_paramList.m_tag.ptr, out.m_paramList.m_tag.len), "12") << c.what;
  }
  Parsed<CKSIPWEndPoint> endpoint("<sip:bob@biloxi.example.com>");
  CKSIPWEndPoint out, unparsed;
  // Gives out a valid content first, so that the four failing calls below have something they
  // could damage.
  ASSERT_EQ(factory.AddTag(*endpoint, out, "first"), 0);
  const std::string before(out.GetText(), out.GetLength());
  EXPECT_EQ(factory.AddTag(*endpoint, out, ""), -1);
  EXPECT_EQ(factory.AddTag(unparsed, out, "t"), -1);
  EXPECT_EQ(factory.SetTag(unparsed, out, "t"), -1);
  EXPECT_EQ(factory.SetTag(*endpoint, out, nullptr), -1);
  EXPECT_EQ(std::string(out.GetText(), out.GetLength()), before);
  EXPECT_TRUE(out.IsParsed());
}
