#include <string>
#include <vector>

#include "liftcli/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return liftcli::main(args);
}
