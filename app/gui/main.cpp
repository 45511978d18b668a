// Program entry: the single-instance rule, then the toolkit, which runs the application
// object (ZavoApp) on the GUI thread.
#include <stdio.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <string>
#include <vector>

#include "ZavoApp.h"
#include "ZavoAppState.h"
#include "platform/single_instance/plat_single_instance.h"

namespace {

// A relaunched program waits this long for the quitting one to let go of the lock.
const int kRelaunchLockWaitMs = 5000;

// False when another instance runs: it was asked to re-open its frame (when it has one).
bool single_instance(const std::vector<std::string>& args) {
  std::string reason;
  plat::InstanceLock lock;
  if (zavo_has_reopen_switch(args)) {
    // A relaunch: no instance publishes its frame from now on. It still holds the lock,
    // so that a later normal start does not run a second copy beside it.
    plat::section_open(&reason);
    plat::section_clear_flag();
    lock = plat::instance_lock_wait(kRelaunchLockWaitMs, &reason);
    if (lock == plat::InstanceLock::another) return true;
  } else {
    lock = plat::instance_lock(&reason);
    if (lock == plat::InstanceLock::another) {
      const uint32_t handle = plat::section_handle();
      if (handle != 0) plat::reopen_send(handle, plat::kReopenFrameMessage);
      fprintf(stderr, "softphone: another instance is running\n");
      return false;
    }
  }
  if (lock == plat::InstanceLock::failed)
    fprintf(stderr, "softphone: instance lock not taken (%s): going on as the only instance\n", reason.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_set_program_arguments(argc, argv);
  if (!single_instance(zavo_program_arguments())) return 0;
  zavo_app().com_result = "Ok";
  // Toolkit errors never raise message boxes.
  wxLog::EnableLogging(false);
  // wxEntry, with a missing display told apart from the program's own result.
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "softphone: no X display (DISPLAY unset or unreachable)\n");
    return 1;
  }
  int result = 0;
  if (wxTheApp->CallOnInit()) {
    result = wxTheApp->OnRun();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
