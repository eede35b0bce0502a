#include "messaging/Base.h"
