// The floor of the start-up benchmark: a trivial C++ program, built as
// `banklift` is, that prints four lines as `banklift about` does.
#include <cstdio>
#include <string>

int main() {
  std::string text;
  for (const char* line : {"Banklift", "author", "social", "notice"}) {
    text += line;
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
