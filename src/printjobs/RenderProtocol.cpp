/*
 * Turns page set-ups, print limits and document settings into JSON and back, and reads a page
 * set-up from a live printer. SnapshotPageSetup fills the struct, PageSetupToJson writes it and
 * PageSetupFromJson rebuilds it on the receiving side, where small helpers check rectangles and
 * duplex values. The readers differ in strictness: a page set-up must be complete or it is refused
 * with std::runtime_error, while limits and document settings fall back on defaults for absent
 * keys. Writer and reader agree only through the spelling of the keys, so a key must change in
 * both.
 */
#include "printjobs/RenderProtocol.h"

#include <stdexcept>

namespace zelvio {

namespace {

// The place in the array is the only label a number has: physical rectangle first, then work
// rectangle. RectFromJson reads by the same positions, so a new order must be made in both.
nlohmann::json RectToJson(const TPaperRect& R) {
  const TRect &P = R.PhysicalRect, &W = R.WorkRect;
  return {P.Left, P.Top, P.Right, P.Bottom, W.Left, W.Top, W.Right, W.Bottom};
}

TPaperRect RectFromJson(const nlohmann::json& J) {
  // Checked before indexing, because operator[] on a const array is undefined past its end. The
  // exception is not a JSON one, so it leaves PageSetupFromJson as it is, without the "Bad page
  // set-up" prefix.
  if (!J.is_array() || J.size() != 8) throw std::runtime_error("Bad paper rectangle");
  TPaperRect R;
  R.PhysicalRect = {J[0].get<int32_t>(), J[1].get<int32_t>(), J[2].get<int32_t>(),
                    J[3].get<int32_t>()};
  R.WorkRect = {J[4].get<int32_t>(), J[5].get<int32_t>(), J[6].get<int32_t>(), J[7].get<int32_t>()};
  return R;
}

// An unknown number becomes doSimplex instead of an error, so it does not cost the whole set-up.
// The range test holds only while the enumerators from doDefault to doDuplexShortEdge have no
// gaps.
TDuplexOption DuplexOf(int V) {
  return V >= doDefault && V <= doDuplexShortEdge ? static_cast<TDuplexOption>(V) : doSimplex;
}

}  // namespace

TPageSetup SnapshotPageSetup(TPrinter& Printer) {
  TPageSetup S;
  S.PrinterName = Printer.PrinterName();
  S.Xdpi = Printer.XDPI();
  S.Ydpi = Printer.YDPI();
  // Read before the loop below turns the printer, as this value is what it is turned back to.
  S.Orientation = Printer.Orientation();
  TPaperSize& Papers = Printer.PaperSize();
  S.PaperName = Papers.PaperName();
  const std::vector<std::string> Names = Papers.SupportedPapers().Strings();
  S.Papers.reserve(Names.size());
  for (const auto& Name : Names) S.Papers.push_back({Name, {}, {}});
  // Each paper's rectangles in both orientations, as the printer object
  // computes them; the orientation is put back afterwards.
  for (const TPrinterOrientation O : {orPortrait, orLandscape}) {
    Printer.SetOrientation(O);
    for (auto& Paper : S.Papers) {
      // Caught for each paper, so one that fails does not keep the papers after it from getting
      // their rectangles.
      try {
        (O == orPortrait ? Paper.Portrait : Paper.Landscape) = Papers.PaperRectOf(Paper.Name);
      } catch (const EPrinter&) {
        // A paper without a rectangle stays zero, as the printer has it.
      }
    }
  }
  Printer.SetOrientation(S.Orientation);
  S.Bins = Printer.SupportedBins().Strings();
  S.BinName = Printer.BinName();
  S.DefaultBinName = Printer.DefaultBinName();
  S.Duplex = Printer.Duplex();
  S.DefaultDuplex = Printer.DefaultDuplex();
  S.Copies = Printer.Copies();
  S.CanRenderCopies = Printer.CanRenderCopies();
  S.SupportsDuplex = Printer.PrinterSupportsDuplex();
  return S;
}

nlohmann::json PrintLimitsToJson(const TPrintLimits& L) {
  return {{"picture_pixels", L.MaxPicturePixels},
          {"text_word_bytes", L.MaxTextWordBytes},
          {"text_line_bytes", L.MaxTextLineBytes},
          {"text_pages", L.MaxTextPages},
          {"copies", L.MaxCopies}};
}

TPrintLimits PrintLimitsFromJson(const nlohmann::json& J) {
  TPrintLimits L;
  // value() throws on anything but an object, so a null or an array yields the default limits
  // here. In an object, {"copies": 5} changes MaxCopies alone; a value of the wrong type still
  // throws.
  if (!J.is_object()) return L;
  L.MaxPicturePixels = J.value("picture_pixels", L.MaxPicturePixels);
  L.MaxTextWordBytes = J.value("text_word_bytes", L.MaxTextWordBytes);
  L.MaxTextLineBytes = J.value("text_line_bytes", L.MaxTextLineBytes);
  L.MaxTextPages = J.value("text_pages", L.MaxTextPages);
  L.MaxCopies = J.value("copies", L.MaxCopies);
  return L;
}

nlohmann::json PageSetupToJson(const TPageSetup& S) {
  // Made an array explicitly, so that a printer without papers is sent as [] and not as null.
  nlohmann::json Papers = nlohmann::json::array();
  for (const auto& P : S.Papers)
    Papers.push_back({{"name", P.Name},
                      {"portrait", RectToJson(P.Portrait)},
                      {"landscape", RectToJson(P.Landscape)}});
  return {{"printer", S.PrinterName},
          {"xdpi", S.Xdpi},
          {"ydpi", S.Ydpi},
          {"papers", Papers},
          {"paper", S.PaperName},
          {"orientation", static_cast<int>(S.Orientation)},
          {"bins", S.Bins},
          {"bin", S.BinName},
          {"default_bin", S.DefaultBinName},
          {"duplex", static_cast<int>(S.Duplex)},
          {"default_duplex", static_cast<int>(S.DefaultDuplex)},
          {"copies", S.Copies},
          {"can_render_copies", S.CanRenderCopies},
          {"supports_duplex", S.SupportsDuplex}};
}

TPageSetup PageSetupFromJson(const nlohmann::json& J) {
  // at() throws for a missing key and get() for a wrong type; both become the one exception type
  // the header promises.
  try {
    TPageSetup S;
    S.PrinterName = J.at("printer").get<std::string>();
    S.Xdpi = J.at("xdpi").get<int32_t>();
    S.Ydpi = J.at("ydpi").get<int32_t>();
    for (const auto& P : J.at("papers"))
      S.Papers.push_back({P.at("name").get<std::string>(), RectFromJson(P.at("portrait")),
                          RectFromJson(P.at("landscape"))});
    S.PaperName = J.at("paper").get<std::string>();
    // Any number other than orLandscape is taken as portrait.
    S.Orientation = J.at("orientation").get<int>() == orLandscape ? orLandscape : orPortrait;
    S.Bins = J.at("bins").get<std::vector<std::string>>();
    S.BinName = J.at("bin").get<std::string>();
    S.DefaultBinName = J.at("default_bin").get<std::string>();
    S.Duplex = DuplexOf(J.at("duplex").get<int>());
    S.DefaultDuplex = DuplexOf(J.at("default_duplex").get<int>());
    S.Copies = J.at("copies").get<int32_t>();
    S.CanRenderCopies = J.at("can_render_copies").get<bool>();
    S.SupportsDuplex = J.at("supports_duplex").get<bool>();
    return S;
  } catch (const nlohmann::json::exception& E) {
    throw std::runtime_error(std::string("Bad page set-up: ") + E.what());
  }
}

nlohmann::json DocumentSettingsToJson(const TDocumentSettings& S) {
  return {{"title", S.Title},
          {"paper", S.PaperName},
          {"orientation", static_cast<int>(S.Orientation)},
          {"bin", S.BinName},
          {"duplex", static_cast<int>(S.Duplex)},
          {"copies", S.Copies}};
}

TDocumentSettings DocumentSettingsFromJson(const nlohmann::json& J) {
  TDocumentSettings S;
  // Absent keys get defaults, but JSON that is no object makes value() throw; TRendering::Run
  // reports that as a malformed message.
  S.Title = J.value("title", std::string());
  S.PaperName = J.value("paper", std::string());
  S.Orientation = J.value("orientation", 0) == orLandscape ? orLandscape : orPortrait;
  S.BinName = J.value("bin", std::string());
  S.Duplex = DuplexOf(J.value("duplex", static_cast<int>(doSimplex)));
  // At least one copy: 0 or -3 becomes 1.
  S.Copies = std::max(1, J.value("copies", 1));
  return S;
}

}  // namespace zelvio
