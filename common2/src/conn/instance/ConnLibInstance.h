// Which instance the C entries act on: the calling thread's bound instance, else the
// process instance, else the invalid instance. Binding a thread holds a reference on
// its instance; the process instance is a second, unreferenced pointer that must not
// outlive the instance it names.
#pragma once
#include "IConnLib.h"

class ConnLib;

// Never null.
IConnLib* ConnLibInstance();
// The invalid instance (made on first use).
IConnLib* ConnInvalidLibInstance();
// Clears the process instance when it names lib (the instance's destruction).
void ConnForgetProcessInstance(ConnLib* lib);

extern "C" {

// 0 and the bound instance (stored when out is given), or 1000 when the thread has none.
int ConnGetInstance(ConnLib** out);
// Binds the calling thread (null unbinds): 1012 when bound and an instance is given.
int ConnSetInstance(ConnLib* lib);
// The thread's instance, else the process instance (0), else 1000.
int conn_get_process_instance(ConnLib** out);
// The calling thread's bound instance becomes the process instance: 0, or 1000.
int conn_set_process_instance(void);
void conn_clear_process_instance(void);
// Every I/O thread of the threaded library leaves its loop.
void conn_stop_io_threads(void);
int conn_io_threads_stopped(void);

}  // extern "C"
