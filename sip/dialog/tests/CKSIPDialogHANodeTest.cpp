// High availability between two processes of ours on loopback: node A (active,
// primary) opens the sync dialog to node B (passive, backup); a sipp call to A with
// replication on reaches B's index as SYNC-REG, SYNC-FULL and SYNC-UNREG records; a
// call without it sends nothing; a sync INVITE from another host changes nothing on B;
// and B takes over a call that rings at A when A is killed: it opens A's address,
// becomes primary, rebuilds the pending INVITE and answers it, and takes the BYE.
// Bridged legs linked on A are linked again on B, and unlinked there with them.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "dialog_net_support.h"

namespace {

using namespace dialog_test;

class HANodes : public ::testing::Test {
 protected:
  std::unique_ptr<sp_test::PeerProcess> Node(int* port) {
    sp_test::PeerOptions o;
    o.limit = 60;
    o.pipes = true;
    auto p = std::make_unique<sp_test::PeerProcess>(std::vector<std::string>{HA_NODE_PATH}, o);
    *port = 0;
    if (p->WaitForOutput("PORT ", 10000)) {
      std::string out = p->Output();
      *port = atoi(out.c_str() + out.find("PORT ") + 5);
    }
    return p;
  }
  void TearDown() override {
    if (HasFailure()) {
      if (a) std::cerr << "---- A\n" << Tail(a->Output());
      if (b) std::cerr << "---- B\n" << Tail(b->Output());
      if (!log.empty()) std::cerr << "---- sipp\n" << read_text(log);
    }
    for (auto* n : {a.get(), b.get()})
      if (n && n->Running()) {
        n->Send("quit\n");
        if (!n->Wait(3000)) n->Stop();
      }
  }
  static std::string Tail(const std::string& s) { return s.size() > 40000 ? s.substr(s.size() - 40000) : s; }
  // A sipp call to A, started.
  std::unique_ptr<sp_test::PeerProcess> StartCall(const std::string& name) {
    log = scratch_path(name + ".log");
    return std::make_unique<sp_test::PeerProcess>(sp_test::shell(
        "timeout 40 sipp -sn uac 127.0.0.1:" + std::to_string(port_a) + " -d 300 -t u1 -i 127.0.0.1 -p " +
        std::to_string(sp_test::free_loopback_port_pair()) + " -m 1 -timeout 30 -nostdin > '" + log + "' 2>&1"));
  }
  // B as the passive backup, A as the active primary (its further verbs first), until
  // their sync dialog stands.
  ::testing::AssertionResult Pair(const std::string& verbs) {
    b = Node(&port_b);
    a = Node(&port_a);
    if (port_a <= 0 || port_b <= 0) return ::testing::AssertionFailure() << "a node did not start";
    b->Send("role backup\npassive " + std::to_string(port_a) + "\n");
    a->Send("role primary\n" + verbs + "active " + std::to_string(port_b) + "\n");
    if (!a->WaitForOutput("ksip:DLGMNGR:HA: ACCEPTED >> ACK >>", 10000))
      return ::testing::AssertionFailure() << "A saw no ACK of the sync INVITE";
    if (!b->WaitForOutput("ksip:DLGMNGR:HA: ACCEPTED >> 200 OK >>", 10000))
      return ::testing::AssertionFailure() << "B sent no 200 to the sync INVITE";
    return ::testing::AssertionSuccess();
  }
  // Waits (bounded) until the text was printed n times.
  bool WaitCount(sp_test::PeerProcess& p, const std::string& text, size_t n, int ms) {
    for (int waited = 0; Count(p, text) < n; waited += 50) {
      if (waited >= ms) return false;
      usleep(50 * 1000);
    }
    return true;
  }
  // B's "links" lines: id to "peer mask host".
  std::map<int, std::string> Links() {
    size_t ends = Count(*b, "\nEND\n");
    b->Send("links\n");
    EXPECT_TRUE(WaitCount(*b, "\nEND\n", ends + 1, 5000));
    std::string out = b->Output();
    std::vector<std::string> lines;
    std::istringstream in(out.substr(0, out.rfind("\nEND\n") + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The LINK lines stand together just before the last END.
    std::map<int, std::string> links;
    for (auto l = lines.rbegin(); l != lines.rend() && l->compare(0, 5, "LINK ") == 0; ++l)
      links[atoi(l->c_str() + 5)] = l->substr(l->find(' ', 5) + 1);
    return links;
  }
  int Call() { return StartCall("ha_caller")->WaitExit(45000); }
  size_t Count(sp_test::PeerProcess& p, const std::string& text) {
    std::string out = p.Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<sp_test::PeerProcess> a;
  std::unique_ptr<sp_test::PeerProcess> b;
  int port_a = 0;
  int port_b = 0;
  std::string log;
};

TEST_F(HANodes, SyncDialogAndRecords) {
  ASSERT_TRUE(Pair("replicate on\n"));
  std::string sync_invite = a->Output();
  EXPECT_NE(sync_invite.find("ksip:DLGMNGR:HA:ENABLED(ACTIVE)"), std::string::npos);
  EXPECT_NE(b->Output().find("ksip:DLGMNGR:HA:ENABLED(PASSIVE)"), std::string::npos);

  // A replicated call.
  EXPECT_EQ(Call(), 0);
  ASSERT_TRUE(b->WaitForOutput(" UNREGISTERED >> HA >> DLG[", 10000));
  std::string out_a = a->Output();
  for (const char* sent : {":SYNC-REG:DLG[", ":SYNC-FULL:DLG[", ":SYNC-UNREG:DLG["})
    EXPECT_NE(out_a.find(sent), std::string::npos) << sent;
  EXPECT_NE(out_a.find("]:SENT"), std::string::npos);
  std::string out_b = b->Output();
  EXPECT_NE(out_b.find("]:REG-OK"), std::string::npos);
  EXPECT_NE(out_b.find("<< DESERIALIZE <<"), std::string::npos);
  EXPECT_NE(out_b.find("ksip:DLGMNGR:HA:SYNC:OK"), std::string::npos);

  // A call without replication sends nothing.
  a->Send("replicate off\n");
  size_t sent = Count(*a, "]:SENT");
  EXPECT_EQ(Call(), 0);
  EXPECT_TRUE(a->WaitForOutput(":Disabled", 5000));
  EXPECT_EQ(Count(*a, "]:SENT"), sent);

  // A sync INVITE from 127.0.0.2 is refused by B.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  std::string invite = PeerRequest("INVITE", "z9hG4bKstr", 1, "stranger", "", CKSIPDialogManager::SyncCallId(), "",
                                   "sip:ksipsync");
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_b));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  EXPECT_TRUE(b->WaitForOutput("ksip:DLGMNGR:HA:ERROR - SYNC INVITE FROM 127.0.0.2:", 5000));
  b->Send("dump\n");
  ASSERT_TRUE(b->WaitForOutput("END\n", 5000));
  std::string dump = b->Output();
  dump = dump.substr(dump.rfind("VERB passive"));
  EXPECT_NE(dump.find(std::string("DLG 1 ") + CKSIPDialogManager::SyncCallId() + "\nEND\n"), std::string::npos)
      << "only the sync dialog is indexed";
  EXPECT_EQ(Count(*b, "HA: ACCEPTED >> 200 OK >>"), 1u) << "the stranger did not reopen the sync dialog";
}

TEST_F(HANodes, BackupTakesOverARingingCall) {
  b = Node(&port_b);
  a = Node(&port_a);
  ASSERT_GT(port_a, 0);
  ASSERT_GT(port_b, 0);
  b->Send("role backup\npassive " + std::to_string(port_a) + "\n");
  a->Send("role primary\nreplicate on\nhold on\nactive " + std::to_string(port_b) + "\n");
  ASSERT_TRUE(b->WaitForOutput("ksip:DLGMNGR:HA: ACCEPTED >> 200 OK >>", 10000));
  ASSERT_TRUE(a->WaitForOutput("ksip:DLGMNGR:HA: ACCEPTED >> ACK >>", 10000));
  auto sipp = StartCall("ha_takeover");
  ASSERT_TRUE(b->WaitForOutput("]:REG-OK", 10000));
  // The call rings at A; its state with the pending INVITE reaches B, then A dies.
  a->Send("full\n");
  ASSERT_TRUE(b->WaitForOutput("<< DESERIALIZE <<", 10000));
  a->Stop(SIGKILL, 0);
  // A's socket may outlive the signal for a moment.
  for (int i = 0; i < 25 && Count(*b, "VERB listen: 0\n") == 0; ++i) {
    b->Send("listen " + std::to_string(port_a) + "\n");
    b->WaitForOutput("VERB listen: 0\n", 200);
  }
  ASSERT_EQ(Count(*b, "VERB listen: 0\n"), 1u) << "B opens A's address";
  b->Send("role primary\n");
  ASSERT_TRUE(b->WaitForOutput("ksip:DLGMNGR:HA: BACKUP >> PRIMARY ", 10000));
  ASSERT_TRUE(b->WaitForOutput(":B >> P", 10000)) << "the replicated call holds its pending INVITE";
  ASSERT_TRUE(b->WaitForOutput("VERB role: 0\n", 10000));
  std::string out_b = b->Output();
  EXPECT_EQ(out_b.find("CIT SIGNATURE"), std::string::npos);
  EXPECT_EQ(out_b.find("FAILED INSTANTIATE CIT"), std::string::npos);
  b->Send("answer\n");
  EXPECT_EQ(sipp->WaitExit(45000), 0);
  EXPECT_NE(b->Output().find("<< BYE"), std::string::npos);
}

TEST_F(HANodes, BridgedLegsAreLinkedOnTheBackup) {
  ASSERT_TRUE(Pair(""));

  // A pair linked on A: its registrations, links and full records reach B.
  a->Send("bridge\n");
  ASSERT_TRUE(a->WaitForOutput("BRIDGE ", 5000));
  std::string out_a = a->Output();
  int x = 0, y = 0;
  ASSERT_EQ(sscanf(out_a.c_str() + out_a.find("BRIDGE "), "BRIDGE %d %d", &x, &y), 2);
  std::string linked = "DLG[" + std::to_string(x) + "] LINKED WITH DLG[" + std::to_string(y) + "] << HA <<";
  ASSERT_TRUE(b->WaitForOutput(linked, 10000)) << "the first SYNC-LINK links both on B";
  ASSERT_TRUE(WaitCount(*b, "<< DESERIALIZE <<", 2, 10000));
  EXPECT_EQ(Count(*a, ":SYNC-LINK:DLG["), 2u);
  EXPECT_EQ(Count(*b, "LINKED WITH DLG["), 1u) << "the second SYNC-LINK finds the pair linked";
  auto links = Links();
  EXPECT_EQ(links[x], std::to_string(y) + " 128 gw.example");
  EXPECT_EQ(links[y], std::to_string(x) + " 0 -");

  // A leg linked to one A does not replicate: B knows no such id, in the link record
  // nor in the full record, and leaves the link empty.
  a->Send("stray\n");
  ASSERT_TRUE(a->WaitForOutput("STRAY ", 5000));
  out_a = a->Output();
  int s = 0, t = 0;
  ASSERT_EQ(sscanf(out_a.c_str() + out_a.find("STRAY "), "STRAY %d %d", &s, &t), 2);
  ASSERT_TRUE(WaitCount(*b, "<< DESERIALIZE <<", 3, 10000));
  links = Links();
  EXPECT_EQ(links[s], "0 0 -");
  EXPECT_EQ(links.count(t), 0u);
  EXPECT_EQ(Count(*b, "LINKED WITH DLG["), 1u);

  // Only bridged dialogs send link records.
  a->Send("plainlink\n");
  EXPECT_TRUE(a->WaitForOutput("VERB plainlink: -1\n", 5000));
    EXPECT_NE(a->Output().find("NON-KSIP_DLGSIG_AS_INVITE,ignored"), std::string::npos);

  // Unlinked on A: the link record with 0 unlinks both on B.
  a->Send("unlink\n");
  ASSERT_TRUE(WaitCount(*a, ":SYNC-LINK:DLG[", 6, 5000)) << "both legs send their empty link";
  for (int i = 0; i < 50; ++i) {
    links = Links();
    if (links[x] == "0 128 gw.example" && links[y] == "0 0 -") break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(links[x], "0 128 gw.example");
  EXPECT_EQ(links[y], "0 0 -");
}

}  // namespace
