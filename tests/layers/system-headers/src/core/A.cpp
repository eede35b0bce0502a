#include <gtk/gtk.h>
#include <string>
#include <sys/wait.h>
