/*
 * Defines an empty TLog and declares, without defining, the TList template.
 */
#pragma once
#include <string>
#include <unistd.h>

#include "Version.h"

namespace zelvio {
class TLog {};
template <class T>
class TList;
}  // namespace zelvio
