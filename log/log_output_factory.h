// The process-wide list of output factories, looked up by output name. The file
// factory answers every name no other factory claims.
#pragma once
#include "TLogOutput.h"
#include "log_codes.h"

extern "C" {

// The factory of that name (case-insensitive), else the file factory.
TLogOutputFactory* log_output_factory_for(const char* name);
// log_register_output_factory's answer for a null factory or a name already registered.
#define LOG_FACTORY_REFUSED LOG_ERR_FAILED

// 0; LOG_FACTORY_REFUSED for a null factory or a name already registered. The list
// owns the factory from then on.
int log_register_output_factory(TLogOutputFactory* factory);
// Puts the factory in the place of the one registered under its name (deleting that
// one), or appends it; outputs made before keep working. 0; LOG_FACTORY_REFUSED for a
// null factory or the name "*".
int log_replace_output_factory(TLogOutputFactory* factory);
// Builds the list once (also done by the first lookup).
void create_log_output_factory(void);

}  // extern "C"
