#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>

#include "core/FontList.h"

namespace zelvio {

std::vector<std::string> GetFontFamilies() {
  // The current configuration is process-wide and initialised on demand.
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> Pattern(FcPatternCreate(),
                                                                  FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> Objects(
      FcObjectSetBuild(FC_FAMILY, nullptr), FcObjectSetDestroy);
  if (!Pattern || !Objects) return {};
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> Fonts(
      FcFontList(nullptr, Pattern.get(), Objects.get()), FcFontSetDestroy);
  if (!Fonts) return {};

  std::set<std::string> Families;
  for (int I = 0; I < Fonts->nfont; ++I) {
    FcChar8* Family = nullptr;
    // Index 0 is the family proper; later ones are style-specific names
    // ("DejaVu Sans Condensed") or translations.
    if (FcPatternGetString(Fonts->fonts[I], FC_FAMILY, 0, &Family) == FcResultMatch &&
        Family != nullptr)
      Families.insert(reinterpret_cast<const char*>(Family));
  }
  return {Families.begin(), Families.end()};
}

}  // namespace zelvio
