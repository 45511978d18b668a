// The process-wide list of output factories, looked up by output name. The file
// factory answers every name no other factory claims.
#pragma once
#include "TLogOutput.h"

extern "C" {

// The factory of that name (case-insensitive), else the file factory.
TLogOutputFactory* log_output_factory_for(const char* name);
// 0; 28 for a null factory or a name already registered. The list owns the factory
// from then on.
int log_register_output_factory(TLogOutputFactory* factory);
// Builds the list once (also done by the first lookup).
void create_log_output_factory(void);

}  // extern "C"
