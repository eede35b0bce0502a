// Pictures: the placement markers, the decoders of every listed format, and
// pictures drawn on the office printer of the private CUPS rig, checked in
// the PDF the printer kept.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <locale>

#include "HostileFiles.h"
#include "KindsTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileImage.h"
#include "printjobs/Pictures.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

// Tests pictures from file name to paper: the size and position markers in the name, decoding to
// cairo surfaces, the refusal of oversized pictures, and the printed result. The decoding tests
// write small fixtures into a temporary directory and look at single pixels or at the error text.
// The rig tests print through PrintFileByKind, fetch the PDF kept for the job and either measure
// the red ink on its first page or extract the embedded image. The fixtures are plain red so that
// RedInk can find them on the white sheet.
TEST(FileImageTest, PlacementMarkersInDevicePixels) {
  const struct {
    const char* Name;
    int Xdpi, Ydpi;
    TPlacement Expected;  // width, height, left, top
    char Orientation;
  } Cases[] = {
      {"label PW=2 PH=1 PX=0.25 PY=0.5 PO=L.png", 300, 300, {600, 300, 75, 150}, 'L'},
      {"photo PH=3.jpg", 300, 300, {0, 0, 0, 0}, '\0'},        // no width: height ignored
      {"PH=1 PW=2.png", 300, 600, {600, 600, 0, 0}, '\0'},     // any order; PH by YDPI
      {"PW=2..5 PH=1.png", 300, 300, {600, 300, 0, 0}, '\0'},  // stops at the second "."
      {"PW=. PH=1.png", 300, 300, {0, 0, 0, 0}, '\0'},         // no digit: absent
      {"PW= PH=1 PX=.5.png", 300, 300, {0, 0, 150, 0}, '\0'},
      {"PW=.5 PH=.25.png", 300, 300, {150, 75, 0, 0}, '\0'},
      {"PW=1,5 PH=2.png", 300, 300, {300, 600, 0, 0}, '\0'},        // "," is no decimal point
      {"PX=0.0017 PY=1.0016.bmp", 300, 300, {0, 0, 1, 300}, '\0'},  // rounded
      {"a PO=Pxyz.png", 300, 300, {0, 0, 0, 0}, 'P'},
      {"a PO=Q.png", 300, 300, {0, 0, 0, 0}, 'Q'},
      {"pw=2 ph=1 PO=", 300, 300, {0, 0, 0, 0}, '\0'},  // markers are upper case
  };
  for (const auto& Case : Cases) {
    const TPlacementMarkers M = ReadPlacementMarkers(Case.Name);
    // Horizontal values scale by Xdpi and vertical ones by Ydpi, so PH=1 PW=2 at 300 x 600 dpi
    // gives 600 x 600. Results round to the nearest pixel: 0.0017 * 300 = 0.51 becomes 1, and
    // 1.0016 * 300 = 300.48 becomes 300.
    const TPlacement P = PlacementInPixels(M, Case.Xdpi, Case.Ydpi);
    EXPECT_EQ(P.Width, Case.Expected.Width) << Case.Name;
    EXPECT_EQ(P.Height, Case.Expected.Height) << Case.Name;
    EXPECT_EQ(P.Left, Case.Expected.Left) << Case.Name;
    EXPECT_EQ(P.Top, Case.Expected.Top) << Case.Name;
    // The letter comes straight from the markers and is not checked against known orientations
    // there: PO=Q yields 'Q', and PO=Pxyz keeps just its first letter.
    EXPECT_EQ(M.Orientation, Case.Orientation) << Case.Name;
  }
}

// A decimal comma in the process's locale does not change how markers read.
TEST(FileImageTest, MarkersReadTheDecimalPointWhateverTheLocale) {
  struct TCommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale Old = std::locale::global(std::locale(std::locale::classic(), new TCommaPoint));
  // A C locale with a decimal comma too, when the machine has one.
  std::string OldC = std::setlocale(LC_NUMERIC, nullptr);
  // The first installed locale wins. With none of them installed, only the C++ locale has the
  // comma and the test still runs.
  for (const char* Name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "ru_RU.UTF-8"})
    if (std::setlocale(LC_NUMERIC, Name) != nullptr) break;
  const TPlacementMarkers M = ReadPlacementMarkers("PW=2.5 PH=1.25 PX=0.5.png");
  // OldC holds a copy of the name, because a later setlocale call may overwrite the string that an
  // earlier one returned.
  std::setlocale(LC_NUMERIC, OldC.c_str());
  std::locale::global(Old);
  // Stops here if a marker was not read, since the lines below dereference the values.
  ASSERT_TRUE(M.Width && M.Height && M.Left);
  // Exact comparison is fine because 2.5, 1.25 and 0.5 have exact binary representations.
  EXPECT_EQ(*M.Width, 2.5);
  EXPECT_EQ(*M.Height, 1.25);
  EXPECT_EQ(*M.Left, 0.5);
}

// Tiny fixtures of every format, each with a red top-left pixel.
GdkPixbuf* RedPixbuf(int W, int H) {
  GdkPixbuf* P = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, W, H);
  // gdk-pixbuf takes the colour as RGBA, so opaque red is 0xFF0000FF here but 0xFFFF0000 in the
  // ARGB pixels read back from cairo.
  gdk_pixbuf_fill(P, 0xFF0000FF);
  // The caller receives the only reference and has to unref it.
  return P;
}

// A failed ASSERT leaves only this helper, not the calling test, which then goes on without the
// file.
void SaveWithPixbuf(const std::string& Path, const char* Type, int W, int H) {
  GdkPixbuf* P = RedPixbuf(W, H);
  GError* Error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_save(P, Path.c_str(), Type, &Error, nullptr)) << Path;
  g_object_unref(P);
}

uint32_t PixelAt(cairo_surface_t* S, int X, int Y) {
  // Pending drawing must reach the memory before it is read directly.
  cairo_surface_flush(S);
  // Rows are found by the stride, which may exceed four bytes times the width. X and Y are not
  // range-checked, and the surface must have 32-bit pixels.
  const unsigned char* Row =
      cairo_image_surface_get_data(S) + static_cast<size_t>(Y) * cairo_image_surface_get_stride(S);
  return reinterpret_cast<const uint32_t*>(Row)[X];
}

// Compares alpha, red, green and blue separately, so a small difference in a high channel does not
// count as a huge one: 0xFFF80000 against 0xFFFF0000 differs by 7 in red and passes a tolerance of
// 8.
bool Near(uint32_t A, uint32_t B, int Tolerance) {
  for (int Shift = 0; Shift < 32; Shift += 8) {
    const int Ca = (A >> Shift) & 0xFF, Cb = (B >> Shift) & 0xFF;
    if (std::abs(Ca - Cb) > Tolerance) return false;
  }
  return true;
}

TEST(FileImageTest, DecodesEveryListedFormat) {
  TTempDir Dir;
  // PNG with transparency: cairo keeps premultiplied pixels.
  {
    cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    cairo_t* Cr = cairo_create(S);
    cairo_set_source_rgb(Cr, 1, 0, 0);
    cairo_paint(Cr);
    // SOURCE replaces the red pixel instead of blending over it; with the default operator the
    // pixel would stay opaque and the alpha check below would have nothing to test.
    cairo_set_operator(Cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(Cr, 0, 0, 1, 0.5);
    cairo_rectangle(Cr, 1, 0, 1, 1);
    cairo_fill(Cr);
    cairo_destroy(Cr);
    cairo_surface_write_to_png(S, (Dir / "a.PNG").c_str());
    cairo_surface_destroy(S);
  }
  SaveWithPixbuf(Dir / "b.jpg", "jpeg", 16, 8);
  SaveWithPixbuf(Dir / "c.bmp", "bmp", 3, 2);
  SaveWithPixbuf(Dir / "d.ico", "ico", 16, 16);
  WriteFile(Dir / "e.xpm",
            "/* XPM */\nstatic char *e[] = {\n\"3 2 2 1\",\n\"r c #FF0000\",\n\"b c #0000FF\",\n"
            "\"rbr\",\n\"brb\"};\n");
  WriteFile(Dir / "f.ppm",
            std::string("P6\n3 2\n255\n") + std::string("\xFF\0\0", 3) + std::string(15, '\x40'));
  // The explicit length covers 11 header bytes and six grey bytes, one for each pixel of 3 x 2.
  // The binary fixtures with zero bytes need such lengths too, or the string would end at the
  // first zero.
  WriteFile(Dir / "g.pgm", std::string("P5\n3 2\n255\n\x80\x10\x10\x10\x10\x10", 17));
  // In a bitmap of this kind 1 means black, hence the opaque black expected at the top left.
  WriteFile(Dir / "h.pbm", "P1\n3 2\n1 0 0\n0 0 0\n");
  WriteFile(Dir / "i.pnm", std::string("P6\n1 1\n255\n\xFF\0\0", 14));
  const struct {
    const char* Name;
    int W, H;
    uint32_t TopLeft;
    int Tolerance;
  } Cases[] = {
      {"a.PNG", 3, 2, 0xFFFF0000, 0}, {"b.jpg", 16, 8, 0xFFFF0000, 8},
      {"c.bmp", 3, 2, 0xFFFF0000, 0}, {"d.ico", 16, 16, 0xFFFF0000, 0},
      {"e.xpm", 3, 2, 0xFFFF0000, 0}, {"f.ppm", 3, 2, 0xFFFF0000, 0},
      {"g.pgm", 3, 2, 0xFF808080, 0}, {"h.pbm", 3, 2, 0xFF000000, 0},
      {"i.pnm", 1, 1, 0xFFFF0000, 0},
  };
  for (const auto& Case : Cases) {
    // Catching inside the loop lets the remaining formats be checked after one fails to load.
    try {
      TPicture P = LoadPicture(Dir / Case.Name);
      // Formats without transparency must come out as ARGB32 as well, which is also what PixelAt
      // relies on.
      EXPECT_EQ(cairo_image_surface_get_format(P.get()), CAIRO_FORMAT_ARGB32) << Case.Name;
      EXPECT_EQ(cairo_image_surface_get_width(P.get()), Case.W) << Case.Name;
      EXPECT_EQ(cairo_image_surface_get_height(P.get()), Case.H) << Case.Name;
      EXPECT_TRUE(Near(PixelAt(P.get(), 0, 0), Case.TopLeft, Case.Tolerance))
          << Case.Name << std::hex << " " << PixelAt(P.get(), 0, 0);
    } catch (const std::exception& E) {
      ADD_FAILURE() << Case.Name << ": " << E.what();
    }
  }
  // Half-transparent blue, premultiplied.
  TPicture Png = LoadPicture(Dir / "a.PNG");
  // Alpha 0.5 is about 128 of 255, or 0x80, and full blue multiplied by it is 0x80 too. The
  // tolerance of 1 allows for rounding.
  EXPECT_TRUE(Near(PixelAt(Png.get(), 1, 0), 0x80000080, 1))
      << std::hex << PixelAt(Png.get(), 1, 0);
}

// Returns the decoder's message, or an empty string when the picture loads. Exceptions not derived
// from std::runtime_error pass through and fail the test.
std::string LoadError(const std::string& Path) {
  try {
    LoadPicture(Path);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

TEST(FileImageTest, UndecodablePicturesFailWithTheDecodersText) {
  TTempDir Dir;
  WriteFile(Dir / "text.png", "this is not a picture");
  WriteFile(Dir / "text.jpg", "this is not a picture");
  WriteFile(Dir / "text.bmp", "this is not a picture");
  SaveWithPixbuf(Dir / "real.png", "png", 4, 4);
  // A valid PNG under a .bmp name must fail too: the content has to match the extension.
  std::filesystem::copy_file(Dir / "real.png", Dir / "png-inside.bmp");
  for (const char* Name :
       {"text.png", "text.jpg", "text.bmp", "png-inside.bmp", "missing.png", "x.gif"})
    EXPECT_NE(LoadError(Dir / Name), "") << Name;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(LoadError(Dir / "text.jpg").rfind("Not a JPEG file", 0), 0u)
      << LoadError(Dir / "text.jpg");
}

uint64_t ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  uint64_t Size = 0, Resident = 0;
  // The second number in statm is the resident set, counted in pages.
  Statm >> Size >> Resident;
  return Resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Pictures whose headers declare more pixels than the budget are refused
// before a decoder allocates for them: at once, and the process stays as
// small as it was.
TEST(FileImageTest, DeclaredSizesBeyondTheBudgetAreRefusedBeforeDecoding) {
  TTempDir Dir;
  const std::string Budget = " pixels, more than 100 megapixels (setting MaxPictureMegapixels)";
  const struct {
    const char* Name;
    std::string Bytes;
    std::string Refusal;
  } Cases[] = {
      {"huge.ppm", HugePpm(), "The picture is 30000 x 30000" + Budget},
      {"huge.pgm", "P5 # a comment\n20000\n# another\n 20000 255\n",
       "The picture is 20000 x 20000" + Budget},
      {"huge.jpg", HugeProgressiveJpeg(), "The picture is 65500 x 65500" + Budget},
      {"huge.png", HugePng(), "The picture is 40000 x 40000" + Budget},
      {"huge.bmp", HugeBmp(), "The picture is 30000 x 30000" + Budget},
      {"huge.ico", HugeIco(), "The picture is 30000 x 60000" + Budget},
      {"huge.xpm", HugeXpm(), "The picture is 30000 x 30000" + Budget},
      {"unreadable.pnm", "P6 wide high 255\n", "The picture's size cannot be read from its header"},
      {"short.bmp", "BM", "The picture's size cannot be read from its header"},
  };
  // Measured after the table is built, so the fixtures' own bytes are not counted as growth.
  const uint64_t Before = ResidentBytes();
  for (const auto& Case : Cases) {
    WriteFile(Dir / Case.Name, Case.Bytes);
    EXPECT_EQ(LoadError(Dir / Case.Name), Case.Refusal) << Case.Name;
  }
  // Allows 32 MiB of growth. Decoding just one 30000 x 30000 picture at four bytes a pixel would
  // take 3.6 GB.
  EXPECT_LT(ResidentBytes(), Before + (32u << 20));
  // The budget is the caller's: the setting's value, in pixels.
  SaveWithPixbuf(Dir / "small.bmp", "bmp", 3, 2);
  SaveWithPixbuf(Dir / "small.jpg", "jpeg", 3, 2);
  for (const char* Name : {"small.bmp", "small.jpg"}) {
    try {
      // The picture has 3 * 2 = 6 pixels, so 5 must refuse it and 6 must let it pass: the limit
      // itself is still allowed.
      LoadPicture(Dir / Name, 5);
      ADD_FAILURE() << Name << " passed a budget of 5 pixels";
    } catch (const std::runtime_error& E) {
      EXPECT_STREQ(E.what(),
                   "The picture is 3 x 2 pixels, more than 5 pixels (setting MaxPictureMegapixels)")
          << Name;
    }
    EXPECT_NO_THROW(LoadPicture(Dir / Name, 6)) << Name;
  }
}

// ---- On the rig's office printer (600 dpi)

// The box of red ink on page 1 of a PDF, in points from the page's top-left,
// and the page size.
struct TInk {
  double Left = 0, Top = 0, Width = 0, Height = 0, PageWidth = 0, PageHeight = 0;
};

// Renders the first page at two pixels per point and takes the bounding box of the pixels that are
// clearly red. When the document cannot be opened it records a failure and returns zeros.
TInk RedInk(const std::string& Pdf) {
  TInk Ink;
  GError* Error = nullptr;
  PopplerDocument* Doc = poppler_document_new_from_file(("file://" + Pdf).c_str(), nullptr, &Error);
  if (Doc == nullptr) {
    ADD_FAILURE() << Pdf << ": " << (Error ? Error->message : "");
    return Ink;
  }
  PopplerPage* Page = poppler_document_get_page(Doc, 0);
  poppler_page_get_size(Page, &Ink.PageWidth, &Ink.PageHeight);
  const double Scale = 2;  // half-point pixels
  const int W = static_cast<int>(std::ceil(Ink.PageWidth * Scale));
  const int H = static_cast<int>(std::ceil(Ink.PageHeight * Scale));
  cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* Cr = cairo_create(S);
  cairo_set_source_rgb(Cr, 1, 1, 1);
  cairo_paint(Cr);
  cairo_scale(Cr, Scale, Scale);
  poppler_page_render_for_printing(Page, Cr);
  cairo_destroy(Cr);
  // Starting from an inside-out box lets the first red pixel set all four edges; MaxX still at -1
  // afterwards means no red was found.
  int MinX = W, MinY = H, MaxX = -1, MaxY = -1;
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      const uint32_t P = PixelAt(S, X, Y);
      // The thresholds leave room for JPEG loss and for blended edge pixels.
      if (((P >> 16) & 0xFF) > 200 && ((P >> 8) & 0xFF) < 80 && (P & 0xFF) < 80) {
        MinX = std::min(MinX, X);
        MaxX = std::max(MaxX, X);
        MinY = std::min(MinY, Y);
        MaxY = std::max(MaxY, Y);
      }
    }
  cairo_surface_destroy(S);
  g_object_unref(Page);
  g_object_unref(Doc);
  // The maximum is the last red pixel itself, so one is added: red from pixel 36 to 323 gives a
  // left of 18 points and a width of (324 - 36) / 2 = 144. Without red, the box stays zero and the
  // page size is kept.
  if (MaxX >= 0)
    Ink = {MinX / Scale,  MinY / Scale,  (MaxX + 1 - MinX) / Scale, (MaxY + 1 - MinY) / Scale,
           Ink.PageWidth, Ink.PageHeight};
  return Ink;
}

class FileImageOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    P.SetPrinter(TCupsRig::Get().Office());
    P.PaperSize().SetPaperName("A4");
    P.SetOrientation(orPortrait);
  }
  // Used for vertical distances too, so it relies on equal resolution both ways. At 600 dpi, 600
  // pixels make 72 points.
  double Points(int32_t Pixels) { return Pixels * 72.0 / P.XDPI(); }
  TCupsPrinter P;
  TTempDir Dir;
};

TEST_F(FileImageOnRig, PicturesArePlacedByTheirMarkersOrFitted) {
  SaveWithPixbuf(Dir / "source.png", "png", 300, 200);
  SaveWithPixbuf(Dir / "source.jpg", "jpeg", 300, 200);
  // The printable area of A4 portrait, in points from the sheet's corner.
  const TRect Work = P.PaperSize().PaperRect().WorkRect;
  const double Left = Points(Work.Left), Top = Points(Work.Top);
  const double PageWidth = Points(P.PageWidth());
  const double PageHeight = Points(P.PageHeight());
  // The custom sheet is 4 inches wide, 2400 pixels at 600 dpi; half of what remains of the
  // printable width lies to its left. Rounding happens in pixels, before the conversion to points.
  const double CustomLeft =
      Left + Points(static_cast<int32_t>(std::lround((P.PageWidth() - 600 * 4) * 0.5)));
  const struct {
    std::string Name;
    const char* Source;
    bool Custom;  // on a 4 x 6 inch custom paper
    TInk Expected;
  } Cases[] = {
      {UniqueName("label") + " PW=2 PH=1 PX=0.25 PY=0.5 PO=P.png",
       "source.png",
       false,
       {Left + 18, Top + 36, 144, 72}},
      // No width: fitted to the printable area from its top-left corner,
      // the picture's proportions kept.
      {UniqueName("photo") + " PH=3.jpg",
       "source.jpg",
       false,
       {Left, Top, std::min(PageWidth, PageHeight * 1.5),
        std::min(PageWidth, PageHeight * 1.5) / 1.5}},
      // Fitted to the custom sheet (4 x 6 inches) centred across the page.
      {UniqueName("custom") + ".png", "source.png", true, {CustomLeft, Top, 288, 192}},
      // The placement on the custom sheet moves with it.
      {UniqueName("customplaced") + " PW=1 PH=1 PX=0.5.png",
       "source.png",
       true,
       {CustomLeft + 36, Top, 72, 72}},
  };
  const TCustomPaperSize Custom(4, 6, puInch);
  for (const auto& Case : Cases) {
    // The copy's name carries the markers under test, and its unique part keeps the job apart from
    // others in the spooler.
    std::filesystem::copy_file(Dir / Case.Source, Dir / Case.Name);
    uint32_t Id = 0;
    ASSERT_NO_THROW(
        Id = PrintFileByKind(Dir / Case.Name, P, nullptr, Case.Custom ? &Custom : nullptr))
        << Case.Name;
    ASSERT_GT(Id, 0u) << Case.Name;
    EXPECT_EQ(P.Title, Case.Name);
    const std::string Kept = KeptOfficeDocument(static_cast<int>(Id), Case.Name);
    ASSERT_FALSE(Kept.empty()) << Case.Name;
    const TInk Ink = RedInk(Kept);
    // 595.3 x 841.9 points is A4. The custom cases expect it as well, since their 4 x 6 inch area
    // is laid out on the A4 sheet.
    EXPECT_NEAR(Ink.PageWidth, 595.3, 1) << Case.Name;
    EXPECT_NEAR(Ink.PageHeight, 841.9, 1) << Case.Name;
    // RedInk measures in half points, so 1.5 points allows three rendered pixels of deviation.
    EXPECT_NEAR(Ink.Left, Case.Expected.Left, 1.5) << Case.Name;
    EXPECT_NEAR(Ink.Top, Case.Expected.Top, 1.5) << Case.Name;
    EXPECT_NEAR(Ink.Width, Case.Expected.Width, 1.5) << Case.Name;
    EXPECT_NEAR(Ink.Height, Case.Expected.Height, 1.5) << Case.Name;
  }
}

TEST_F(FileImageOnRig, LandscapeMarkerTurnsThePage) {
  SaveWithPixbuf(Dir / "source.png", "png", 300, 200);
  const std::string Name = UniqueName("label") + " PW=2 PH=1 PX=0.25 PY=0.5 PO=L.png";
  std::filesystem::copy_file(Dir / "source.png", Dir / Name);
  const uint32_t Id = PrintFileByKind(Dir / Name, P, nullptr, nullptr);
  ASSERT_GT(Id, 0u);
  EXPECT_EQ(P.Orientation(), orLandscape);  // left as the picture set it
  const std::string Kept = KeptOfficeDocument(static_cast<int>(Id), Name);
  ASSERT_FALSE(Kept.empty());
  const TInk Ink = RedInk(Kept);
  // The printer turns a landscape page onto its portrait sheet: the
  // 2 x 1 inch picture stands upright there.
  EXPECT_NEAR(Ink.PageWidth, 595.3, 1);
  // One inch wide and two high, the reverse of what the same PW and PH give in portrait.
  EXPECT_NEAR(Ink.Width, 72, 1.5);
  EXPECT_NEAR(Ink.Height, 144, 1.5);
}

// A JPEG reaches the page as its own bytes at its full size, whatever the
// renderer decoded of it: reduced pictures are interpolated, enlarged ones
// keep their sharp pixels.
TEST_F(FileImageOnRig, AJpegIsEmbeddedAsItsOwnBytesAtItsFullSize) {
  // A4 at 600 dpi is about 4960 pixels wide, so 6000 must be scaled down, while the 30 x 20
  // picture below is scaled up. The two cover both interpolation settings.
  SaveWithPixbuf(Dir / "photo.jpg", "jpeg", 6000, 4000);  // more than A4 at 600 dpi
  SaveWithPixbuf(Dir / "code.jpg", "jpeg", 30, 20);
  const struct {
    const char* Source;
    const char* Listed;  // pdfimages -list: width height color comp bpc enc interp
  } Cases[] = {{"photo.jpg", "6000  4000  rgb     3   8  jpeg   yes"},
               {"code.jpg", "30    20  rgb     3   8  jpeg   no"}};
  for (const auto& Case : Cases) {
    const std::string Name = UniqueName("embedded") + ".jpg";
    std::filesystem::copy_file(Dir / Case.Source, Dir / Name);
    const uint32_t Id = PrintFileByKind(Dir / Name, P, nullptr, nullptr);
    ASSERT_GT(Id, 0u) << Case.Source;
    const std::string Kept = KeptOfficeDocument(static_cast<int>(Id), Name);
    ASSERT_FALSE(Kept.empty()) << Case.Source;
    const std::string Listed = Shell("pdfimages -list " + Quoted(Kept));
    // The match includes the column spacing of pdfimages, so a tool that pads its columns
    // differently fails here.
    EXPECT_NE(Listed.find(Case.Listed), std::string::npos) << Case.Source << "\n" << Listed;
    const std::string Out = Dir / "extracted";
    // With -j, JPEG images are written out as stored, numbered from -000; the second round
    // overwrites the first one's file.
    Shell("pdfimages -j " + Quoted(Kept) + " " + Quoted(Out));
    // Equal bytes show that the picture was not encoded again on its way to the PDF.
    EXPECT_EQ(ReadFile(Out + "-000.jpg"), ReadFile(Dir / Case.Source)) << Case.Source;
  }
}

TEST_F(FileImageOnRig, AnUndecodablePictureStartsNoJob) {
  const std::string Name = UniqueName("broken") + ".png";
  WriteFile(Dir / Name, "not a picture at all");
  // Loading the file directly gives the text to expect, so the test checks that printing passes
  // the decoder's message on unchanged.
  const std::string Expected = LoadError(Dir / Name);
  try {
    PrintFileByKind(Dir / Name, P, nullptr, nullptr);
    ADD_FAILURE() << "an undecodable picture printed";
  } catch (const std::runtime_error& E) {
    EXPECT_EQ(E.what(), Expected);
  }
  // The failure has to come before a document is begun, leaving the printer idle and no job under
  // this name in the spooler.
  EXPECT_FALSE(P.Printing());
  EXPECT_EQ(FindSpoolerJobId(Name, P), 0u);
}

}  // namespace
}  // namespace zelvio::test
