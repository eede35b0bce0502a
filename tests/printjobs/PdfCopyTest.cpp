// PDF pages copied rather than drawn: a job printed by the renderer, which
// copies its pages, prints what the same job drawn in this process prints
// (both kept by the rig's office printer, rasterized by pdftoppm and
// compared pixel by pixel) for pages of every shape and every placement
// option; the jobs the copier must leave to the drawing are drawn.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "KindsTestSupport.h"
#include "OfficeTestSupport.h"
#include "RendererTestSupport.h"
#include "WPDFTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/FileBase.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/RendererClient.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

// The LibreOffice these tests convert with, as the service provides it.
const TJobServices& Services() {
  static TOfficeConverter Office;
  static const TJobServices Kept{nullptr, nullptr, &Office, nullptr};
  return Kept;
}

// The renderers these tests draw in: one per document, the next one kept
// waiting, for the whole test program.
TKeptRenderer& Renderers() {
  static TRendererPool Pool{TRendererLimits{}};
  static TKeptRenderer Kept{Pool, {}, Services()};
  return Kept;
}

using nlohmann::json;

std::string Stream(const std::string& Dict, const std::string& Data) {
  return "<< " + Dict + " /Length " + std::to_string(Data.size()) + " >>\nstream\n" + Data +
         "\nendstream";
}

// A JPEG of W x H pixels: colour gradients, so that a misplaced or turned
// picture shows.
std::string GradientJpeg(int W, int H) {
  GdkPixbuf* P = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, W, H);
  guchar* Px = gdk_pixbuf_get_pixels(P);
  const int Stride = gdk_pixbuf_get_rowstride(P);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      guchar* Q = Px + Y * Stride + X * 3;
      Q[0] = static_cast<guchar>(255 * X / W);
      Q[1] = static_cast<guchar>(255 * Y / H);
      Q[2] = X < W / 4 ? 40 : 200;
    }
  gchar* Buffer = nullptr;
  gsize Size = 0;
  gdk_pixbuf_save_to_buffer(P, &Buffer, &Size, "jpeg", nullptr, "quality", "90", nullptr);
  std::string Jpeg(Buffer, Size);
  g_free(Buffer);
  g_object_unref(P);
  return Jpeg;
}

struct TPageShape {
  double X0, Y0, X1, Y1;  // media box
  std::string CropBox;    // empty: none
  int Rotate = 0;
};

// One page of each shape: its corners, a red square, a blue bar near its
// top-right, a green triangle, the picture and "Page <n>", all placed from
// the media box's own corner.
std::string ShapesPdf(const std::vector<TPageShape>& Shapes, const std::string& Jpeg) {
  std::vector<std::string> Objects(4 + 2 * Shapes.size());
  std::string Kids;
  for (size_t I = 0; I < Shapes.size(); ++I) {
    const TPageShape& S = Shapes[I];
    const auto N = [](double V) { return std::to_string(V); };
    const double X = S.X0, Y = S.Y0, W = S.X1 - S.X0, H = S.Y1 - S.Y0;
    const std::string Content = "0 g 3 w " + N(X + 12) + " " + N(Y + 12) + " " + N(W - 24) + " " +
                                N(H - 24) + " re S\n1 0 0 rg " + N(X + 72) + " " + N(Y + 72) +
                                " 72 72 re f\n0 0 1 rg " + N(X + W - 220) + " " + N(Y + H - 70) +
                                " 150 30 re f\n0 0.6 0 rg " + N(X + 300) + " " + N(Y + 200) +
                                " m " + N(X + 420) + " " + N(Y + 200) + " l " + N(X + 300) + " " +
                                N(Y + 330) + " l f\nq 180 0 0 120 " + N(X + 200) + " " +
                                N(Y + 400) + " cm /Im0 Do Q\n0 g BT /F1 28 Tf " + N(X + 72) + " " +
                                N(Y + H - 120) + " Td (Page " + std::to_string(I + 1) + ") Tj ET\n";
    const size_t Page = 5 + 2 * I;
    Kids += std::to_string(Page) + " 0 R ";
    std::string Dict = "<< /Type /Page /Parent 2 0 R /MediaBox [" + N(S.X0) + " " + N(S.Y0) + " " +
                       N(S.X1) + " " + N(S.Y1) + "]";
    if (!S.CropBox.empty()) Dict += " /CropBox [" + S.CropBox + "]";
    if (S.Rotate != 0) Dict += " /Rotate " + std::to_string(S.Rotate);
    Dict += " /Resources << /Font << /F1 3 0 R >> /XObject << /Im0 4 0 R >> >> /Contents " +
            std::to_string(Page + 1) + " 0 R >>";
    Objects[Page - 1] = Dict;
    Objects[Page] = Stream("", Content);
  }
  Objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  Objects[1] =
      "<< /Type /Pages /Kids [" + Kids + "] /Count " + std::to_string(Shapes.size()) + " >>";
  Objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  Objects[3] = Stream(
      "/Type /XObject /Subtype /Image /Width 240 /Height 160 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode",
      Jpeg);
  return PdfOfObjects(Objects, "1.5");
}

// The pages of a PDF at Dpi as pdftocairo draws them (pdftoppm snaps
// strokes to pixels by their transformation, which differs between the
// two documents' way of writing the same line), in the folder Scratch.
struct TRaster {
  int W = 0, H = 0;
  std::string Pixels;  // RGB
};
std::vector<TRaster> Rasterize(const std::string& Pdf, int Dpi, const std::string& Scratch) {
  std::filesystem::remove_all(Scratch);
  std::filesystem::create_directories(Scratch);
  Shell("pdftocairo -png -r " + std::to_string(Dpi) + " " + Quoted(Pdf) + " " +
        Quoted(Scratch + "/page"));
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(Scratch)) Files.push_back(E.path());
  // page-1.png ... page-N.png, numbered to the same width.
  std::sort(Files.begin(), Files.end());
  std::vector<TRaster> Pages;
  for (const std::string& File : Files) {
    cairo_surface_t* S = cairo_image_surface_create_from_png(File.c_str());
    TRaster R;
    if (cairo_surface_status(S) == CAIRO_STATUS_SUCCESS) {
      R.W = cairo_image_surface_get_width(S);
      R.H = cairo_image_surface_get_height(S);
      const int Stride = cairo_image_surface_get_stride(S);
      const unsigned char* Data = cairo_image_surface_get_data(S);
      for (int Y = 0; Y < R.H; ++Y)
        for (int X = 0; X < R.W; ++X) {
          const uint32_t Px = reinterpret_cast<const uint32_t*>(Data + size_t(Y) * Stride)[X];
          R.Pixels.push_back(static_cast<char>((Px >> 16) & 0xFF));
          R.Pixels.push_back(static_cast<char>((Px >> 8) & 0xFF));
          R.Pixels.push_back(static_cast<char>(Px & 0xFF));
        }
    }
    cairo_surface_destroy(S);
    Pages.push_back(std::move(R));
  }
  return Pages;
}

// The share of pixels of either page that no pixel of the other matches
// (within a third of the range in every channel) at the same place or one
// pixel away: edges that the two drawings anti-alias a little differently
// pass, a page moved, turned or scaled does not. And the share of pixels
// with ink in A.
struct TDifference {
  double Differing = 1, Inked = 0;
};
TDifference Compare(const TRaster& A, const TRaster& B) {
  TDifference D;
  if (A.W != B.W || A.H != B.H || A.Pixels.empty()) return D;
  const auto At = [](const TRaster& R, int X, int Y, int C) {
    return static_cast<int>(static_cast<unsigned char>(R.Pixels[(size_t(Y) * R.W + X) * 3 + C]));
  };
  const auto Matched = [&](const TRaster& One, const TRaster& Other, int X, int Y) {
    for (int Dy = -1; Dy <= 1; ++Dy)
      for (int Dx = -1; Dx <= 1; ++Dx) {
        const int Ox = X + Dx, Oy = Y + Dy;
        if (Ox < 0 || Oy < 0 || Ox >= One.W || Oy >= One.H) continue;
        bool Near = true;
        for (int C = 0; C < 3 && Near; ++C)
          Near = std::abs(At(One, X, Y, C) - At(Other, Ox, Oy, C)) <= 85;
        if (Near) return true;
      }
    return false;
  };
  size_t Off = 0, Ink = 0;
  for (int Y = 0; Y < A.H; ++Y)
    for (int X = 0; X < A.W; ++X) {
      Off += !Matched(A, B, X, Y) || !Matched(B, A, X, Y);
      Ink += At(A, X, Y, 0) < 200 || At(A, X, Y, 1) < 200 || At(A, X, Y, 2) < 200;
    }
  const double Count = double(A.W) * A.H;
  D.Differing = Off / Count;
  D.Inked = Ink / Count;
  return D;
}

size_t Occurrences(const std::string& Text, const std::string& What) {
  size_t Count = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) ++Count;
  return Count;
}

// The pixels of page 1 at 36 dpi that are clearly red.
int RedPixels(const std::string& Pdf, const std::string& Scratch) {
  const auto Pages = Rasterize(Pdf, 36, Scratch);
  int Red = 0;
  if (Pages.empty()) return -1;
  const std::string& Px = Pages[0].Pixels;
  for (size_t I = 0; I + 2 < Px.size(); I += 3)
    Red += static_cast<unsigned char>(Px[I]) > 200 && static_cast<unsigned char>(Px[I + 1]) < 80 &&
           static_cast<unsigned char>(Px[I + 2]) < 80;
  return Red;
}

// Whether the PDF CUPS kept was drawn by cairo (its producer) or copied.
bool DrawnByCairo(const std::string& Kept) {
  return Shell("pdfinfo " + Quoted(Kept)).find("cairo") != std::string::npos;
}

class PdfCopyOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    P.SetPrinter(TCupsRig::Get().Office());
    P.PaperSize().SetPaperName("A4");
    P.SetOrientation(orPortrait);
  }
  std::string JobFile(const std::string& Stem, const std::string& Pdf, const json& Options) {
    const std::string Path = Dir / (UniqueName(Stem) + ".wpdf");
    WriteFile(Path, WpdfBytes(Pdf, Options));
    return Path;
  }
  static std::string Name(const std::string& Path) {
    return std::filesystem::path(Path).filename().string();
  }
  // The documents CUPS kept for Job printed in the renderer, or (Drawn)
  // drawn in this process, where no page is copied.
  std::vector<std::string> Print(const std::string& Stem, const std::string& Pdf,
                                 const json& Options, bool Drawn,
                                 const TCustomPaperSize* Custom = nullptr) {
    const std::string Job = JobFile(Stem, Pdf, Options);
    uint32_t Id = 0;
    EXPECT_NO_THROW(Id = Drawn ? PrintFileByKind(Job, P, nullptr, Custom)
                               : PrintFileInRenderer(Renderers(), Job, P, nullptr, Custom, nullptr))
        << Options;
    if (Id == 0) return {};
    return KeptDocuments({Id}, Name(Job));
  }
  // The two documents' pages look the same at 60 dpi (a point's shift shows).
  void ExpectSamePages(const std::string& Drawn, const std::string& Copied) {
    const auto A = Rasterize(Drawn, 60, Dir / "a"), B = Rasterize(Copied, 60, Dir / "b");
    ASSERT_EQ(A.size(), B.size());
    ASSERT_FALSE(A.empty());
    for (size_t I = 0; I < A.size(); ++I) {
      const TDifference D = Compare(A[I], B[I]);
      EXPECT_GT(D.Inked, 0.005) << "page " << I + 1;
      EXPECT_LT(D.Differing, 0.001) << "page " << I + 1 << ": " << A[I].W << " x " << A[I].H
                                    << " and " << B[I].W << " x " << B[I].H;
    }
  }
  TCupsPrinter P;
  TTempDir Dir;
};

TEST_F(PdfCopyOnRig, CopiedPagesPrintAsTheDrawnOnesForEveryShapeAndPlacement) {
  const std::string Jpeg = GradientJpeg(240, 160);
  const std::string Pdf = ShapesPdf(
      {
          {0, 0, 595, 842, "", 0},                   // 1 portrait
          {0, 0, 842, 595, "", 0},                   // 2 landscape
          {0, 0, 595, 842, "", 90},                  // 3 turned a quarter by its page
          {0, 0, 595, 842, "50 100 450 700", 0},     // 4 cropped
          {20, 30, 632, 822, "40 60 560 760", 270},  // 5 moved origin, cropped, turned
          {0, 0, 612, 792, "", 180},                 // 6 upside down
          {0, 0, 420, 595, "-40 -40 900 900", 0},    // 7 crop box beyond the media box
      },
      Jpeg);
  const TCustomPaperSize Custom(4, 6, puInch);
  const struct {
    const char* Name;
    json Options;
    const TCustomPaperSize* Paper;
  } Cases[] = {
      {"portrait", {{"range", "1"}}, nullptr},
      {"landscape at actual size", {{"range", "2"}}, nullptr},
      {"landscape auto-rotated", {{"range", "2"}, {"auto_rotate", true}}, nullptr},
      {"page turned by its own rotation", {{"range", "3"}}, nullptr},
      {"cropped, fitted", {{"range", "4"}, {"sizing", 1}}, nullptr},
      {"cropped, centred", {{"range", "4"}, {"auto_center", true}}, nullptr},
      {"moved, cropped and turned, fitted", {{"range", "5"}, {"sizing", 1}}, nullptr},
      {"upside-down page, centred", {{"range", "6"}, {"auto_center", true}}, nullptr},
      {"crop box beyond the media box", {{"range", "7"}, {"sizing", 1}}, nullptr},
      {"rotation 1", {{"range", "1"}, {"rotation", 1}}, nullptr},
      {"rotation 2 of a cropped page", {{"range", "4"}, {"rotation", 2}}, nullptr},
      {"rotation 3, fitted", {{"range", "2"}, {"rotation", 3}, {"sizing", 1}}, nullptr},
      {"custom paper, fitted", {{"range", "1"}, {"sizing", 1}}, &Custom},
      {"custom paper, centred", {{"range", "5"}, {"auto_center", true}}, &Custom},
      {"range reversed", {{"range", "2-3,6"}, {"reverse", true}}, nullptr},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Drawn = Print("drawn", Pdf, Case.Options, true, Case.Paper);
    const auto Copied = Print("copied", Pdf, Case.Options, false, Case.Paper);
    ASSERT_EQ(Drawn.size(), 1u);
    ASSERT_EQ(Copied.size(), 1u);
    EXPECT_TRUE(DrawnByCairo(Drawn[0]));
    EXPECT_FALSE(DrawnByCairo(Copied[0]));
    // The picture's own bytes, once, however many pages show it.
    EXPECT_EQ(Occurrences(FileBytes(Copied[0]), Jpeg), 1u);
    ExpectSamePages(Drawn[0], Copied[0]);
  }
}

// A one-page PDF whose content is Content, with Extra in its catalog and
// page, a red square as a form field (widget) and a hidden layer "L0".
std::string SmallPdf(const std::string& Content, const std::string& Catalog = "",
                     const std::string& Page = "") {
  const std::string Look = "1 0 0 rg 0 0 72 72 re f";
  return PdfOfObjects(
      {
          "<< /Type /Catalog /Pages 2 0 R " + Catalog + " >>",
          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << "
          "/Font "
          "<< /F1 5 0 R >> /Properties << /L0 8 0 R >> >> " +
              Page + " >>",
          Stream("", Content),
          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
          "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Filled in) /Rect [72 698 144 "
          "770] "
          "/F 4 /P 3 0 R /AP << /N 7 0 R >> >>",
          Stream("/Type /XObject /Subtype /Form /BBox [0 0 72 72]", Look),
          "<< /Type /OCG /Name (Layer) >>",
      },
      "1.5");
}

// Office documents are laid out for the paper as the office application
// would (turned, shrunk, or at their own margins) whether copied or drawn.
TEST_F(PdfCopyOnRig, OfficePagesCopiedLieWhereTheDrawnOnesLie) {
  const std::string Samples = Dir / "samples";
  std::filesystem::create_directories(Samples);
  if (!MakeOfficeSamples(
          Samples,
          {{Samples + "/wide.pptx", "Impress MS PowerPoint 2007 XML", false, 2, 0, "", true},
           {Samples + "/letter.docx", "MS Word 2007 XML", false, 1, 40, "", false, 21590, 27940}}))
    GTEST_SKIP() << "LibreOffice (soffice) is not installed: scripts/setup.sh adds it";
  P.PaperSize().SetPaperName("Letter");
  for (const char* Sample : {"wide.pptx", "letter.docx"}) {
    SCOPED_TRACE(Sample);
    std::vector<std::string> Kept;
    for (const bool Drawn : {true, false}) {
      const std::string Job = Dir / (UniqueName(Drawn ? "drawn" : "copied") + "." +
                                     std::filesystem::path(Sample).extension().string().substr(1));
      std::filesystem::copy_file(Samples + "/" + Sample, Job);
      uint32_t Id = 0;
      TFileKindHooks Hooks;
      Hooks.Services = &Services();
      ASSERT_NO_THROW(
          Id = Drawn ? PrintFileByKind(Job, P, Hooks, nullptr)
                     : PrintFileInRenderer(Renderers(), Job, P, nullptr, nullptr, nullptr));
      const auto Documents = KeptDocuments({Id}, Name(Job));
      ASSERT_EQ(Documents.size(), 1u);
      EXPECT_EQ(DrawnByCairo(Documents[0]), Drawn);
      Kept.push_back(Documents[0]);
    }
    ExpectSamePages(Kept[0], Kept[1]);
  }
}

TEST_F(PdfCopyOnRig, JobsThatWouldPrintOtherwiseCopiedAreDrawn) {
  const std::string Text = "0 g BT /F1 20 Tf 72 600 Td (Page 1) Tj ET\n";
  const std::string Red = "1 0 0 rg 72 400 144 144 re f\n";
  const std::string Field = "/AcroForm << /Fields [6 0 R] >>";
  const std::string Annotated = SmallPdf(Text, Field, "/Annots [6 0 R]");
  const std::string Plain = SmallPdf(Text + Red);
  // Saves nested deeper than the copier reads, closed again: it prints.
  std::string Nested;
  for (int I = 0; I < 300; ++I) Nested += "q ";
  Nested += Text + Red;
  for (int I = 0; I < 300; ++I) Nested += "Q ";
  const std::string Deep = SmallPdf(Nested);
  // A layer the document hides (the drawing leaves it out).
  const std::string Layered =
      SmallPdf(Text + "/OC /L0 BDC " + Red + "EMC\n",
               "/OCProperties << /OCGs [8 0 R] /D << /Order [8 0 R] /OFF [8 0 R] >> >>");
  // A table of objects at the wrong places, which the drawing's engine
  // rebuilds.
  std::string Moved = Plain;
  const size_t At = Moved.rfind("startxref\n");
  Moved = Moved.substr(0, At) + "startxref\n" +
          std::to_string(std::stoul(Moved.substr(At + 10)) - 9) + "\n%%EOF\n";
  // More drawing than the copier takes on: twenty pages of 20000 strokes.
  const std::string Busy = RawPdf(20, BusyContent(20000));
  const struct {
    const char* Name;
    std::string Pdf;
    json Options;
    bool Drawn;
    int RedPixels;  // -1: not looked at; else at least (>0) or exactly (0) that many
  } Cases[] = {
      {"a plain page is copied", Plain, json::object(), false, 100},
      {"grey is drawn", Plain, {{"grayscale", true}}, true, 0},
      {"annotations printed are drawn", Annotated, {{"annotations", true}}, true, 100},
      {"a form field left out is copied and does not print", Annotated, json::object(), false, 0},
      {"asking for annotations where there are none copies",
       Plain,
       {{"annotations", true}},
       false,
       100},
      {"deep nesting is drawn", Deep, json::object(), true, 100},
      {"a hidden layer is drawn (hidden)", Layered, json::object(), true, 0},
      {"a repaired document is drawn", Moved, json::object(), true, 100},
      {"much drawing is drawn", Busy, json::object(), true, -1},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Kept = Print("fallback", Case.Pdf, Case.Options, false);
    ASSERT_EQ(Kept.size(), 1u);
    EXPECT_EQ(DrawnByCairo(Kept[0]), Case.Drawn);
    if (Case.RedPixels < 0) continue;
    const int Found = RedPixels(Kept[0], Dir / "red");
    if (Case.RedPixels == 0)
      EXPECT_EQ(Found, 0);
    else
      EXPECT_GE(Found, Case.RedPixels);
  }
}

TEST_F(PdfCopyOnRig, DamagedAndEncryptedDocumentsEndAsTheyDoDrawn) {
  const std::string Pdf = Dir / "plain.pdf";
  MakeTestPdf(Pdf, {{595.28, 841.89}, {595.28, 841.89}, {595.28, 841.89}});
  std::string Cut = FileBytes(Pdf);
  Cut.resize(Cut.size() / 3);
  const auto Error = [&](bool Drawn) {
    const std::string Job = JobFile("cut", Cut, json::object());
    try {
      Drawn ? PrintFileByKind(Job, P, nullptr, nullptr)
            : PrintFileInRenderer(Renderers(), Job, P, nullptr, nullptr, nullptr);
    } catch (const std::exception& E) {
      return std::string(E.what());
    }
    return std::string();
  };
  EXPECT_EQ(Error(false), Error(true));
  EXPECT_NE(Error(false), "");

  const std::string Locked = Dir / "locked.pdf";
  ASSERT_EQ(std::system(("qpdf --encrypt user owner 256 -- " + Quoted(Pdf) + " " + Quoted(Locked) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  const auto Decrypt = [](const std::string& E) { return E == "sealed-user" ? "user" : "wrong"; };
  const std::string Job =
      JobFile("locked", FileBytes(Locked), {{"password", "sealed-user"}, {"range", "3,1"}});
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = PrintFileInRenderer(Renderers(), Job, P, Decrypt, nullptr, nullptr));
  const auto Kept = KeptDocuments({Id}, Name(Job));
  ASSERT_EQ(Kept.size(), 1u);
  EXPECT_FALSE(DrawnByCairo(Kept[0]));
  EXPECT_EQ(PageTexts(Kept[0]), (std::vector<int>{3, 1}));
  EXPECT_EQ(Shell("pdfinfo " + Quoted(Kept[0])).find("Encrypted:      yes"), std::string::npos);
}

TEST_F(PdfCopyOnRig, ManualDuplexCopiesEachPassIntoItsOwnDocument) {
  TMainLoopThread Main;
  TManualUi Ui(mbOK);
  TKeptRenderer Asking(Renderers().Pool(), {}, TJobServices{&Main.Main(), &Ui});
  const std::string Pdf = Dir / "four.pdf";
  MakeTestPdf(Pdf, std::vector<std::pair<double, double>>(4, {595.28, 841.89}), 5);
  const std::string Job = JobFile("duplex", FileBytes(Pdf), {{"manual_duplex", true}});
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = PrintFileInRenderer(Asking, Job, P, nullptr, nullptr, nullptr));
  ASSERT_GT(Id, 0u);
  const auto Kept = KeptDocuments({Id, Id}, Name(Job));
  ASSERT_EQ(Kept.size(), 2u);
  EXPECT_EQ(PageTexts(Kept[0]), (std::vector<int>{4, 2}));
  EXPECT_EQ(PageTexts(Kept[1]), (std::vector<int>{1, 3}));
  for (const auto& K : Kept) EXPECT_FALSE(DrawnByCairo(K));
  EXPECT_EQ(Ui.Snapshot().back().Title, "Duplex");
}

}  // namespace
}  // namespace zelvio::test
