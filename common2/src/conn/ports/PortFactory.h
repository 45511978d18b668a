// Transport factories and the assembly of a connection's stack: a queue registers
// one factory per transport name, and the attach operations below build a stack top
// down (protocol, TLS channel, SOCKS proxy, transport), each layer bound below the
// one before. Used by the library instance while it creates a connection, and by the
// connection when it secures itself at run time; the caller holds the connection's lock.
#pragma once
#include "ConnAddress.h"
#include "LINK.h"
#include "Reference.h"

class ConnPort;
class ConnProtocol;
class IOQueue;
struct protocol;

class PortFactory : public Reference, public LINK {
 public:
  ~PortFactory() override;
  // The transport name ("tcp", "udp", ...).
  virtual const char* GetName() = 0;
  // A new transport for the queue; the argument text comes from the caller.
  virtual int Create(const char* args, IOQueue* queue, ConnPort** result) = 0;
};

const char* RegistrarKind(PortFactory* object);

// The proxy settings of an instance, copied into a client connection's SOCKS layer.
typedef struct _CONN_PROXY_CONFIG {
  int32_t enabled;
  CONN_ADDRESS proxyAddress;
} CONN_PROXY_CONFIG;

// The layer classes that the attach operations construct. Each class registers its
// maker when it is part of the program; a missing one makes its construction answer
// 1012 (internal).
enum {
  PORT_CLASS_SIMPLE_PROTOCOL = 0,
  PORT_CLASS_ADDP_PROTOCOL,
  PORT_CLASS_EXTERNAL_PROTOCOL,  // argument: the caller's table of operations
  PORT_CLASS_SETUP_PROTOCOL,
  PORT_CLASS_SECURE_CHANNEL,
  PORT_CLASS_SOCKS_PROXY,  // argument: the CONN_PROXY_CONFIG, which the maker copies
  PORT_CLASS_COUNT,
};

// Makes a new layer for `owner` (the connection for protocols, the port above for the
// others): 0 and the port, or 1001 when it cannot be made.
typedef int (*PortClassMaker)(ConnPort* owner, const void* argument, ConnPort** result);

// 0, or 1014 for an unknown class. A null maker removes the class.
int RegisterPortClass(int portClass, PortClassMaker maker);

// Each answers 0 or a status; an out argument may be null. A failed operation leaves
// nothing bound and hands nothing out.
int CreateProtoById(ConnPort* connection, int protocolId, ConnProtocol** result, protocol* ext);
int AttachProtocol(ConnPort* connection, int protocolId, ConnProtocol** result, protocol* ext);
int AttachSecureChannel(ConnPort* port, ConnPort** result);
int AttachProxy(ConnPort* port, const CONN_PROXY_CONFIG* configuration, ConnPort** result);
int AttachTransport(ConnPort* prev, const char* name, IOQueue* queue, ConnPort** result);
// Inserts a TLS channel directly below a port of a finished stack.
int UpgradeSecurity(ConnPort* port, ConnPort** result);
