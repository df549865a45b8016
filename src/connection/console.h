// The console: standard output, where every line of the program goes.
#pragma once

// Written to a file or a pipe, the console goes out in 64 KiB blocks, so
// that writing it rarely holds up an answer (it is written out whenever the
// bot waits); on a terminal it stays line by line, and a buffering chosen
// before the program started (stdbuf) is left as it is. When it is the
// journal, it is also written out before every call into the script, so
// that a callback that never returns leaves its cause in the journal, and
// its error and warning lines carry their priority.
void setUpConsole();

// From a signal handler, just before the process ends: writes out what the
// console holds.
void writeOutConsoleNow();
