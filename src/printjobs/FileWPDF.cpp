#include "printjobs/FileWPDF.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>

#include "core/JsonNumbers.h"
#include "printers/PrinterCanvas.h"
#include "printjobs/MetadataTrailer.h"

namespace zelvio {

namespace {

const char* const InvalidRange = "WPDF Invalid Page Range";

// The parts of Text between the separators, empty ones included.
std::vector<std::string_view> Split(std::string_view Text, char Separator) {
  std::vector<std::string_view> Parts;
  size_t Start = 0;
  for (;;) {
    const size_t At = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, At == std::string_view::npos ? At : At - Start));
    if (At == std::string_view::npos) return Parts;
    Start = At + 1;
  }
}

// A page number: decimal digits with spaces around them; nullopt for
// anything else. Large numbers saturate beyond any page count.
std::optional<int> PageNumber(std::string_view Text) {
  const auto Space = [](char C) { return C == ' ' || C == '\t'; };
  while (!Text.empty() && Space(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && Space(Text.back())) Text.remove_suffix(1);
  if (Text.empty()) return std::nullopt;
  constexpr int Cap = 1000000000;
  int Value = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return std::nullopt;
    Value = static_cast<int>(std::min<int64_t>(Cap, int64_t{Value} * 10 + (C - '0')));
  }
  return Value;
}

// A part of a range: one number (First == Last) or a run.
struct TRangePart {
  int First = 0, Last = 0;
};
std::optional<TRangePart> ReadPart(std::string_view Part) {
  const auto Pieces = Split(Part, '-');
  if (Pieces.size() > 2) return std::nullopt;
  const auto First = PageNumber(Pieces[0]);
  if (!First) return std::nullopt;
  if (Pieces.size() == 1) return TRangePart{*First, *First};
  const auto Last = PageNumber(Pieces[1]);
  if (!Last) return std::nullopt;
  return TRangePart{*First, *Last};
}

int32_t Round(double Value) {
  if (!(Value > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(Value < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::lround(Value));
}

// A number member read as a whole number: absent, not a whole number or
// beyond any option's values gives the default 0; a whole number outside
// -1 to 1000 gives -1, which no option accepts.
int32_t WholeNumber(const nlohmann::json& Options, const char* Key) {
  const auto It = Options.find(Key);
  if (It == Options.end()) return 0;
  const std::optional<int64_t> V = JsonWholeNumber(*It);
  if (!V) return 0;
  return *V >= -1 && *V <= 1000 ? static_cast<int32_t>(*V) : -1;
}

std::shared_ptr<const std::string> ReadWholeFile(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary | std::ios::ate);
  if (!In) throw EPdfError(pdfFile);
  const std::streamoff Size = In.tellg();
  auto Bytes = std::make_shared<std::string>();
  if (Size > 0) {
    Bytes->resize(static_cast<size_t>(Size));
    In.seekg(0);
    if (!In.read(Bytes->data(), Size)) throw EPdfError(pdfFile);
  }
  return Bytes;
}

}  // namespace

TWPDFJob ReadWPDFOptions(std::string_view FileBytes, const TOnDecryptionRequestEvent& Decrypt) {
  const std::string Prefix = "Invalid WPDF file: ";
  const TMetadataTrailer Trailer = TMetadataTrailer::FromBytes(FileBytes, Prefix);
  TWPDFJob Job;
  TWPDFOptions& O = Job.Options;
  O.ManualDuplex = Trailer.Bool("manual_duplex");
  O.Grayscale = Trailer.Bool("grayscale");
  O.Annotations = Trailer.Bool("annotations");
  O.Reverse = Trailer.Bool("reverse");
  O.AutoRotate = Trailer.Bool("auto_rotate");
  O.AutoCenter = Trailer.Bool("auto_center");
  O.Rotation = WholeNumber(Trailer.Options(), "rotation");
  O.DuplexMessage = Trailer.String("duplex_message");
  O.Password = Trailer.String("password");
  O.Range = Trailer.String("range");
  O.Sizing = WholeNumber(Trailer.Options(), "sizing");
  if (O.Rotation < 0 || O.Rotation > 3)
    throw std::runtime_error(Prefix + "WPDF Invalid page rotation");
  if (O.Sizing != 0 && O.Sizing != 1) throw std::runtime_error(Prefix + "WPDF Invalid sizing");
  Job.ClearPassword = Trailer.Password(Decrypt).value_or(std::string());
  Job.DocumentLength = Trailer.DocumentLength();
  return Job;
}

bool ValidatePageRange(const std::string& Range, int PageCount) {
  for (const auto Part : Split(Range, ',')) {
    const auto P = ReadPart(Part);
    if (!P || P->First < 1 || P->Last > PageCount || P->First > P->Last) return false;
  }
  return true;
}

std::vector<int> BuildPageList(const std::string& Range, bool ManualDuplex, bool Reverse,
                               int Pass) {
  std::vector<int> List;
  for (const auto Part : Split(Range, ',')) {
    const auto P = ReadPart(Part);
    if (!P) continue;
    for (int Page = P->First; Page <= P->Last; ++Page) {
      List.push_back(Page);
      if (Page == std::numeric_limits<int>::max()) break;
    }
  }
  if (Reverse) std::reverse(List.begin(), List.end());
  if (!ManualDuplex) return List;
  std::vector<int> Half;
  // Positions counted from 1: pass 0 the even ones backwards, pass 1 the odd ones.
  for (size_t I = Pass == 0 ? 1 : 0; I < List.size(); I += 2) Half.push_back(List[I]);
  if (Pass == 0) std::reverse(Half.begin(), Half.end());
  return Half;
}

TPdfPlacement PlacePdfPage(const TPdfPageSize& Page, const TWPDFOptions& Options, int32_t Xdpi,
                           int32_t PageWidth, int32_t PageHeight,
                           const TCustomPaperSize* PaperInches) {
  TPdfPlacement P;
  bool Swap = false;
  if (Options.AutoRotate && Options.Rotation == 0) {
    Swap = Page.Width > Page.Height;
    P.Rotation = Swap ? 3 : 0;
  } else {
    P.Rotation = Options.Rotation;
    Swap = P.Rotation == 1 || P.Rotation == 3;
  }
  const double Wp = Xdpi * (Swap ? Page.Height : Page.Width) / 72.0;
  const double Hp = Xdpi * (Swap ? Page.Width : Page.Height) / 72.0;
  const double AreaWidth = PaperInches ? Xdpi * PaperInches->Width() : PageWidth;
  const double AreaHeight = PaperInches ? Xdpi * PaperInches->Height() : PageHeight;
  if (Options.Sizing == 1) {
    if (Wp <= 0 || Hp <= 0) return P;  // nothing to scale
    const double Scale = std::min(AreaWidth / Wp, AreaHeight / Hp);
    P.Width = Round(Wp * Scale);
    P.Height = Round(Hp * Scale);
    P.Y = Round((AreaHeight - P.Height) * 0.5);
    P.X = Round(((PaperInches ? PageWidth : AreaWidth) - P.Width) * 0.5);
  } else {
    P.Width = Round(Wp);
    P.Height = Round(Hp);
    P.X = PaperInches ? Round((PageWidth - AreaWidth) * 0.5) : 0;
    P.Y = 0;
    if (Options.AutoCenter) {
      P.X += Round((AreaWidth - P.Width) * 0.5);
      P.Y += Round((AreaHeight - P.Height) * 0.5);
    }
  }
  return P;
}

TPdfPlacement PlaceOfficePage(const TPdfPageSize& Page, int32_t Xdpi, const TPaperRect& Paper,
                              const TCustomPaperSize* PaperInches) {
  // The sheet and the printable area in canvas pixels, whose origin is the
  // printable area's corner.
  struct TBox {
    double X, Y, W, H;
  };
  const TRect& Work = Paper.WorkRect;
  const TRect& Sheet = Paper.PhysicalRect;
  TBox SheetBox{double(Sheet.Left - Work.Left), double(Sheet.Top - Work.Top),
                double(Sheet.Right - Sheet.Left), double(Sheet.Bottom - Sheet.Top)};
  TBox Area{0, 0, double(Work.Right - Work.Left), double(Work.Bottom - Work.Top)};
  if (PaperInches) {
    const double W = Xdpi * PaperInches->Width(), H = Xdpi * PaperInches->Height();
    SheetBox = Area = {double(Round((Area.W - W) * 0.5)), 0, W, H};
  }
  TPdfPlacement P;
  double Wp = Xdpi * Page.Width / 72.0, Hp = Xdpi * Page.Height / 72.0;
  if (Wp <= 0 || Hp <= 0 || SheetBox.W <= 0 || SheetBox.H <= 0) return P;
  // Sizes within half a point of the sheet's are the sheet's (the office
  // application and the print system round paper sizes differently).
  const double Slack = Xdpi * 0.5 / 72.0;
  const auto FitsOnSheet = [&] { return Wp <= SheetBox.W + Slack && Hp <= SheetBox.H + Slack; };
  if (!FitsOnSheet() && (Wp > Hp) != (SheetBox.W > SheetBox.H)) {
    P.Rotation = 3;
    std::swap(Wp, Hp);
  }
  if (FitsOnSheet()) {
    P.X = Round(SheetBox.X);
    P.Y = Round(SheetBox.Y);
    P.Width = Round(Wp);
    P.Height = Round(Hp);
    return P;
  }
  const double Scale = std::min({1.0, Area.W / Wp, Area.H / Hp});
  P.Width = Round(Wp * Scale);
  P.Height = Round(Hp * Scale);
  P.X = Round(Area.X + (Area.W - P.Width) * 0.5);
  P.Y = Round(Area.Y + (Area.H - P.Height) * 0.5);
  return P;
}

uint32_t TFileWPDF::Print() {
  // The job file is read once; the PDF engine reads the document in place.
  const std::shared_ptr<const std::string> Bytes = ReadWholeFile(FileName);
  const TWPDFJob Job = ReadWPDFOptions(*Bytes, OnPasswordDecryptionRequest);
  const TWPDFOptions& O = Job.Options;
  Printer.SetRawMode(false);
  Printer.Title = std::filesystem::path(FileName).filename().string();
  const std::unique_ptr<TPdfDocument> Document =
      OpenPdfDocument(Bytes, static_cast<size_t>(Job.DocumentLength), Job.ClearPassword);
  const int PageCount = Document->PageCount();
  std::string Range = O.Range;
  if (!Range.empty() && !ValidatePageRange(Range, PageCount))
    throw std::runtime_error(InvalidRange);
  if (Range.empty()) Range = "1-" + std::to_string(PageCount);
  return PrintDocument(*Document, Range, O);
}

uint32_t TFileWPDF::PrintDocument(TPdfDocument& Document, const std::string& Range,
                                  const TWPDFOptions& O, int CollatedCopies) {
  // Each pass's pages once; the copies draw that list again and again.
  const int Copies = std::max(1, CollatedCopies);
  std::optional<uint32_t> Last;
  Printer.BeginDoc();
  Last = PrintPages(Document, BuildPageList(Range, O.ManualDuplex, O.Reverse, 0), O, Copies);
  if (O.ManualDuplex) {
    const std::vector<int> Second = BuildPageList(Range, O.ManualDuplex, O.Reverse, 1);
    if (OnDuplexMessage) OnDuplexMessage(O.DuplexMessage);
    Printer.BeginDoc();
    if (auto Id = PrintPages(Document, Second, O, Copies)) Last = Id;
  }
  return Last.value_or(0);
}

std::optional<uint32_t> TFileWPDF::PrintPages(TPdfDocument& Document, const std::vector<int>& Pages,
                                              const TWPDFOptions& Options, int Copies) {
  if (Pages.empty()) {
    Printer.Abort();
    return std::nullopt;
  }
  try {
    for (int Copy = 0; Copy < Copies; ++Copy)
      for (size_t I = 0; I < Pages.size(); ++I) {
        if (Copy > 0 || I > 0) Printer.NewPage();
        DrawPage(Document, Pages[I], Options);
      }
  } catch (...) {
    // The pages drawn so far still print; the error goes on to the job.
    Printer.EndDoc();
    throw;
  }
  const int32_t Id = Printer.EndDoc();
  return Id > 0 ? static_cast<uint32_t>(Id) : 0;
}

void TFileWPDF::DrawPage(TPdfDocument& Document, int Page, const TWPDFOptions& Options) {
  std::optional<TCustomPaperSize> Paper;
  if (const TCustomPaperSize* Custom = CustomPaperInUse()) {
    Paper = *Custom;
    Paper->ConvertTo(puInch);
  }
  const TPdfPageSize Size = Document.PageSize(Page - 1);
  const TPdfPlacement P =
      Options.OfficeLayout ? PlaceOfficePage(Size, Printer.XDPI(), Printer.PaperSize().PaperRect(),
                                             Paper ? &*Paper : nullptr)
                           : PlacePdfPage(Size, Options, Printer.XDPI(), Printer.PageWidth(),
                                          Printer.PageHeight(), Paper ? &*Paper : nullptr);
  cairo_t* Cr = Printer.Canvas().Handle();
  if (P.Width <= 0 || P.Height <= 0 || Size.Width <= 0 || Size.Height <= 0) return;
  cairo_save(Cr);
  cairo_rectangle(Cr, P.X, P.Y, P.Width, P.Height);
  cairo_clip(Cr);
  if (Options.Grayscale) {
    // Grey as vectors: the page is drawn as a group and painted with the
    // luminosity blend onto white, which keeps only its lightness. The PDF
    // keeps text and shapes as they are; the printer's renderer blends.
    cairo_set_source_rgb(Cr, 1, 1, 1);
    cairo_paint(Cr);
    cairo_push_group(Cr);
  }
  cairo_save(Cr);
  // The page's top-left corner goes where the rotation puts it; the page is
  // scaled into the box, whose sides are already swapped for quarter turns.
  const double W = P.Width, H = P.Height;
  cairo_translate(Cr, P.X, P.Y);
  switch (P.Rotation) {
    case 1:  // a quarter turn clockwise
      cairo_translate(Cr, W, 0);
      cairo_rotate(Cr, std::numbers::pi / 2);
      cairo_scale(Cr, H / Size.Width, W / Size.Height);
      break;
    case 2:
      cairo_translate(Cr, W, H);
      cairo_rotate(Cr, std::numbers::pi);
      cairo_scale(Cr, W / Size.Width, H / Size.Height);
      break;
    case 3:  // a quarter turn anticlockwise
      cairo_translate(Cr, 0, H);
      cairo_rotate(Cr, -std::numbers::pi / 2);
      cairo_scale(Cr, H / Size.Width, W / Size.Height);
      break;
    default:
      cairo_scale(Cr, W / Size.Width, H / Size.Height);
      break;
  }
  Document.RenderPage(Page - 1, Cr, Options.Annotations);
  cairo_restore(Cr);
  if (Options.Grayscale) {
    cairo_pop_group_to_source(Cr);
    cairo_set_operator(Cr, CAIRO_OPERATOR_HSL_LUMINOSITY);
    cairo_paint(Cr);
  }
  cairo_restore(Cr);
  if (const cairo_status_t Status = cairo_status(Cr); Status != CAIRO_STATUS_SUCCESS)
    throw EPrinter(cairo_status_to_string(Status));
}

}  // namespace zelvio
