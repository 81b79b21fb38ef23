/* The public header alone, compiled as C89 and as C++98 with -pedantic-errors. */
#include "qltDAQ.h"

int main(void) {
  bool opened = OpenQueltDevice(0);
  return opened ? CloseQueltDevice() == 0 : 1;
}
