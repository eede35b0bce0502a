#include "printjobs/FileWPDF.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include "core/JsonNumbers.h"
#include "core/ScopeGuard.h"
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
    // With npos as the length, substr takes the rest of the text. An empty text therefore gives
    // one empty part, not none.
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
    // The product is formed in 64 bits and capped before it is narrowed, so a long row of digits
    // cannot overflow int.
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
  // "1-2-3" has three pieces and is refused. "-5" and "5-" have an empty piece, which PageNumber
  // refuses, so open-ended runs are not accepted.
  if (Pieces.size() > 2) return std::nullopt;
  const auto First = PageNumber(Pieces[0]);
  if (!First) return std::nullopt;
  if (Pieces.size() == 1) return TRangePart{*First, *First};
  const auto Last = PageNumber(Pieces[1]);
  if (!Last) return std::nullopt;
  return TRangePart{*First, *Last};
}

int32_t Round(double Value) {
  // The negated comparisons are also true for NaN, which a plain "<=" would let through to lround.
  // Values outside the range are clamped to its ends.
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
  // Opening at the end makes tellg return the file's size.
  std::ifstream In(FileName, std::ios::binary | std::ios::ate);
  if (!In) throw EPdfError(pdfFile);
  const std::streamoff Size = In.tellg();
  auto Bytes = std::make_shared<std::string>();
  // An empty file gives an empty string rather than an error here.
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
  // WholeNumber gives -1 for fractions and numbers out of its bounds, so those fail here, while an
  // absent option passes as 0.
  if (O.Rotation < 0 || O.Rotation > 3)
    throw std::runtime_error(Prefix + "WPDF Invalid page rotation");
  if (O.Sizing != 0 && O.Sizing != 1) throw std::runtime_error(Prefix + "WPDF Invalid sizing");
  // Without a password the document is opened with an empty one.
  Job.ClearPassword = Trailer.Password(Decrypt).value_or(std::string());
  Job.DocumentLength = Trailer.DocumentLength();
  return Job;
}

bool ValidatePageRange(const std::string& Range, int PageCount) {
  // An empty range splits into one empty part and is invalid, so callers handle "whole document"
  // before they ask. Order and repeats are accepted: "3,1-3" is valid and prints page 3 twice.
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
    // Unreadable parts are skipped without an error, so the range has to pass ValidatePageRange
    // first.
    if (!P) continue;
    for (int Page = P->First; Page <= P->Last; ++Page) {
      List.push_back(Page);
      if (Page == std::numeric_limits<int>::max()) break;
    }
  }
  // Reversing comes before the split into passes, so the passes pick positions of the reversed
  // list.
  if (Reverse) std::reverse(List.begin(), List.end());
  if (!ManualDuplex) return List;
  // For pages 1 to 5 pass 0 gives 4, 2 and pass 1 gives 1, 3, 5. With Reverse the list is 5, 4, 3,
  // 2, 1, and the passes give 2, 4 and 5, 3, 1. A single page leaves pass 0 empty.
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
  // An explicit rotation wins over the automatic one, which turns just pages wider than they are
  // high.
  if (Options.AutoRotate && Options.Rotation == 0) {
    Swap = Page.Width > Page.Height;
    P.Rotation = Swap ? 3 : 0;
  } else {
    P.Rotation = Options.Rotation;
    Swap = P.Rotation == 1 || P.Rotation == 3;
  }
  // PDF sizes are in points of 1/72 inch: 612 x 792 at 300 dpi are 2550 x 3300 pixels. The
  // horizontal resolution serves both sides.
  const double Wp = Xdpi * (Swap ? Page.Height : Page.Width) / 72.0;
  const double Hp = Xdpi * (Swap ? Page.Width : Page.Height) / 72.0;
  const double AreaWidth = PaperInches ? Xdpi * PaperInches->Width() : PageWidth;
  const double AreaHeight = PaperInches ? Xdpi * PaperInches->Height() : PageHeight;
  if (Options.Sizing == 1) {
    if (Wp <= 0 || Hp <= 0) return P;  // nothing to scale
    // The page is shrunk or enlarged until the tighter side fits: 2550 x 3300 in an area of 2400 x
    // 3150 scales by 0.941 to 2400 x 3106, which leaves Y at 22.
    const double Scale = std::min(AreaWidth / Wp, AreaHeight / Hp);
    P.Width = Round(Wp * Scale);
    P.Height = Round(Hp * Scale);
    P.Y = Round((AreaHeight - P.Height) * 0.5);
    // A custom sheet is centred across the printer's page, so centring on the full page width also
    // centres on the sheet. Vertically the sheet starts at the top, and its own height counts.
    P.X = Round(((PaperInches ? PageWidth : AreaWidth) - P.Width) * 0.5);
  } else {
    P.Width = Round(Wp);
    P.Height = Round(Hp);
    // This is the left edge of the custom sheet: a 1500 pixel sheet on a 2550 pixel page starts at
    // 525.
    P.X = PaperInches ? Round((PageWidth - AreaWidth) * 0.5) : 0;
    P.Y = 0;
    if (Options.AutoCenter) {
      // Added to the sheet's edge from above. The offset is negative when the page is larger than
      // the area, which then overhangs equally on both sides.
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
  // This check runs before BeginDoc, so a bad range leaves no print document behind.
  if (!Range.empty() && !ValidatePageRange(Range, PageCount))
    throw std::runtime_error(InvalidRange);
  if (Range.empty()) Range = "1-" + std::to_string(PageCount);
  return PrintDocument(*Document, Range, O);
}

uint32_t TFileWPDF::PrintDocument(TPdfDocument& Document, const std::string& Range,
                                  const TWPDFOptions& O, int CollatedCopies) {
  // Each pass's pages once; the copies draw that list again and again.
  const int Copies = std::max(1, CollatedCopies);
  auto* Target = dynamic_cast<TPdfCopyTarget*>(&Printer);
  const std::unique_ptr<TPdfPageCopier> Copier =
      Target != nullptr ? CopierFor(*Target, Document, Range, O, Copies) : nullptr;
  std::optional<TCopying> Copying;
  if (Copier) Copying.emplace(TCopying{*Target, *Copier});
  if (Copier) Target->SetCopying(true);
  const TScopeGuard CopyingOff([&] {
    if (Copier) Target->SetCopying(false);
  });
  std::optional<uint32_t> Last;
  Printer.BeginDoc();
  Last =
      PrintPages(Document, BuildPageList(Range, O.ManualDuplex, O.Reverse, 0), O, Copies, Copying);
  if (O.ManualDuplex) {
    const std::vector<int> Second = BuildPageList(Range, O.ManualDuplex, O.Reverse, 1);
    if (OnDuplexMessage) OnDuplexMessage(O.DuplexMessage);
    Printer.BeginDoc();
    if (auto Id = PrintPages(Document, Second, O, Copies, Copying)) Last = Id;
  }
  return Last.value_or(0);
}

std::unique_ptr<TPdfPageCopier> TFileWPDF::CopierFor(TPdfCopyTarget& Target, TPdfDocument& Document,
                                                     const std::string& Range,
                                                     const TWPDFOptions& O, int Copies) {
  // Grey is a blend of the drawn page; nothing copied matches it.
  if (O.Grayscale) return nullptr;
  try {
    TPdfCopyBudgets Budgets;
    Budgets.MaxPicturePixels = Limits.MaxPicturePixels;
    std::unique_ptr<TPdfPageCopier> Copier = Target.OpenPageCopier(Document.Source(), Budgets);
    if (!Copier || Copier->PageCount() != Document.PageCount()) return nullptr;
    // Both passes together hold every page of the range once per listing.
    std::map<int, int> Uses;
    for (const int Page : BuildPageList(Range, false, false, 0)) Uses[Page] += Copies;
    for (const auto& [Page, Count] : Uses)
      if (!Copier->Prepare(Page - 1, Document.PageSize(Page - 1), Count, O.Annotations))
        return nullptr;
    return Copier;
  } catch (const std::exception&) {
    // A page the engine cannot load fails where the drawing reaches it.
    return nullptr;
  }
}

std::optional<uint32_t> TFileWPDF::PrintPages(TPdfDocument& Document, const std::vector<int>& Pages,
                                              const TWPDFOptions& Options, int Copies,
                                              const std::optional<TCopying>& Copying) {
  if (Pages.empty()) {
    Printer.Abort();
    return std::nullopt;
  }
  bool Sent = false;
  try {
    for (int Copy = 0; Copy < Copies; ++Copy)
      for (size_t I = 0; I < Pages.size(); ++I) {
        if (Copy > 0 || I > 0) Printer.NewPage();
        DrawPage(Document, Pages[I], Options, Copying);
      }
    if (Copying) {
      Sent = true;
      Copying->Target.SendCopiedDocument(Copying->Copier);
    }
  } catch (...) {
    // The pages drawn (or copied) so far still print; the error goes on to
    // the job. A copied document that failed while it was sent is not sent
    // again.
    if (Copying && !Sent) {
      try {
        Copying->Target.SendCopiedDocument(Copying->Copier);
      } catch (...) {
        // The first error is the job's.
      }
    }
    Printer.EndDoc();
    throw;
  }
  const int32_t Id = Printer.EndDoc();
  return Id > 0 ? static_cast<uint32_t>(Id) : 0;
}

cairo_matrix_t PdfPageMatrix(const TPdfPlacement& P, const TPdfPageSize& Size) {
  // The page's top-left corner goes where the rotation puts it; the page is
  // scaled into the box, whose sides are already swapped for quarter turns.
  // Quarter turns are exact, so that copied pages keep straight numbers.
  const double W = P.Width, H = P.Height;
  cairo_matrix_t M, Turn;
  cairo_matrix_init_translate(&M, P.X, P.Y);
  switch (P.Rotation) {
    case 1:  // a quarter turn clockwise
      cairo_matrix_translate(&M, W, 0);
      cairo_matrix_init(&Turn, 0, 1, -1, 0, 0, 0);
      cairo_matrix_multiply(&M, &Turn, &M);
      cairo_matrix_scale(&M, H / Size.Width, W / Size.Height);
      break;
    case 2:
      cairo_matrix_translate(&M, W, H);
      cairo_matrix_init(&Turn, -1, 0, 0, -1, 0, 0);
      cairo_matrix_multiply(&M, &Turn, &M);
      cairo_matrix_scale(&M, W / Size.Width, H / Size.Height);
      break;
    case 3:  // a quarter turn anticlockwise
      cairo_matrix_translate(&M, 0, H);
      cairo_matrix_init(&Turn, 0, -1, 1, 0, 0, 0);
      cairo_matrix_multiply(&M, &Turn, &M);
      cairo_matrix_scale(&M, H / Size.Width, W / Size.Height);
      break;
    default:
      cairo_matrix_scale(&M, W / Size.Width, H / Size.Height);
      break;
  }
  return M;
}

void TFileWPDF::DrawPage(TPdfDocument& Document, int Page, const TWPDFOptions& Options,
                         const std::optional<TCopying>& Copying) {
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
  const cairo_matrix_t PageMatrix = PdfPageMatrix(P, Size);
  if (Copying) {
    // The same box and transformation through the canvas's own mapping
    // (canvas pixels to the sheet's points, the printable area's corner).
    cairo_matrix_t Canvas, M;
    cairo_get_matrix(Cr, &Canvas);
    cairo_matrix_multiply(&M, &PageMatrix, &Canvas);
    double X0 = P.X, Y0 = P.Y, X1 = double(P.X) + P.Width, Y1 = double(P.Y) + P.Height;
    cairo_matrix_transform_point(&Canvas, &X0, &Y0);
    cairo_matrix_transform_point(&Canvas, &X1, &Y1);
    const cairo_rectangle_t Clip{std::min(X0, X1), std::min(Y0, Y1), std::fabs(X1 - X0),
                                 std::fabs(Y1 - Y0)};
    const TPdfPageSize Sheet = Copying->Target.SheetSize();
    Copying->Copier.AddPage(Page - 1, Sheet.Width, Sheet.Height, M, Clip);
    return;
  }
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
  cairo_transform(Cr, &PageMatrix);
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
