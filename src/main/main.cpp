#include <cstdio>

int main() {
  std::puts("Quayline v0.1: the desktop window is not there yet.");
  return 0;
}
