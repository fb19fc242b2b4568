// tessaly-reg: the registry tool for operators and scripts.
#include <iostream>
#include <string>
#include <vector>

#include "tools/tessaly-reg/RegCommands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return regtool::RunRegTool(arguments, std::cin, std::cout, std::cerr);
}
