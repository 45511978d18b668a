/*
 * Gives the library one set of lock calls for both models: the first does nothing and reports each
 * TryLock as successful, the second passes the section to cmn_cs.
 */
#include "ConnThreadModel.h"

ConnThreadModel::~ConnThreadModel() = default;
int ConnThreadModel::GetModel() { return 1; }
void ConnThreadModel::Lock(cmn_cs_t*) {}
void ConnThreadModel::Unlock(cmn_cs_t*) {}
int ConnThreadModel::TryLock(cmn_cs_t*) { return 1; }

ConnMultiThreadModel::~ConnMultiThreadModel() = default;
int ConnMultiThreadModel::GetModel() { return 2; }
void ConnMultiThreadModel::Lock(cmn_cs_t* section) { cmn_cs_enter(section); }
void ConnMultiThreadModel::Unlock(cmn_cs_t* section) { cmn_cs_leave(section); }
int ConnMultiThreadModel::TryLock(cmn_cs_t* section) { return cmn_cs_try_enter(section); }
