#include <gtk/gtk.h>

#include "platform/linux/Cups.h"
#include "server/Link.h"
