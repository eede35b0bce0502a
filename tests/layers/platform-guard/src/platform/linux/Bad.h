#pragma once
// No guard.
#include <cups/cups.h>
