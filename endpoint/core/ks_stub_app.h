// The application hooks of the server application frame. The endpoint is no server
// application: each answers 0 at once.
#pragma once

extern "C" {

// The application's main; its answer is the exit status.
int ks_stub_init(int argc, char** argv, void* command_line);
// Asked to stop.
int ks_stub_run(void);
// Called when the command line asks for help or the version.
int ks_stub_cleanup(void);
// Installs the three as the frame's hooks.
void ks_stub_install_hooks(void);

}  // extern "C"
