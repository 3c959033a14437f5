#pragma once

namespace tessara::app {

// Runs the program and returns its exit code.
int run(int argc, char** argv);

}  // namespace tessara::app
