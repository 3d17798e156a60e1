#pragma once
// The desktop program's whole run, shared by its executable and by the
// programs that script it from outside.

#include <functional>

namespace vlmr {

class DesktopShell;

// Starts the toolkit and the shell over the booted state, shows the window
// and runs the event loop until the window closes or a terminate signal
// arrives; then every job is cancelled and waited for and the settings are
// kept. `started` runs once the window is shown, before the loop.
int run_desktop_program(int argc, char** argv,
                        const std::function<void(DesktopShell&)>& started = {});

}  // namespace vlmr
