// The public header compiles as C++98 with -pedantic: hosts built with old compilers use it.
#include "qltDAQ.h"

int main() {
  bool (*open)(const char*) = OpenQueltDevice;
  return open == 0;
}
