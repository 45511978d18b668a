/*
 * Makes the layers of a connection's stack and links them below the port they are given.
 * Protocols, the secure channel and the proxy come from a table of makers indexed by class, which
 * RegisterPortClass must have filled beforehand; transports come by name from a queue instead. The
 * attach operations share one path: clear the out argument, check the inputs, make the layer, link
 * it, and hand it out last.
 */
#include "PortFactory.h"

#include "ConnPort.h"
#include "framing/ConnProtocol.h"
#include "api/ConnStatus.h"
#include "IOQueue.h"
#include "framing/conn_protocol.h"
#include "api/conn_trace.h"

namespace {

const char kUnit[] = "PortFactory";

// Written while the program sets itself up, read by the attach operations.
PortClassMaker g_makers[PORT_CLASS_COUNT] = {};

struct ProtocolClass {
  int id;
  int portClass;  // -1: refused
  int status;     // answer of a refused id
};

// A listed id with class -1 answers its own status, so CONN_PROTO_KPL gives CONN_ERR_PROTOCOL,
// while an id without a row gives CONN_ERR_ARG.
static const ProtocolClass kProtocolClasses[] = {
    {CONN_PROTO_DEFAULT, PORT_CLASS_SIMPLE_PROTOCOL, CONN_SUCCESS},
    {CONN_PROTO_SIMPLE, PORT_CLASS_SIMPLE_PROTOCOL, CONN_SUCCESS},
    {CONN_PROTO_ADDP, PORT_CLASS_ADDP_PROTOCOL, CONN_SUCCESS},
    {CONN_PROTO_KPL, -1, CONN_ERR_PROTOCOL},
    {CONN_PROTO_EXT, PORT_CLASS_EXTERNAL_PROTOCOL, CONN_SUCCESS},
    {CONN_PROTO_SETUP, PORT_CLASS_SETUP_PROTOCOL, CONN_SUCCESS},
};

// The class indexes the table unchecked, so callers must pass a value from the PORT_CLASS
// enumeration.
int make_layer(int portClass, ConnPort* owner, const void* argument, ConnPort** result) {
  *result = nullptr;
  PortClassMaker maker = g_makers[portClass];
  if (!maker) return CONN_ERR_INTERNAL;
  int r = maker(owner, argument, result);
  // A maker may report success yet leave no port; turning that into 1001 lets callers use the port
  // without a null test of their own.
  if (r == CONN_SUCCESS && !*result) r = CONN_ERR_NOMEM;
  if (r != CONN_SUCCESS) *result = nullptr;
  return r;
}

// Binds a new layer below prev; on failure the layer is destroyed and the call traced.
int bind_new_layer(ConnPort* prev, ConnPort* layer, const char* call) {
  int r = prev->Bind(layer);
  if (r != CONN_SUCCESS) {
    // Nothing else refers to the layer yet, so it has to be destroyed here; callers just return
    // the status and must not touch the layer again.
    layer->Destroy();
    conn_trace_if(CONN_TF_TRACE, "%s= %d\n", call, r);
  }
  return r;
}

// Makes a layer of the class for port and links it in with link(port, layer), which
// answers 0 or destroys the layer. A null port is refused (reported under its name).
template <class Link>
int attach_layer(ConnPort* port, const char* portName, int portClass, const void* argument, ConnPort** result,
                 Link link) {
  if (result) *result = nullptr;
  if (!port) {
    CONN_ARG_NULL(kUnit, portName);
    return CONN_ERR_ARG;
  }
  ConnPort* layer = nullptr;
  int r = make_layer(portClass, port, argument, &layer);
  if (r != CONN_SUCCESS) return r;
  // From here the link step is responsible for the layer: on failure this function returns without
  // destroying it, since a second destroy would hit a dead object.
  r = link(port, layer);
  if (r != CONN_SUCCESS) return r;
  if (result) *result = layer;
  return CONN_SUCCESS;
}

}  // namespace

PortFactory::~PortFactory() {}

const char* RegistrarKind(PortFactory*) { return "Port"; }

int RegisterPortClass(int portClass, PortClassMaker maker) {
  if (portClass < 0 || portClass >= PORT_CLASS_COUNT) return CONN_ERR_ARG;
  g_makers[portClass] = maker;
  return CONN_SUCCESS;
}

int CreateProtoById(ConnPort* connection, int protocolId, ConnProtocol** result, protocol* ext) {
  if (!result) {
    CONN_ARG_NULL(kUnit, "result");
    return CONN_ERR_ARG;
  }
  *result = nullptr;
  const ProtocolClass* entry = nullptr;
  for (const ProtocolClass& row : kProtocolClasses)
    if (row.id == protocolId) entry = &row;
  if (!entry) return CONN_ERR_ARG;
  if (entry->portClass < 0) return entry->status;
  // The external protocol is driven by the caller's table, so a missing table is refused before
  // the maker runs. For the other classes a null ext is passed on as it is.
  if (entry->portClass == PORT_CLASS_EXTERNAL_PROTOCOL && !ext) {
    CONN_ARG_NULL(kUnit, "ext");
    return CONN_ERR_ARG;
  }
  ConnPort* port = nullptr;
  int r = make_layer(entry->portClass, connection, ext, &port);
  if (r != CONN_SUCCESS) return r;
  // Makers hand out the general port type because the table serves all layer classes; the checked
  // cast catches a maker registered under the wrong class number.
  ConnProtocol* proto = dynamic_cast<ConnProtocol*>(port);
  if (!proto) {  // a maker that made no protocol is a programming fault
    port->Destroy();
    return CONN_ERR_INTERNAL;
  }
  *result = proto;
  return CONN_SUCCESS;
}

int AttachProtocol(ConnPort* connection, int protocolId, ConnProtocol** result, protocol* ext) {
  if (result) *result = nullptr;
  if (!connection) {
    CONN_ARG_NULL(kUnit, "conn");
    return CONN_ERR_ARG;
  }
  ConnProtocol* proto = nullptr;
  int r = CreateProtoById(connection, protocolId, &proto, ext);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "CreateProtoById(conn,protoid,&proto,ext)= %d\n", r);
    return r;
  }
  r = bind_new_layer(connection, proto, "conn->Bind(proto)");
  if (r != CONN_SUCCESS) return r;
  // The connection learns of its protocol after the bind has succeeded, so it is not given a
  // pointer to a protocol that bind_new_layer destroyed. Both the link table and its SetProtocol
  // entry are optional.
  const ConnProtocolLink* link = ConnProtocol::GetConnectionLink();
  if (link && link->SetProtocol) link->SetProtocol(connection, proto);
  if (result) *result = proto;
  return CONN_SUCCESS;
}

int AttachSecureChannel(ConnPort* port, ConnPort** result) {
  return attach_layer(port, "port", PORT_CLASS_SECURE_CHANNEL, nullptr, result, [](ConnPort* prev, ConnPort* channel) {
    prev->Bind(channel);
    return CONN_SUCCESS;
  });
}

int AttachProxy(ConnPort* port, const CONN_PROXY_CONFIG* configuration, ConnPort** result) {
  return attach_layer(port, "prev", PORT_CLASS_SOCKS_PROXY, configuration, result,
                      [](ConnPort* prev, ConnPort* proxy) { return bind_new_layer(prev, proxy, "prev->Bind(proxy)"); });
}

int AttachTransport(ConnPort* prev, const char* name, IOQueue* queue, ConnPort** result) {
  if (result) *result = nullptr;
  if (!prev) {
    CONN_ARG_NULL(kUnit, "prev");
    return CONN_ERR_ARG;
  }
  if (!queue) {
    CONN_ARG_NULL(kUnit, "queue");
    return CONN_ERR_ARG;
  }
  ConnPort* port = nullptr;
  // The name serves twice: as the key that selects the factory and as the argument text that the
  // factory's Create receives.
  int r = queue->CreatePort(name, name, &port);
  if (r != CONN_SUCCESS) {
    conn_trace_if(CONN_TF_TRACE, "queue.CreatePort(args,args,port)= %d\n", r);
    return r;
  }
  // A factory that answers 0 without a port is caught here, before the null could reach Bind.
  if (!port) {
    CONN_ARG_NULL(kUnit, "port");
    return CONN_ERR_ARG;
  }
  r = bind_new_layer(prev, port, "prev->Bind(port)");
  if (r != CONN_SUCCESS) return r;
  if (result) *result = port;
  return CONN_SUCCESS;
}

int UpgradeSecurity(ConnPort* port, ConnPort** result) {
  return attach_layer(port, "port", PORT_CLASS_SECURE_CHANNEL, nullptr, result, [](ConnPort* prev, ConnPort* channel) {
    int r = InsertPortAfter(prev, channel);
    // attach_layer leaves cleanup to this step, so a channel that could not be inserted would
    // otherwise leak.
    if (r != CONN_SUCCESS) channel->Destroy();
    return r;
  });
}
