#include <cstddef>
#include <span>

#include "liftcli/entry.hpp"

// The arguments are handed on as the system gave them: they become text only
// inside the guarded road, where memory running out ends the run in order.
int main(int argc, char** argv) { return liftcli::main(std::span<char* const>(argv, static_cast<std::size_t>(argc))); }
