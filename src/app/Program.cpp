#include "app/Program.h"

#include <iostream>

#include "common/KorUtils.h"

namespace zelvio {

int RunProgram(int, char**) {
  std::cout << VersionText() << "\n";
  return 0;
}

}  // namespace zelvio
