#include <sys/wait.h>
#include <poppler.h>
