// Run by the account namespace test inside a network namespace of its own, where veth0
// has 10.77.0.5 and its peer, moved into a second namespace (whose holder's pid is the
// first argument), has 10.77.0.1 with kamailio: the harness registers with "$auto", the
// probe moves veth0 to 10.77.0.7 and waits for the registration of the new address.
// Prints "key=value" lines.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sm_harness_peer.h"

using sm_peer::EndpointConfig;
using sm_peer::Harness;
using sm_peer::Kamailio;
using sm_peer::KamailioPlace;
using sm_peer::Setting;

namespace {

// The Call-ID of the binding whose address holds the text, from kamcmd's listing.
std::string CallIdOf(const std::string& listing, const std::string& address) {
  const size_t at = listing.find(address);
  if (at == std::string::npos) return "";
  const size_t id = listing.find("Call-ID: ", at);
  if (id == std::string::npos) return "";
  const size_t end = listing.find_first_of("\r\n", id);
  return listing.substr(id + 9, end == std::string::npos ? std::string::npos : end - id - 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = sm_peer::Scratch("netns-reregister");
  KamailioPlace place;
  place.address = "10.77.0.1";
  place.port = 5090;
  place.prefix = std::string("nsenter -t ") + argv[1] + " -n ";
  Kamailio kamailio(dir, "secret-1001", place);
  printf("kamailio=%d\n", kamailio.ready ? 1 : 0);
  if (!kamailio.ready) {
    printf("%s\n", kamailio.Log().c_str());
    return 3;
  }
  EndpointConfig c;
  c.server = "10.77.0.1:5090";
  c.public_address = "$auto";
  c.sip_port_min = 5060;
  c.sip_port_max = 5069;
  c.proxy = Setting("password", "secret-1001") + Setting("reg_timeout", "60") + Setting("reg_interval", "5");
  Harness harness(dir, c);
  const bool ready = harness.WaitFor("event 0 200 5 Ok");
  const std::string first = kamailio.Lookup("1001");
  printf("ready=%d\nbefore=%s\n", ready ? 1 : 0, first.find("sip:1001@10.77.0.5:") != std::string::npos ? "10.77.0.5" : "none");
  printf("changed=%d\n", system("ip addr del 10.77.0.5/24 dev veth0 && ip addr add 10.77.0.7/24 dev veth0"));
  // The address check comes every 10.24 s.
  bool moved = false;
  std::string second;
  for (int i = 0; i < 250 && !moved; ++i) {
    second = kamailio.Lookup("1001");
    moved = second.find("sip:1001@10.77.0.7:") != std::string::npos;
    if (!moved) usleep(100 * 1000);
  }
  const std::string log = harness.Log();
  printf("after=%s\n", moved ? "10.77.0.7" : "none");
  printf("detected=%d\n", log.find("** LocalIP change detected **") != std::string::npos ? 1 : 0);
  // A new registration dialog has its own Call-ID.
  const std::string old_id = CallIdOf(first, "sip:1001@10.77.0.5:"), new_id = CallIdOf(second, "sip:1001@10.77.0.7:");
  printf("new_dialog=%d\n", !old_id.empty() && !new_id.empty() && old_id != new_id ? 1 : 0);
  printf("listing:\n%s\n", second.c_str());
  harness.Send("state 0");
  harness.WaitFor("state ", 3000);
  harness.Quit();
  printf("output:\n%s\n", harness.Output().c_str());
  if (!ready || !moved) printf("log:\n%s\n", log.c_str());
  return 0;
}
