// The installation sequence.
#include "console.h"

#ifndef VELMORA_TESTING
int main() {
  velmora::printLine("Velmora - Installer");
  return 0;
}
#endif
