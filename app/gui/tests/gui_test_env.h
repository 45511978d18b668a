// The test program's display and toolkit: an Xvfb server of the program's own (each run of
// the program starts one, so parallel test runs never share a display) and a wxApp of the
// test, initialised once before the first test and torn down after the last. The tests run
// on the toolkit's GUI thread (the program's main thread).
#pragma once
#include <functional>
#include <string>

namespace gui_test {

// The display (":<n>") the program's server answers on; empty when it could not start.
const std::string& display();

// Runs the toolkit's pending events and idle handling until pred() holds or ms pass.
bool pump_until(const std::function<bool()>& pred, int ms);
// Runs the toolkit's pending events for about ms.
void pump(int ms);

// The build folder's test-artifacts/gui/, made on first use.
std::string artifacts_folder();

}  // namespace gui_test
