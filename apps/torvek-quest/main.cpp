// torvek-quest: the quest engine's developer command line.

#include "torvek2/dev/cli.hpp"

int main(int argc, char** argv) { return torvek2::cli::main(argc, argv); }
