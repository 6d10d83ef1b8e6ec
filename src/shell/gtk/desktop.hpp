#pragma once
// The desktop program: one GTK window holding one WebKitGTK web view on the private origin.

namespace selvo {

inline constexpr int kExitCreationFailed = 101;

// Starts the window and runs the event loop. Returns only on a start-up failure (101, after the
// message on standard error); closing the window ends the process with status 0.
int runDesktop();

} // namespace selvo
