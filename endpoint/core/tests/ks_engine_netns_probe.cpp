// Run by the engine namespace test inside a network namespace of its own: starts the core
// with public_address "$auto" and a test account, changes the address of the interface
// the engine took, lets the local-address timer run and prints what happened as
// "key=value" lines.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ks_endpoint_fixture.h"
#include "platform/os/plat_clock.h"

using namespace ks_test;

int main() {
  KSeptAccount::SetFactory(&MakeTestAccount);
  Endpoint ep;
  const int init = ep.Init(Document({{"policy/endpoint", Setting("public_address", "$auto")}}));
  const int start = ep.Start();
  KsConnection connection(5);
  connection.preconfig("5001", nullptr);
  connection.connect("127.0.0.1", "UDP", nullptr);
  TestAccount* account = static_cast<TestAccount*>(connection.Account());
  const std::string before = KSeptBase::Instance()->LocalAddressText().GetString();
  printf("init=%d\nstart=%d\nbefore=%s\n", init, start, before.c_str());
  const char* change = before == "10.77.0.5"
                           ? "ip addr del 10.77.0.5/24 dev veth0 && ip addr add 10.77.0.7/24 dev veth0"
                           : "ip addr del 192.0.2.9/24 dev veth1 && ip addr add 192.0.2.19/24 dev veth1";
  printf("changed=%d\n", system(change));
  // The timer's 10240 ms pass on the fake clock, which the loop's ConnLib timers follow.
  plat::fake_clock_set(plat::wall_ms(), plat::mono_ms());
  plat::fake_clock_advance(KSeptBase::kAddressCheckMs + 100);
  const bool detected = ep.lines.WaitFor("** LocalIP change detected **");
  // The accounts are asked right after the line.
  for (int i = 0; i < 400 && account && account->reregisters == 0; ++i) usleep(5000);
  plat::fake_clock_clear();
  printf("detected=%d\nafter=%s\nreregister=%d\n", detected ? 1 : 0,
         KSeptBase::Instance()->LocalAddressText().GetString(), account ? account->reregisters.load() : -1);
  mxAcct.Lock();
  delete account;
  mxAcct.Unlock();
  ep.Release();

  // An interface named by "$<name>" that does not exist yet: the engine waits for it.
  const int pending = ep.Init(Document({{"policy/endpoint", Setting("public_address", "$veth2")}}));
  const int pending_state = KSeptBase::Instance()->State();
  printf("pending_init=%d\npending_state=%d\n", pending, pending_state);
  printf("pending_check=%d\n", KSeptBase::Instance()->CheckLocalAddress());
  printf("added=%d\n", system("ip link add veth2 type veth peer name veth3 && ip addr add 10.88.0.1/24 dev veth2 && "
                              "ip link set veth2 up && ip link set veth3 up && "
                              "for i in $(seq 100); do [ \"$(cat /sys/class/net/veth2/operstate)\" = up ] && break; "
                              "sleep 0.05; done"));
  const int ready = KSeptBase::Instance()->CheckLocalAddress();
  printf("ready_check=%d\nready_state=%d\nready_address=%s\n", ready, KSeptBase::Instance()->State(),
         KSeptBase::Instance()->LocalAddressText().GetString());
  ep.Release();
  KSeptAccount::SetFactory(nullptr);
  return 0;
}
