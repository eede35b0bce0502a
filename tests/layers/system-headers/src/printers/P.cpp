#include <boost/beast.hpp>
#include <cairo.h>
#include "openssl/ssl.h"
