/* The public header compiles as C89 with -pedantic: hosts built with old compilers use it. */
#include "qltDAQ.h"

int main(void) {
  int (*find)(int*, char*, int, char*, int) = FindHardware;
  return find == 0;
}
