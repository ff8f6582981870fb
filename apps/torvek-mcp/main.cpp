// torvek-mcp: serves the assistant's MCP endpoint over standard input and
// output until the input ends.

#include "mini_torvek/assistant/ondri_mcp.hpp"

namespace {

int run_mcp(int argc, char** argv) { return mini_torvek::ondri_mcp::main(argc, argv); }

}  // namespace

int main(int argc, char** argv) { return run_mcp(argc, argv); }
