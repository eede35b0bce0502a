// The link probe's program: linking it is the check. Run, it says how many
// seams it stubs; the core's static initialisers have run by then, so none
// of them reaches into the platform layer.
#include <cstdio>

namespace zelvio::probe {
extern const int SeamCount;
}

int main() {
  std::printf("zelvio_core links alone; %d seams stubbed\n", zelvio::probe::SeamCount);
  return 0;
}
