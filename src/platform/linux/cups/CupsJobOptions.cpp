// The options of a job of the selected printer: what its settings ask
// that the printer supports and does not do by default.
#include <cups/cups.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterState.h"

namespace zelvio {

namespace {

const char* SidesKeyword(int DeviceDuplex) {
  switch (DeviceDuplex) {
    case 1:
      return "one-sided";
    case 2:
      return "two-sided-long-edge";
    case 3:
      return "two-sided-short-edge";
    default:
      return nullptr;
  }
}

// The paper a job of its own size (Mode's custom size) is sent on: the
// printer's paper of that size, else exactly that size where the printer's
// custom range holds it; else EPrinter says why.
TCupsMedia CustomMedia(const TCupsDevMode& Mode, const std::vector<TCupsMedia>& Papers,
                       http_t* Http, cups_dest_t* Dest, cups_dinfo_t* Info) {
  const int W = Mode.CustomWidth, L = Mode.CustomLength;
  // Half a millimetre either way is the same paper.
  for (const TCupsMedia& M : Papers)
    if (std::abs(M.Size.width - W) <= 50 && std::abs(M.Size.length - L) <= 50) return M;
  int MinW = 0, MinL = 0, MaxW = 0, MaxL = 0;
  if (ipp_attribute_t* A = cupsFindDestSupported(Http, Dest, Info, "media"))
    for (int V = 0; V < ippGetCount(A); ++V) {
      const char* Name = ippGetString(A, V, nullptr);
      if (Name == nullptr) continue;
      const std::string Keyword = Name;
      const pwg_media_t* Pwg = pwgMediaForPWG(Name);
      if (Pwg == nullptr) continue;
      if (Keyword.rfind("custom_min_", 0) == 0) {
        MinW = Pwg->width;
        MinL = Pwg->length;
      } else if (Keyword.rfind("custom_max_", 0) == 0) {
        MaxW = Pwg->width;
        MaxL = Pwg->length;
      }
    }
  if (MaxW > 0 && MaxL > 0 && W >= MinW && W <= MaxW && L >= MinL && L <= MaxL) {
    TCupsMedia M;
    char Keyword[IPP_MAX_NAME];
    pwgFormatSizeName(Keyword, sizeof(Keyword), "custom", nullptr, W, L, nullptr);
    M.Pwg = Keyword;
    M.Name = Mode.CustomName;
    M.Size = {};
    M.Size.width = W;
    M.Size.length = L;
    return M;
  }
  char Size[64];
  std::snprintf(Size, sizeof(Size), "%.1f x %.1f mm", W / 100.0, L / 100.0);
  std::string Why = "The paper \"" + Mode.CustomName + "\" (" + Size +
                    ") is not a size the printer \"" + (Dest != nullptr ? Dest->name : "") +
                    "\" can take";
  if (MaxW > 0 && MaxL > 0) {
    char Range[128];
    std::snprintf(Range, sizeof(Range), ": it takes %.1f x %.1f mm to %.1f x %.1f mm", MinW / 100.0,
                  MinL / 100.0, MaxW / 100.0, MaxL / 100.0);
    Why += Range;
  } else {
    Why += ": it takes only its own papers";
  }
  throw EPrinter(Why);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> TCupsPrinter::JobOptions() {
  std::vector<std::pair<std::string, std::string>> Options;
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return Options;
  const TCupsDevMode& Mode = *R->DevMode;
  // Raw data goes as it is: only the copy count, which the queue makes.
  if (RawMode()) {
    if (Mode.Copies > 1) Options.emplace_back("copies", std::to_string(Mode.Copies));
    return Options;
  }
  http_t* H = State->Http;
  cups_dest_t* D = State->Dest;
  cups_dinfo_t* Info = State->Info;
  // Only what the printer says it supports, in the form it supports; what
  // equals the printer's own default is not sent at all, since printers
  // that take neither media nor media-col refuse a job that names either.
  auto Supports = [&](const char* Attribute, const char* Value) {
    ipp_attribute_t* A = cupsFindDestSupported(H, D, Info, Attribute);
    for (int V = 0; A != nullptr && V < ippGetCount(A); ++V)
      if (const char* S = ippGetString(A, V, nullptr); S != nullptr && std::string(S) == Value)
        return true;
    return false;
  };
  auto DefaultOf = [&](const char* Attribute) -> std::string {
    ipp_attribute_t* A = cupsFindDestDefault(H, D, Info, Attribute);
    const char* S = A != nullptr ? ippGetString(A, 0, nullptr) : nullptr;
    return S != nullptr ? S : "";
  };
  if (Mode.Copies > 1) Options.emplace_back("copies", std::to_string(Mode.Copies));
  const TCupsMedia* Media = (Mode.Paper >= 0 && Mode.Paper < static_cast<int>(State->Media.size()))
                                ? &State->Media[Mode.Paper]
                                : nullptr;
  // A size of the job's own: the printer's paper of that size, or exactly
  // that size where the printer takes custom sizes; never another paper.
  std::optional<TCupsMedia> Custom;
  if (Mode.CustomWidth > 0 && Mode.CustomLength > 0) {
    Custom = CustomMedia(Mode, State->Media, H, D, Info);
    Media = &*Custom;
  }
  if (Media != nullptr && Media->Pwg == DefaultOf("media")) Media = nullptr;
  std::string Source;
  if (ipp_attribute_t* A = cupsFindDestSupported(H, D, Info, "media-source"))
    if (Mode.Bin >= 0 && Mode.Bin < ippGetCount(A)) Source = ippGetString(A, Mode.Bin, nullptr);
  if (Source == DefaultOf("media-source")) Source.clear();
  const bool MediaCol = Supports("job-creation-attributes", "media-col") &&
                        Supports("media-col", "media-source") &&
                        Supports("media-col", "media-size");
  if (!Source.empty() && MediaCol) {
    // A media source reaches the printer only inside media-col.
    const TCupsMedia* Size =
        Media != nullptr ? Media
        : (Mode.Paper >= 0 && Mode.Paper < static_cast<int>(State->Media.size()))
            ? &State->Media[Mode.Paper]
            : nullptr;
    std::string Col = "{";
    if (Size != nullptr)
      Col += "media-size={x-dimension=" + std::to_string(Size->Size.width) +
             " y-dimension=" + std::to_string(Size->Size.length) + "} ";
    Col += "media-source=" + Source + "}";
    Options.emplace_back("media-col", Col);
  } else if (Media != nullptr && Supports("job-creation-attributes", "media")) {
    Options.emplace_back("media", Media->Pwg);
  }
  if (const char* Sides = SidesKeyword(Mode.Duplex))
    if (Supports("sides", Sides) && DefaultOf("sides") != Sides)
      Options.emplace_back("sides", Sides);
  return Options;
}

}  // namespace zelvio
