// Until the frame's own construction, its endpoint and the connector callbacks are in the
// library, these stand in for them: a hidden frame that publishes itself, a plain endpoint
// core for GUI mode, and the four callbacks posting the life-cycle commands. The frame's
// library replaces this file (ZavoConnection.h and ZavoEndpoint take its place).
#pragma once
#include "app/httpapi/KsConnector.h"

KsEndpointCore* zavo_new_gui_endpoint();

extern "C" {
void ExitApplicationEventHandler(int* code, int context);
void ConnectionEventHandler(ks_connection_event* event, int context);
void SessionEventHandler(ks_session_event* event, int context);
void ConnectorEventHandler(ks_connector_event* event, int context);
}
