/*
 * Prints a web page by having Chromium lay it out as a PDF and streaming that PDF into a spooler
 * job. For a ".whtml" file the JSON trailer is read and checked first, then cut off the job file,
 * and the rest is given a temporary ".html" name. The options and the printer's own paper become
 * one THtmlLayout, in inches. A grey job leaves that path after the layout is built: its PDF goes
 * to a temporary file that a renderer prints. Failures travel as exceptions up to Print, which
 * puts the printer's name in front.
 */
#include "printjobs/FileHTML.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/ScopeGuard.h"
#include "core/UniqueFd.h"
#include "core/WorkQueue.h"
#include "printers/PaperNames.h"
#include "printjobs/MetadataTrailer.h"
#include "printjobs/RendererClient.h"

namespace zelvio {

namespace {

const char* const TrailerPrefix = "Invalid WHTML file: ";

[[noreturn]] void Invalid(const std::string& Why) { throw std::runtime_error(TrailerPrefix + Why); }

// A member that must be of one JSON type when present.
const nlohmann::json* Member(const nlohmann::json& Options, const char* Key,
                             nlohmann::json::value_t Type) {
  const auto It = Options.find(Key);
  if (It == Options.end() || It->is_null()) return nullptr;
  // number_float stands for a number of either kind, because JSON "2" parses as an integer and
  // "2.0" as a float. A null member counts as absent, so the caller's default stays.
  const bool Number = Type == nlohmann::json::value_t::number_float;
  if (Number ? !It->is_number() : It->type() != Type) Invalid(std::string("WHTML Invalid ") + Key);
  return &*It;
}

double Millimetres(const nlohmann::json& Margins, const char* Side) {
  const auto It = Margins.find(Side);
  // A side left out gives -1. Negative input is refused below, so a negative result can only mean
  // "not given", while 0 is a real margin.
  if (It == Margins.end() || It->is_null()) return -1;
  if (!It->is_number() || !std::isfinite(It->get<double>()) || It->get<double>() < 0 ||
      It->get<double>() > 1000)
    Invalid("WHTML Invalid margins");
  return It->get<double>();
}

// "n" and "a-b" parts separated by commas, each page from 1 (Chromium
// checks them against the page count).
bool RangeSyntaxValid(const std::string& Range) {
  // "1-3, 5" gives the parts "1-3" (First 1, Last 3) and "5" (First and Last both 5). An empty
  // part fails, so "1,,2", "1," and an empty string are invalid; the caller tests for an empty
  // range first.
  size_t Start = 0;
  for (;;) {
    const size_t Comma = Range.find(',', Start);
    std::string Part = Range.substr(Start, Comma == std::string::npos ? Comma : Comma - Start);
    std::erase_if(Part, [](char C) { return C == ' ' || C == '\t'; });
    const size_t Dash = Part.find('-');
    const std::string First = Part.substr(0, Dash);
    const std::string Last = Dash == std::string::npos ? First : Part.substr(Dash + 1);
    // The order of the tests matters: std::stol throws on text without digits, and nine digits at
    // most keep the value within a long. "1-2-3" fails here, since its Last is "2-3".
    for (const std::string& N : {First, Last})
      if (N.empty() || N.size() > 9 || N.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(N) < 1)
        return false;
    if (std::stol(First) > std::stol(Last)) return false;
    if (Comma == std::string::npos) return true;
    Start = Comma + 1;
  }
}

TWHTMLOptions OptionsOf(const TMetadataTrailer& Trailer) {
  const nlohmann::json& J = Trailer.Options();
  using V = nlohmann::json::value_t;
  TWHTMLOptions O;
  if (const auto* P = Member(J, "paper", V::string)) {
    O.Paper = P->get<std::string>();
    // A custom size can be checked from its text alone. Any other name is passed to the printer
    // later, in PrintDocument.
    if (IsCustomPaperName(O.Paper)) {
      const TCustomPaperSize Custom(O.Paper);
      if (!(Custom.Width() > 0 && Custom.Height() > 0)) Invalid("WHTML Invalid paper");
    }
  }
  if (const auto* P = Member(J, "orientation", V::string)) {
    const std::string Text = P->get<std::string>();
    if (Text != "portrait" && Text != "landscape") Invalid("WHTML Invalid orientation");
    O.Landscape = Text == "landscape";
  }
  if (const auto* P = Member(J, "margins", V::object)) {
    O.MarginTop = Millimetres(*P, "top");
    O.MarginRight = Millimetres(*P, "right");
    O.MarginBottom = Millimetres(*P, "bottom");
    O.MarginLeft = Millimetres(*P, "left");
  }
  if (const auto* P = Member(J, "scale", V::number_float)) {
    O.Scale = P->get<double>();
    if (!(O.Scale >= 0.1 && O.Scale <= 2)) Invalid("WHTML Invalid scale");
  }
  if (const auto* P = Member(J, "print_backgrounds", V::boolean))
    O.PrintBackgrounds = P->get<bool>();
  if (const auto* P = Member(J, "css_page_size", V::boolean)) O.CssPageSize = P->get<bool>();
  if (const auto* P = Member(J, "grayscale", V::boolean)) O.Grayscale = P->get<bool>();
  if (const auto* P = Member(J, "range", V::string)) {
    O.Range = P->get<std::string>();
    if (!O.Range.empty() && !RangeSyntaxValid(O.Range)) Invalid("WHTML Invalid Page Range");
  }
  if (const auto* P = Member(J, "copies", V::number_float)) {
    const double C = P->get<double>();
    // The range is tested before the cast, so the value fits an int32_t. 3 and 3.0 both give 3
    // copies; 2.5 is refused.
    if (!(C >= 1 && C <= 1000000) || C != std::floor(C)) Invalid("WHTML Invalid copies");
    O.Copies = static_cast<int32_t>(C);
  }
  O.DocumentLength = Trailer.DocumentLength();
  return O;
}

bool IsWHTML(const std::string& FileName) {
  std::string Ext = std::filesystem::path(FileName).extension().string();
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast to unsigned char.
  for (char& C : Ext) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Ext == ".whtml";
}

// A name for Chromium that ends in ".html" (it chooses a file's type by its
// extension), for as long as the object lives: a hard link beside the job
// file.
class THtmlName {
 public:
  explicit THtmlName(const std::string& FileName) {
    std::filesystem::path P(FileName);
    for (int N = 0; N < 100 && Name.empty(); ++N) {
      const std::string Try =
          (P.parent_path() /
           (P.stem().string() + (N == 0 ? "" : "-" + std::to_string(N)) + ".html"))
              .string();
      // link fails when the name is taken, so another entry of the job is never overwritten: for
      // "page.whtml" it tries "page.html", then "page-1.html", up to "page-99.html". The link
      // needs no copy of the data, and in the same folder relative references still resolve.
      if (::link(FileName.c_str(), Try.c_str()) == 0) Name = Try;
    }
    if (Name.empty()) throw std::runtime_error("File not found or can't be opened");
  }
  // Removes just the extra name; the job file keeps its own. A constructor that threw never gets
  // here, so Name is not empty.
  ~THtmlName() { ::unlink(Name.c_str()); }
  THtmlName(const THtmlName&) = delete;
  THtmlName& operator=(const THtmlName&) = delete;
  const std::string& Path() const { return Name; }

 private:
  std::string Name;
};

// The service's Chromium, which lays the document out.
THtmlConverter& HtmlConverterOf(const TJobServices& Services) {
  if (Services.Html == nullptr)
    throw EHtmlConverter("HTML printing needs chromium: the service has no HTML converter");
  return *Services.Html;
}

}  // namespace

TWHTMLOptions ReadWHTMLOptions(std::string_view FileBytes) {
  return OptionsOf(TMetadataTrailer::FromBytes(FileBytes, TrailerPrefix));
}

uint32_t TFileHTML::Print() {
  try {
    if (!IsWHTML(FileName)) return PrintDocument(FileName, TWHTMLOptions{});
    // The options must be complete before the file is shortened below, because that removes the
    // trailer they come from. A second Print of the same file would no longer find it.
    const TWHTMLOptions O = OptionsOf(TMetadataTrailer(FileName, TrailerPrefix));
    if (O.Copies > Limits.MaxCopies)
      Invalid("WHTML " + std::to_string(O.Copies) + " copies asked; at most " +
              std::to_string(Limits.MaxCopies) + " are allowed (setting MaxCopies)");
    // The document without its trailer, under a name Chromium reads as HTML.
    std::error_code Ec;
    std::filesystem::resize_file(FileName, O.DocumentLength, Ec);
    if (Ec) Invalid(Ec.message());
    // Must outlive PrintDocument, since Chromium opens the document by this name; it is removed on
    // an exception too.
    const THtmlName Html(FileName);
    return PrintDocument(Html.Path(), O);
  } catch (const std::exception& E) {
    // Rethrown as a plain std::runtime_error, so a caller can tell the causes apart by the text
    // alone, not by the class.
    throw std::runtime_error("HTML Printer Name: \"" + Printer.PrinterName() +
                             "\" - Error: " + E.what());
  }
}

uint32_t TFileHTML::PrintDocument(const std::string& Document, const TWHTMLOptions& O) {
  Printer.SetRawMode(false);
  // The title comes from the job file, not from Document, which may be the temporary ".html" name.
  Printer.Title = std::filesystem::path(FileName).filename().string();
  THtmlLayout Layout;
  // The paper: the trailer's, the target's custom paper, or the queue's.
  std::optional<TCustomPaperSize> Custom;
  if (IsCustomPaperName(O.Paper))
    Custom.emplace(O.Paper);
  else if (!O.Paper.empty())
    Printer.PaperSize().SetPaperName(O.Paper);
  else if (const TCustomPaperSize* Target = CustomPaperInUse())
    Custom = *Target;
  if (Custom) {
    // Custom is a copy, so converting it leaves the target's paper in its own unit.
    Custom->ConvertTo(puInch);
    Layout.PaperWidth = Custom->Width();
    Layout.PaperHeight = Custom->Height();
  } else {
    // A queue that gives no paper (a raw queue) prints on the first built-in
    // paper (Letter).
    TPaperRect Rect;
    try {
      Rect = Printer.PaperSize().PaperRect();
    } catch (const EPrinter&) {
    }
    // The rectangle is in device pixels: 5100 across at 600 dpi is 8.5 inches. The 72 avoids a
    // division by zero when the printer reports no resolution.
    const double Xdpi = Printer.XDPI() > 0 ? Printer.XDPI() : 72;
    const double Ydpi = Printer.YDPI() > 0 ? Printer.YDPI() : 72;
    double W = (Rect.PhysicalRect.Right - Rect.PhysicalRect.Left) / Xdpi;
    double H = (Rect.PhysicalRect.Bottom - Rect.PhysicalRect.Top) / Ydpi;
    // The rectangle follows the printer's orientation; the layout turns.
    if (Printer.Orientation() == orLandscape) std::swap(W, H);
    if (!(W > 0 && H > 0)) {
      constexpr double PointsPerInch = 72;
      W = BuiltInPapers().front().Width / PointsPerInch;
      H = BuiltInPapers().front().Height / PointsPerInch;
    }
    Layout.PaperWidth = W;
    Layout.PaperHeight = H;
  }
  Layout.Landscape = O.Landscape;
  constexpr double MmPerInch = 25.4;
  // 12.7 mm becomes 0.5 inch. "Not given" stays exactly -1 instead of being scaled.
  const auto Inches = [](double Mm) { return Mm < 0 ? -1 : Mm / MmPerInch; };
  Layout.MarginTop = Inches(O.MarginTop);
  Layout.MarginRight = Inches(O.MarginRight);
  Layout.MarginBottom = Inches(O.MarginBottom);
  Layout.MarginLeft = Inches(O.MarginLeft);
  Layout.Scale = O.Scale;
  Layout.PrintBackground = O.PrintBackgrounds;
  // With the option unset, only a paper named in the trailer overrides the CSS page size; the
  // target's custom paper does not.
  Layout.PreferCssPageSize = O.CssPageSize.value_or(O.Paper.empty());
  Layout.PageRanges = O.Range;
  // Set before either path starts its job, so the grey one prints this count too; 0 leaves the
  // printer's count alone.
  if (O.Copies > 0) Printer.SetCopies(O.Copies);

  if (O.Grayscale) return PrintInGrey(Document, Layout);

  // The spooler job begins with the first PDF bytes, so that a document
  // that fails to load leaves no job behind.
  std::unique_ptr<TPdfJob> Job;
  // Remembers, after Convert has returned, that the print system turned the data down, as opposed
  // to Chromium producing none.
  bool Refused = false;
  const std::string Folder = std::filesystem::path(FileName).parent_path().string();
  HtmlConverterOf(Services).Convert(Document, Folder, Layout, [&](const char* Data, size_t Size) {
    if (!Job) Job = Printer.BeginPdfJob();
    if (Job->Id() <= 0 || !Job->Write(Data, Size)) {
      Refused = true;
      return false;
    }
    return true;
  });
  if (!Job) throw EHtmlDocument("Chromium returned an empty PDF");
  // A refused job is not finished. It and a Finish without a positive identifier share the branch
  // below, which cancels the job before raising the error.
  const int32_t Id = Refused ? 0 : Job->Finish();
  if (Id <= 0) {
    Job->Cancel();
    const std::string Why = Printer.RefusalText();
    throw EPrinter(Why.empty() ? "The print system refused the document" : Why);
  }
  return static_cast<uint32_t>(Id);
}

}  // namespace zelvio

namespace zelvio {

uint32_t TFileHTML::PrintInGrey(const std::string& Document, const THtmlLayout& Layout) {
  // Chromium greys only by rasterising (a CSS filter); the PDF kind greys
  // vectors and text as they are. So the PDF becomes a ".wpdf" file beside
  // the job file, printed by the renderer, centred on the printable area.
  const std::string Wpdf = FileName + ".wpdf";
  // O_EXCL makes an existing file or link of this name an error. The guard below is created only
  // after a successful open, so it removes nothing but the file made here.
  TUniqueFd File(::open(Wpdf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!File) throw EHtmlConverter("cannot write " + Wpdf + ": " + std::strerror(errno));
  const TScopeGuard Remove([&Wpdf] { ::unlink(Wpdf.c_str()); });
  bool Written = true;
  const auto Put = [&](const char* Data, size_t Size) {
    // write may take part of the data: of 5000 bytes it may accept 4096, and the loop goes on with
    // 904. An error sets Size to 0 and Written to false, which turns later calls into no-ops, so
    // one check after the tail is enough.
    while (Size > 0 && Written) {
      const ssize_t N = ::write(File.Get(), Data, Size);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) Written = false;
      Data += N > 0 ? N : 0;
      Size -= N > 0 ? static_cast<size_t>(N) : Size;
    }
    return Written;
  };
  HtmlConverterOf(Services).Convert(
      Document, std::filesystem::path(FileName).parent_path().string(), Layout, Put);
  // Page range, scale and margins are already in the PDF, so the trailer carries just these two
  // options.
  const std::string Options = R"({"grayscale":true,"auto_center":true})";
  const uint32_t Length = static_cast<uint32_t>(Options.size());
  // The trailer ends with the length of its JSON, low byte first: 37 characters here, so 25 00 00
  // 00 in hexadecimal.
  const char Tail[4] = {static_cast<char>(Length & 0xFF), static_cast<char>((Length >> 8) & 0xFF),
                        static_cast<char>((Length >> 16) & 0xFF),
                        static_cast<char>((Length >> 24) & 0xFF)};
  Put(Options.data(), Options.size());
  Put(Tail, sizeof Tail);
  if (!Written) throw EHtmlConverter("cannot write " + Wpdf + ": " + std::strerror(errno));
  File.Reset();
  if (Renderers == nullptr)
    throw EHtmlConverter("the PDF of the page cannot be printed: the service has no renderer");
  // The ".wpdf" file exists until this call returns; Remove deletes it afterwards.
  return PrintFileInRenderer(*Renderers, Wpdf, Printer, OnPasswordDecryptionRequest,
                             CustomPaperInUse(), TWorkQueue::CurrentStopping(), Limits);
}

}  // namespace zelvio
