// The desktop mode of the program: the runtime, the commands, the window and the exit road.
#pragma once

namespace vardel::desktop {

// Runs the desktop application on the calling (main) thread until its exit road ends; returns
// the process's exit status.
int run_desktop(int argc, char** argv);

}  // namespace vardel::desktop
