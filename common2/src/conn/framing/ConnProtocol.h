// The base of the framing protocols that sit directly below a connection: three extra
// operations with neutral defaults, the two protocol control commands, and the link to
// the connection above (its record and the hand-over of complete packets). Runs under
// the connection's lock like every port of the stack.
#pragma once
#include "ports/ConnPort.h"
#include "conn_protocol.h"  // PROTOCOL_CONFIGURE

struct connection;
class ConnProtocol;

// How a protocol reaches the connection above it. The connection class installs these
// entries; without them a protocol behaves as one with no connection above.
struct ConnProtocolLink {
  connection* (*GetConnectionRecord)(ConnPort* above);
  // Takes over the packet (malloc'ed) whatever it answers.
  int (*AddRequest)(ConnPort* above, char* packet, int length, CONN_ADDRESS* address, int flags);
  int (*DispatchRequests)(ConnPort* above, void* request);
  // Records the protocol that AttachProtocol bound below the connection.
  void (*SetProtocol)(ConnPort* connection, ConnProtocol* protocol);
};

class ConnProtocol : public ConnPort {
 public:
  // For a connection, which becomes the owner.
  explicit ConnProtocol(ConnPort* owner);
  ~ConnProtocol() override;

  int Control(int command, void* argument, int size) override;

  // Added operations, in order.
  virtual int Configure(XKVList* params);
  // Called on the old protocol before it is replaced.
  virtual int Detach();
  // Called on the new protocol once installed; its answer is the replacement's.
  virtual int Attach();

  connection* GetConnectionRecord();
  // The name the connection above was created with (an accepted one inherits its
  // listener's), or null.
  const char* GetConnectionName();
  ConnPort* GetPrev();
  // Hands a complete packet (malloc'ed) to the connection above, which takes it over.
  int AddRequest(char* packet, int length, CONN_ADDRESS* address, int flags);
  int DispatchRequests(void* request);

  static void SetConnectionLink(const ConnProtocolLink* link);
  static const ConnProtocolLink* GetConnectionLink();
  // Where GetConnectionName reads the name; the connection class installs it.
  typedef const char* (*NameLookup)(ConnPort* above);
  static void SetConnectionNameLookup(NameLookup lookup);

  // The connection the protocol was made for; null in a clone (prev is what counts).
  ConnPort* owner;

 protected:
  // For Clone: the configuration is copied, the owner is not.
  ConnProtocol(const ConnProtocol& other);
};
