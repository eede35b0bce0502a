#include "printers/P.h"
