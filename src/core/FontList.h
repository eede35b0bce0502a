#pragma once
// The font families installed on the machine.
// Declared here, defined in the platform layer (platform/linux/FontListFontconfig.cpp).
#include <string>
#include <vector>

namespace zelvio {

// Any thread. The family names fontconfig knows (each font's primary family
// name), without duplicates, in no particular order; empty when fontconfig
// cannot be initialised.
std::vector<std::string> GetFontFamilies();

}  // namespace zelvio
