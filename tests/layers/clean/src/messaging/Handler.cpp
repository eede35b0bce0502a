// A source file may include what its headers may not pass on.
#include "messaging/Handler.h"
#include "server/Link.h"
