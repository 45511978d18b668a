/*
 * Brings the desktop program up and takes it down again around the shared state of zavo_app().
 * OnInit goes from the process arguments to a configuration file, expands its log-file setting,
 * and then builds the logger, the core, the frame and the tray icon. That order follows from what
 * each step needs: the logger takes the loaded configuration, and the connector takes both. OnExit
 * silences the re-open listener first and frees the logger and configuration last. The argument
 * and log-file rules are plain functions that OnInit applies in turn.
 */
#include "ZavoApp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/confbase.h>

#include <chrono>
#include <thread>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFrame.h"
#include "ZavoRingtone.h"
#include "ZavoTrayIcon.h"
#include "app/httpapi/KsConnector.h"
#include "app/httpapi/KsHTTPChannel.h"
#include "endpoint/core/KsEpConfig.h"
#include "endpoint/core/KsLogger.h"
#include "endpoint/core/KsXML.h"
#include "endpoint/media/KSeptRTPconn.h"
#include "platform/os/plat_library.h"
#include "platform/single_instance/plat_single_instance.h"

// Supplies the wx application object but no main, so the program's entry has to store the
// arguments with zavo_set_program_arguments before OnInit reads them.
wxIMPLEMENT_APP_NO_MAIN(ZavoApp);

namespace {

std::vector<std::string> g_arguments;

// Tried in this order; the first that exists wins.
const char kDefaultConfigs[][20] = {"Softphone.config", "SipEndpoint.config"};
// The configuration reader refuses larger files anyway; its reason is read from as much.
const size_t kReasonReadLimit = 16u << 20;

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads path into config; empty when it loaded, else why it did not.
std::string load_configuration(KsEpConfig* config, const std::string& path) {
  // Missing paths and folders are sorted out here because errno gives a more exact reason than the
  // reader's result code.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror(errno);
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  const int r = config->Load(path.c_str());
  if (r == KS_CONFIG_OK) return "";
  if (r == KS_CONFIG_CANNOT_OPEN) return "cannot be read";
  // The reader keeps no reason: parse again for the parser's own text.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char block[4096];
    ssize_t n;
    while (text.size() <= kReasonReadLimit && (n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    close(fd);
  }
  // Stands when the text is too large, or when the parser yields no tree or no error text of its
  // own.
  std::string reason = "not a valid configuration";
  // The loop above stops once the text has passed the limit, so a larger size here means the file
  // was cut short and is not worth parsing.
  if (text.size() <= kReasonReadLimit) {
    KsXML* tree = KsXML::ParseDocument(text.data(), static_cast<int>(text.size()));
    // The text is copied into reason before the tree that holds it is deleted.
    if (tree && !tree->error.IsEmpty()) reason = tree->error.GetString();
    delete tree;
  }
  return reason;
}

// The line goes through "%s" so that a percent sign in it is not taken as a format.
void instance_log(int level, const char* line) { ks_log(level, "%s", line); }

// The re-open request of a second start: answered once the frame has handled it on the
// GUI thread, so the sender ends after that.
void on_reopen_request(const plat::ReopenRequest& request, plat::ReopenHandled handled) {
  // Requests that need no work are answered at once, otherwise the sender would keep waiting.
  if (request.message != plat::kReopenFrameMessage || !wxTheApp) {
    handled();
    return;
  }
  const int pid = request.sender_pid;
  // The pid and the answer callback are captured by value, since the request reference may be gone
  // when the GUI thread runs this. The frame is looked up only then, and the sender is answered
  // even if it has quit.
  wxTheApp->CallAfter([pid, handled] {
    ks_log(KS_LOG_DEBUG, "reopen-request(pid=%d)", pid);
    if (ZavoFrame* frame = zavo_app().frame.load()) frame->ReOpenFrame();
    handled();
  });
}

void refresh_tray_icon() {
  if (ZavoTrayIcon* tray = zavo_app().tray_icon) tray->Refresh();
}

}  // namespace

void zavo_set_program_arguments(int argc, char** argv) {
  g_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& zavo_program_arguments() { return g_arguments; }

bool zavo_is_switch(const std::string& arg) {
  // The length test keeps absolute paths usable as configuration names: "/n" is a switch,
  // "/etc/a.config" is not.
  return (!arg.empty() && arg[0] == '-') || (arg.size() == 2 && arg[0] == '/');
}

bool zavo_has_reopen_switch(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  // For the arguments "my.config" and "/n" the line is "my.config /n"; the match at 10 follows a
  // blank, so the result is true. In "a/n" the match follows 'a' and is passed over.
  for (size_t at = line.find("/n"); at != std::string::npos; at = line.find("/n", at + 1))
    if (at == 0 || line[at - 1] == ' ') return true;
  return false;
}

std::string zavo_named_config(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (!zavo_is_switch(args[i])) return args[i];
  return "";
}

std::string zavo_default_config(const std::string& folder) {
  // Returns the bare name, which opens correctly because OnInit has already made the program's
  // folder the working folder.
  for (const char* name : kDefaultConfigs)
    if (is_file(folder + name)) return name;
  return "";
}

// With D set to "/v", "logs/a,,$D/b" becomes "logs/a,/v/b": the empty middle item adds neither
// text nor comma.
std::string zavo_expand_log_files(const std::string& text) {
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      const std::string expanded = wxExpandEnvVars(wxString::FromUTF8(item)).utf8_string();
      if (!joined.empty()) joined += ',';
      joined += expanded;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return joined;
}

void ExpandLogFileSetting() {
  KsEpConfig* config = zavo_app().config;
  if (!config) return;
  KsXML* diagnostics = config->Section("system", "diagnostics");
  if (!diagnostics) return;
  const char* files = KsXML::GetValue(diagnostics, "log_file");
  const std::string expanded = zavo_expand_log_files(files ? files : "");
  config->SetValue(diagnostics, "log_file", expanded.c_str(), -1);
}

std::vector<std::string> zavo_relaunch_arguments(const std::string& program, const std::string& config_path) {
  std::vector<std::string> argv{program};
  if (!config_path.empty()) argv.push_back(config_path);
  // The running program may still hold the single instance, so the new one is told to skip that
  // check. As "/n" counts as a switch, zavo_named_config still finds the configuration path.
  argv.push_back("/n");
  return argv;
}

std::string zavo_log_file_problem(const std::string& files) {
  std::string problems;
  const std::string given = files.empty() ? "logs/SipEndpoint" : files;
  size_t start = 0;
  for (;;) {
    const size_t comma = given.find(',', start);
    const std::string item = given.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t cut = item.find_last_of('/');
    // The folder part of the item: "a" gives ".", "/a" gives "/", "logs/a" gives "logs".
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : item.substr(0, cut);
    std::string why;
    struct stat st;
    // Creating a file needs a folder that exists, is a folder, and grants both write and search
    // permission; the first test that fails supplies the reason.
    if (stat(folder.c_str(), &st) != 0)
      why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
      why = strerror(ENOTDIR);
    else if (access(folder.c_str(), W_OK | X_OK) != 0)
      why = strerror(errno);
    if (!why.empty()) problems += (problems.empty() ? "'" : ", '") + item + "' (" + why + ")";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return problems;
}

bool ZavoApp::OnInit() {
  if (const char* delay = getenv("SOFTPHONE_TEST_INIT_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(delay)));
  ZavoAppState& app = zavo_app();
  const std::vector<std::string>& args = zavo_program_arguments();
  plat::instance_set_log(&instance_log);

  // The program's folder is the working folder: relative names in the configuration (log
  // files, ring tone) and the configuration's own name resolve there.
  app.program_path = args.empty() ? std::string() : args[0];
  char folder[4096];
  std::string program_folder;
  // program_folder stays empty unless the change of folder worked; the default names are then
  // looked up in the current folder.
  if (plat::program_folder(folder, sizeof folder) && chdir(folder) == 0) program_folder = folder;
  app.config_path = zavo_named_config(args);
  // config_path keeps only a name given on the command line, so a default found here is not passed
  // on as if the user had named it.
  const std::string path = app.config_path.empty() ? zavo_default_config(program_folder) : app.config_path;

  app.config = new KsEpConfig(nullptr, ZAVO_APPLICATION_NAME, zavo_product_version());
  std::string config_problem;
  if (!path.empty()) {
    const std::string reason = load_configuration(app.config, path);
    if (!reason.empty()) {
      // A fresh, empty configuration: a failed load may leave a path behind.
      delete app.config;
      app.config = new KsEpConfig(nullptr, ZAVO_APPLICATION_NAME, zavo_product_version());
      // Printed at once because no logger exists yet, and kept so that it can be logged after
      // Install.
      config_problem = "configuration '" + path + "' not used (" + reason + "): empty configuration, GUI mode";
      fprintf(stderr, "softphone: %s\n", config_problem.c_str());
    }
  }
  // Has to precede the logger and the folder check below, which work from the expanded names.
  ExpandLogFileSetting();

  KsXML* connector_section = app.config->Section("policy", "connector");
  // A missing section or port means GUI mode, as the default of -1 is below 1.
  app.connector_mode = connector_section && KsXML::GetInt(connector_section, "port", -1) >= 1;

  // The program's calls carry their audio through the voice engine.
  ksept_media_use_engine_legs(true);
  app.logger = new KsLogger(app.config);
  app.logger->Install();
  if (!config_problem.empty()) ks_log(KS_LOG_ERROR, "%s", config_problem.c_str());
  if (app.logger->Level() >= 0) {
    const char* files = KsXML::GetValue(app.config->Section("system", "diagnostics"), "log_file");
    const std::string problem = zavo_log_file_problem(files ? files : "");
    if (!problem.empty()) fprintf(stderr, "softphone: log file %s not written\n", problem.c_str());
  }

  if (app.connector_mode) {
    KsConnector* connector = new KsConnector(app.logger);
    KsHTTPChannel* channel = new KsHTTPChannel(app.config);
    // Read before the exit handler is registered, because that handler decides by this value.
    app.auto_restart = KsXML::GetInt(connector_section, "auto_restart", 1);
    // The handlers are in place before Initialize, so events raised during it already have a
    // receiver.
    ks_set_exit_application_handler(&ExitApplicationEventHandler, 0);
    ks_set_connection_event_handler(&ConnectionEventHandler, 0);
    ks_set_session_event_handler(&SessionEventHandler, 0);
    ks_set_connector_event_handler(&ConnectorEventHandler, 0);
    app.core = connector;
    connector->Initialize(app.config, channel);
  } else {
    app.endpoint = new ZavoEndpoint;
    // Both pointers name one object; zavo_release_core deletes it through the core.
    app.core = app.endpoint;
  }

  ks_log(KS_LOG_INFO, "%s %s", ZAVO_PRODUCT_NAME_UTF8, zavo_product_version());
  ks_log(KS_LOG_INFO, "CoInitialize(MTA):%s", app.com_result.c_str());

  std::string reason;
  // A failure is only logged, as the program works without it. The frame need not exist yet:
  // requests are queued for the GUI thread.
  if (!plat::reopen_listen(&on_reopen_request, &reason)) ks_log(KS_LOG_WARN, "reopen-listen failed: %s", reason.c_str());

  ZavoFrame* frame = new ZavoFrame;
  app.frame = frame;
  SetTopWindow(frame);
  if (!app.connector_mode) frame->Show();

  app.tray_icon = new ZavoTrayIcon;
  app.refresh_tray = &refresh_tray_icon;
  return true;
}

int ZavoApp::OnExit() {
  ZavoAppState& app = zavo_app();
  // Stopped first, so no new request is queued while the frame and core go away.
  plat::reopen_stop();
  // The frame pointer is cleared when the frame quits, so a frame that has already quit is not
  // asked again.
  if (!app.connector_mode && app.frame.load()) {
    wxCommandEvent empty;
    app.frame.load()->OnQuit(empty);
  }
  // The core goes before the logger and configuration it uses. Where it took those along, their
  // pointers are cleared here and the deletes below act on null.
  zavo_release_core();
  zavo_ringtone_release();
  // Cleared before the icon is deleted, so a refresh still queued finds no function to call.
  app.refresh_tray = nullptr;
  if (app.tray_icon) {
    app.tray_icon->RemoveIcon();
    delete app.tray_icon;
    app.tray_icon = nullptr;
  }
  delete app.logger;
  app.logger = nullptr;
  delete app.config;
  app.config = nullptr;
  return wxApp::OnExit();
}
