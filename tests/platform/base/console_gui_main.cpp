// A program of the Windows GUI subsystem, as quayline.exe is: it prints a progress line, then
// waits for its standard input to end and prints a second one. The check around it reads the
// first line from redirected standard output while the program is still running.
#include <cstdio>

#include "platform/base/console.h"

int main() {
  ql::Printf("progress {}\n", 1);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  ql::Printf("progress {}\n", 2);
  return 0;
}
