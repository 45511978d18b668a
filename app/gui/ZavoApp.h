// The application object and the start-up rules around it: which arguments are switches,
// which file is the configuration, how the log-file setting is expanded, and what the
// relaunched program is given. GUI thread; the rules are plain functions (tested as
// tables).
#pragma once
#include <wx/app.h>

#include <string>
#include <vector>

class ZavoApp : public wxApp {
 public:
  // Builds configuration, logger, core, frame and tray icon; true in every case (a
  // configuration that cannot be used leaves an empty one and GUI mode).
  bool OnInit() override;
  // Stops what OnInit built, removes the tray icon.
  int OnExit() override;
};

wxDECLARE_APP(ZavoApp);

// The process arguments as main received them (the program's name first).
void zavo_set_program_arguments(int argc, char** argv);
const std::vector<std::string>& zavo_program_arguments();

// Stops and deletes the core of either mode and forgets the logger and configuration it
// took along; nothing without a core. GUI thread.
void zavo_release_core();

// The arguments after the program's name joined with blanks hold "/n" at the start or
// right after a blank: the start skips the single-instance check.
bool zavo_has_reopen_switch(const std::vector<std::string>& args);
// "-*" or a two-character argument beginning with '/'.
bool zavo_is_switch(const std::string& arg);
// The first argument after the program's name that is no switch; empty when there is
// none.
std::string zavo_named_config(const std::vector<std::string>& args);
// With no file named: "Softphone.config", else "SipEndpoint.config" in folder (which ends
// with '/'), as a name relative to it; empty when neither exists.
std::string zavo_default_config(const std::string& folder);
// A log_file text with its items' environment references expanded (wxExpandEnvVars),
// empty items dropped, joined by ",".
std::string zavo_expand_log_files(const std::string& text);
// Expands log_file of system/diagnostics in the program's configuration in place; nothing
// without that section (an absent log_file becomes an empty one).
void ExpandLogFileSetting();
// The relaunched program's arguments: the program path, the configuration path when one
// was named, "/n".
std::vector<std::string> zavo_relaunch_arguments(const std::string& program, const std::string& config_path);
// Why each item of a log_file text will not be written (its folder cannot be made or
// written); empty when every item can be. The default file when the text is empty.
std::string zavo_log_file_problem(const std::string& files);

// Test hook: the environment variable SOFTPHONE_TEST_INIT_DELAY_MS holds OnInit back that
// long before it does anything, so a test can start a second instance meanwhile.
