#include "core/C.h"
