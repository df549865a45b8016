// Start-up: the one script state of the process, the loading of bot.lua, and
// the exit status.
#pragma once

// Creates the script state, runs bot.lua from the current directory, then
// serves the component connection until it ends. Returns the exit status.
int startUp();
