// Entry point only: everything else lives in app/.
#include "app/entry.h"

int main(int argc, char** argv) { return tessara::app::run(argc, argv); }
