#include "platform/linux/Good.h"
