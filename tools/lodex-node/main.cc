// lodex-node: a VESTRAL node on the command line, for tests, benchmarks and
// operators who want to check a path map without a real node.
#include <cstdio>

#include "node/node_tool.h"

int main(int argc, char** argv) { return node::RunNodeTool(argc, argv, stdout, stderr); }
