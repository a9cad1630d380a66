#include <cstdio>

// The front ends and mode dispatch are not assembled yet; until they are, the
// program only says so.
int main() {
  std::fputs("juvo: the program is not assembled yet\n", stderr);
  return 1;
}
