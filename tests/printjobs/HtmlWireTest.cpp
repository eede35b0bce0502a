// HTML documents as a page sends them: laid out by Chromium with the
// pictures, fonts and style sheets of their package, on the queue's paper,
// a paper of the trailer or the document's own @page size, printed as a
// PDF with text and pictures; nothing outside the package is ever reached;
// a document that never ends fails at the time-out while the service goes
// on answering; bad trailers and a missing engine fail with clear texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cairo.h>

#include "KindsTestSupport.h"
#include "printjobs/FileHTML.h"
#include "printjobs/HtmlConverter.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/TcpSink.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

namespace zelvio {
// The last test calls this directly with a URL and a job folder, so the loading rule is checked
// without a browser. The parameter types must match the definition's, or the test no longer links.
bool HtmlRequestAllowed(const std::string& Url, const std::string& Folder);
}

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The spooler job ids the job's status messages named.
std::vector<uint32_t> JobIdsOf(const std::vector<json>& Messages) {
  // Several messages may carry the same id, so each is kept once, in the order of its first
  // appearance: ids 7, 7, 8 give {7, 8}. The grey test relies on that order to tell its two jobs
  // apart. Ids that are text, zero or negative are passed over.
  std::vector<uint32_t> Ids;
  for (const auto& M : Messages)
    if (M.contains("data") && M["data"].is_object() && M["data"].contains("id") &&
        M["data"]["id"].is_number_integer() && M["data"]["id"].get<int>() > 0) {
      const auto Id = M["data"]["id"].get<uint32_t>();
      if (std::find(Ids.begin(), Ids.end(), Id) == Ids.end()) Ids.push_back(Id);
    }
  return Ids;
}

// A small PNG picture of Width x Height.
std::string Png(int Width, int Height) {
  // The picture is red with a blue top left quarter. Both are strong colours, so a page that shows
  // it cannot pass for grey.
  cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_RGB24, Width, Height);
  cairo_t* Cr = cairo_create(S);
  cairo_set_source_rgb(Cr, 0.8, 0.1, 0.1);
  cairo_paint(Cr);
  cairo_set_source_rgb(Cr, 0.1, 0.1, 0.8);
  cairo_rectangle(Cr, 0, 0, Width / 2.0, Height / 2.0);
  cairo_fill(Cr);
  cairo_destroy(Cr);
  std::string Bytes;
  // Cairo takes a plain function pointer, so the lambda captures nothing and gets the string
  // through the closure pointer. Cairo may hand over the file in several pieces, hence append and
  // not assign.
  cairo_surface_write_to_png_stream(
      S,
      [](void* Out, const unsigned char* Data, unsigned int Length) {
        static_cast<std::string*>(Out)->append(reinterpret_cast<const char*>(Data), Length);
        return CAIRO_STATUS_SUCCESS;
      },
      &Bytes);
  cairo_surface_destroy(S);
  return Bytes;
}

// A file that cannot be opened gives an empty string and no error here, so a machine without the
// font file packs an empty font entry.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A font that fontconfig does not list under the family the document asks
// for: the document gets it only from its package.
const char* const FontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";

// The trailer is the options as JSON followed by the length of that JSON alone, not of the HTML.
// For {"scale":5} the length is 11. A reader starts from the end of the file and finds where the
// HTML stops by subtracting.
std::string Whtml(const std::string& Html, const json& Options) {
  const std::string Text = Options.dump();
  return Html + Text + Le32(static_cast<int32_t>(Text.size()));
}

// Page sizes in points, as pdfinfo gives them ("Page size: 595.28 x 841.89 pts").
std::pair<double, double> PageSize(const std::string& Pdf) {
  // The 10 added below is the length of "Page size:". Output without that line gives {0, 0}, which
  // fails the callers' size checks.
  const std::string Info = Shell("pdfinfo " + Quoted(Pdf));
  const auto At = Info.find("Page size:");
  if (At == std::string::npos) return {0, 0};
  double W = 0, H = 0;
  std::sscanf(Info.c_str() + At + 10, " %lf x %lf", &W, &H);
  return {W, H};
}

// Whether pdfimages lists a picture of Width x Height pixels.
bool HasPicture(const std::string& Pdf, int Width, int Height) {
  // The two heading lines of pdfimages drop out by themselves, because their words do not read as
  // numbers. Type must be "image", so a transparency mask, which is listed as a row of its own,
  // does not count.
  std::istringstream Lines(Shell("pdfimages -list " + Quoted(Pdf)));
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::istringstream Words(Line);
    std::string Page, Num, Type;
    int W = 0, H = 0;
    if (Words >> Page >> Num >> Type >> W >> H && Type == "image" && W == Width && H == Height)
      return true;
  }
  return false;
}

int PageCount(const std::string& Pdf) {
  // The 6 below is the length of "Pages:", and atoi skips the blanks that follow. Zero means that
  // pdfinfo gave no such line.
  const std::string Info = Shell("pdfinfo " + Quoted(Pdf));
  const auto At = Info.find("Pages:");
  return At == std::string::npos ? 0 : std::atoi(Info.c_str() + At + 6);
}

// The relative addresses must match the entry names in InvoiceResources. The heading falls back to
// monospace, so if the packed font does not load, DejaVuSerif-Bold is not what the heading is set
// in. The total agrees with the rows: 12 x 3.50 + 3 x 19.90 = 101.70.
const char* const Invoice = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Invoice</title>
<link rel="stylesheet" href="css/invoice.css">
<style>
@font-face { font-family: "Zelvio Invoice Face"; src: url("fonts/face.ttf"); }
h1 { font-family: "Zelvio Invoice Face", monospace; }
</style></head>
<body><h1>INVOICE 2027-0042</h1>
<img src="img/logo.png" width="120" height="60" alt="logo">
<table><tr><th>Item</th><th>Qty</th><th>Price</th></tr>
<tr><td>Thermal paper roll</td><td>12</td><td>3.50</td></tr>
<tr><td>Label stock 4x6</td><td>3</td><td>19.90</td></tr></table>
<p class="total">Total 101.70</p></body></html>)";

// Drives whole print requests over a page's connection, which the test must have opened first.
// There are two ways to get at the result: PrintRaw gives the PDF as CUPS received it, for checks
// of exact page sizes, and Print followed by KeptPdf gives the one the office printer kept after
// its filters. Failures of a request come back in the messages, so tests look at ErrorOf before
// they use the PDF.
class HtmlWireTest : public TRigWireTest {
 protected:
  // The ZIP entries of the invoice: its style sheet, picture and font.
  std::vector<TZipEntry> InvoiceResources() {
    // Callers add the document itself as a further entry. Its name begins with a prefix such as
    // "1,1,", which these resources do not have.
    return {
        {"css/invoice.css", "table { border-collapse: collapse } td, th { border: 1px solid; }"},
        {"img/logo.png", Png(64, 32)},
        {"fonts/face.ttf", ReadAll(FontFile)}};
  }

  // Sends the files to the office queue on Paper and waits for the end;
  // the messages of the request.
  std::vector<json> Print(TWsTestClient& Page, const std::vector<TZipEntry>& Entries,
                          const std::string& Id, const std::string& Paper = "A4",
                          const std::string& Queue = TCupsRig::Get().Office()) {
    // An empty Paper leaves the member out of the description altogether instead of sending an
    // empty name, so that the trailer or the @page rule can decide the size.
    json Printer = {{"type", 1}, {"name", Queue}};
    if (!Paper.empty()) Printer["paper"] = Paper;
    Page.SendBinary(JobFrame(Package(MakeZip(Entries), Printer.dump()), Id));
    return ReadRequest(Page, Id);
  }

  // The names in the service's private temporary folder that begin with Prefix.
  std::vector<std::string> PrivateNames(const std::string& Prefix) const {
    // The folder name carries the effective user id. The error code overload turns a folder that
    // cannot be opened into an empty range instead of an exception, so an empty result means
    // either no matching name or no folder to list.
    std::vector<std::string> Names;
    const std::filesystem::path Temp = Rig->Home / ("tmp/zelvio-" + std::to_string(geteuid()));
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Temp, Ec))
      if (E.path().filename().string().rfind(Prefix, 0) == 0)
        Names.push_back(E.path().filename().string());
    return Names;
  }
  // Ready is asked before the clock is looked at, so it runs at least once, even with a zero
  // time-out. The steady clock keeps the wait right when the system time is changed. A slow Ready
  // is not interrupted and can overrun the deadline.
  bool WaitUntil(const std::function<bool()>& Ready, std::chrono::milliseconds Timeout = 20s) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Ready()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The raw queue's device gets the PDF as it reached CUPS (its filters
  // fit another printer's pages to that printer's paper). Sends the files
  // there and returns the new output file; empty when there is none.
  std::string PrintRaw(TWsTestClient& Page, const std::vector<TZipEntry>& Entries,
                       const std::string& Id, std::vector<json>& Messages) {
    const TCupsRig& Cups = TCupsRig::Get();
    // The list must be taken before the job is sent. Taken later it could already hold the new
    // file, which would then count as old and not be found.
    const auto Before = Cups.RawOutputFiles();
    Messages = Print(Page, Entries, Id, "", Cups.Raw());
    // The caller still gets the messages through the reference and can report the error from them;
    // waiting for an output file would be pointless.
    if (!ErrorOf(Messages).empty()) return {};
    for (const uint32_t JobId : JobIdsOf(Messages)) WaitForJobEnd(static_cast<int>(JobId));
    // The end of the job in CUPS does not mean that the output file is there yet, so the folder is
    // looked at up to 100 times, 50 ms apart, about 5 s in all.
    for (int Try = 0; Try < 100; ++Try) {
      for (const auto& F : Cups.RawOutputFiles())
        if (std::find(Before.begin(), Before.end(), F) == Before.end()) {
          std::this_thread::sleep_for(200ms);  // the listener writes it to its end
          return F;
        }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // The PDF the office printer kept for the only spooler job of Messages.
  std::string KeptPdf(const std::vector<json>& Messages, const std::string& JobName) {
    const auto Ids = JobIdsOf(Messages);
    // More or fewer than one job would make it unclear which document to return. ASSERT macros
    // cannot be used in a function that returns a value, so the failure is only recorded and the
    // empty path makes the caller stop.
    if (Ids.size() != 1) {
      ADD_FAILURE() << "spooler jobs: " << Ids.size() << "; "
                    << (Messages.empty() ? json() : Messages.back());
      return {};
    }
    return KeptOfficeDocument(static_cast<int>(Ids[0]), JobName);
  }
};

TEST_F(HtmlWireTest, AnInvoiceWithATablePictureAndWebFontPrintsOnA4AndOnALabel) {
  TWsTestClient Page;
  Open(Page);
  struct TCase {
    std::string Name;  // the file in the package
    std::string Bytes;
    std::string Paper;     // the printer description's
    double Width, Height;  // points
  };
  const std::string A4 = UniqueName("inva4") + ".html";
  const std::string Label = UniqueName("invlabel") + ".whtml";
  // An empty Paper also selects the route: that case goes through PrintRaw, the other through the
  // office queue. The label's size in points is 4 x 72 = 288 by 6 x 72 = 432.
  const TCase Cases[] = {
      // Through the office printer's filters, on its A4.
      {A4, Invoice, "A4", 595.3, 841.9},
      // As it reaches CUPS, on a 4x6 in label.
      {Label, Whtml(Invoice, {{"paper", "Custom.4x6in"}, {"margins", {{"top", 5}, {"left", 5}}}}),
       "", 288, 432},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<TZipEntry> Entries = InvoiceResources();
    Entries.push_back({"1,1," + C.Name, C.Bytes});
    const std::string Id = "invoice" + std::to_string(++N);
    std::vector<json> Messages;
    // The assignment inside the KeptPdf argument fills Messages on this route too, so the error
    // check below sees the right request whichever branch ran.
    const std::string Pdf = C.Paper.empty()
                                ? PrintRaw(Page, Entries, Id, Messages)
                                : KeptPdf(Messages = Print(Page, Entries, Id, C.Paper), C.Name);
    ASSERT_EQ(ErrorOf(Messages), "");
    ASSERT_FALSE(Pdf.empty());
    const auto [W, H] = PageSize(Pdf);
    // The 1.5 points allowed are about half a millimetre, enough for rounding between units but
    // far too little to confuse two paper sizes.
    EXPECT_NEAR(W, C.Width, 1.5);
    EXPECT_NEAR(H, C.Height, 1.5);
    const std::string Text = Shell("pdftotext " + Quoted(Pdf) + " -");
    EXPECT_NE(Text.find("INVOICE"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Thermal paper roll"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Total 101.70"), std::string::npos) << Text;
    // The picture as a picture of its own size, the font of the package
    // embedded (the text is text, not pixels).
    EXPECT_TRUE(HasPicture(Pdf, 64, 32)) << Shell("pdfimages -list " + Quoted(Pdf));
    EXPECT_NE(Shell("pdffonts " + Quoted(Pdf)).find("DejaVuSerif-Bold"), std::string::npos)
        << Shell("pdffonts " + Quoted(Pdf));
  }
  // The job folders go with their resources once the jobs have ended.
  EXPECT_TRUE(WaitUntil([&] { return PrivateNames("pfg").empty(); }))
      << ::testing::PrintToString(PrivateNames("pfg"));
}

// Whether every pixel of the PDF's first page, drawn small, is grey.
bool AllGrey(const std::string& Pdf) {
  // At 20 dots per inch an A4 page is only about 165 x 234 pixels, which is plenty to notice
  // colour and quick to go through.
  const std::string Ppm = Shell("pdftoppm -r 20 -f 1 -l 1 " + Quoted(Pdf));
  // "P6\n<w> <h>\n255\n" then the pixels.
  size_t At = 0;
  // Steps past the three header lines. With "P6\n165 234\n255\n" At becomes 3, 11 and then 15, the
  // first pixel byte. When no line end is found, npos + 1 wraps round to 0, so empty output ends
  // as false and does not count as a grey page.
  for (int Line = 0; Line < 3 && At != std::string::npos; ++Line) At = Ppm.find('\n', At) + 1;
  if (At == 0 || At >= Ppm.size()) return false;
  for (size_t I = At; I + 2 < Ppm.size(); I += 3)
    if (std::abs(Ppm[I] - Ppm[I + 1]) > 2 || std::abs(Ppm[I + 1] - Ppm[I + 2]) > 2) return false;
  return true;
}

// The same coloured document is printed twice in one request, once with grayscale and once
// without. The colour copy is the control: it shows that the printer's own filters do not remove
// the colour, so the grey copy owes its result to the option.
TEST_F(HtmlWireTest, GreyPagesKeepTheirTextAsText) {
  TWsTestClient Page;
  Open(Page);
  const std::string Colour =
      "<h1 style=\"color: #d00; background: #00c\">REDHEADING</h1>"
      "<img src=\"img/logo.png\" width=\"200\">";
  const std::string Grey = UniqueName("grey") + ".whtml";
  const std::string Plain = UniqueName("colour") + ".whtml";
  std::vector<TZipEntry> Entries = InvoiceResources();
  // Backgrounds are switched on for both, so that the blue behind the heading is printed and has
  // to be turned grey as well.
  Entries.push_back(
      {"1,1," + Grey, Whtml(Colour, {{"grayscale", true}, {"print_backgrounds", true}})});
  Entries.push_back({"2,1," + Plain, Whtml(Colour, {{"print_backgrounds", true}})});
  const auto Messages = Print(Page, Entries, "greyjob1");
  ASSERT_EQ(ErrorOf(Messages), "");
  const auto Ids = JobIdsOf(Messages);
  ASSERT_EQ(Ids.size(), 2u);
  // Ids follow the order in which the jobs were first reported, which is taken to be the order of
  // the entries: grey first, colour second.
  const std::string GreyPdf = KeptOfficeDocument(static_cast<int>(Ids[0]), Grey);
  const std::string ColourPdf = KeptOfficeDocument(static_cast<int>(Ids[1]), Plain);
  ASSERT_FALSE(GreyPdf.empty());
  ASSERT_FALSE(ColourPdf.empty());
  EXPECT_TRUE(AllGrey(GreyPdf));
  EXPECT_FALSE(AllGrey(ColourPdf));
  EXPECT_NE(Shell("pdftotext " + Quoted(GreyPdf) + " -").find("REDHEADING"), std::string::npos);
}

TEST_F(HtmlWireTest, TheDocumentsPageSizeAndMarginsAreHonoured) {
  TWsTestClient Page;
  Open(Page);
  const std::string Name = "1,1," + UniqueName("pagerule") + ".html";
  std::vector<json> Messages;
  // Neither a trailer nor a printer paper is given here, so the @page rule is the only thing that
  // names a size. It makes 283.5 x 425.2 points.
  const std::string Pdf = PrintRaw(
      Page, {{Name, R"(<html><head><style>@page { size: 100mm 150mm; margin: 30mm 10mm 10mm 25mm; }
body { margin: 0 }</style></head><body><p>MARGINMARK</p>
<p style="page-break-before: always">SECONDPAGE</p></body></html>)"}},
      "pagerule", Messages);
  ASSERT_EQ(ErrorOf(Messages), "");
  ASSERT_FALSE(Pdf.empty());
  const auto [W, H] = PageSize(Pdf);
  EXPECT_NEAR(W, 100 / 25.4 * 72, 1.5);
  EXPECT_NEAR(H, 150 / 25.4 * 72, 1.5);
  EXPECT_EQ(PageCount(Pdf), 2);
  // The text begins at the left and top margins (25 mm, 30 mm).
  const std::string Box = Shell("pdftotext -bbox -f 1 -l 1 " + Quoted(Pdf) + " -");
  const auto At = Box.find("MARGINMARK");
  ASSERT_NE(At, std::string::npos) << Box;
  // In the -bbox output the coordinates stand in the tag in front of the word, so the search goes
  // backwards from the word to the nearest opening tag.
  const auto Line = Box.rfind("<word", At);
  double X = 0, Y = 0;
  ASSERT_EQ(std::sscanf(Box.c_str() + Line, "<word xMin=\"%lf\" yMin=\"%lf\"", &X, &Y), 2)
      << Box.substr(Line, 80);
  // pdftotext counts in points from the top left corner: 25 mm is 70.9 and 30 mm is 85.0. All four
  // margins of the rule are not alike, so swapped sides would show.
  EXPECT_NEAR(X, 25 / 25.4 * 72, 3);
  EXPECT_NEAR(Y, 30 / 25.4 * 72, 6);
}

TEST_F(HtmlWireTest, OutsideAddressesAreNeverReachedAndTheDocumentPrintsWithoutThem) {
  // A local listener plays the outside world. Any attempt to reach it can be counted, and the test
  // needs no network. It has to exist before the HTML is built, because its port goes into the
  // addresses.
  TTcpSink Listener;
  const std::string Outside = "http://127.0.0.1:" + std::to_string(Listener.Port());
  const std::string Ws = "ws://127.0.0.1:" + std::to_string(Listener.Port());
  TWsTestClient Page;
  Open(Page);
  const std::string Plain = UniqueName("outside") + ".html";
  const std::string Name = "1,1," + Plain;
  // Each element tries another way out: style imports and links, early connections, pictures, a
  // frame on a local file, a path above the job folder, and script requests by fetch, WebSocket
  // and beacon. A new way of loading belongs in this list.
  const std::string Html = "<html><head><style>@import url(\"" + Outside +
                           "/import.css\");</style>"
                           "<link rel=\"stylesheet\" href=\"" +
                           Outside + "/link.css\"><link rel=\"preconnect\" href=\"" + Outside +
                           "\"><link rel=\"dns-prefetch\" href=\"//printer.example\"></head><body>"
                           "<p>KEPTTEXT</p><img src=\"" +
                           Outside +
                           "/pic.png\"><img src=\"../outside.png\">"
                           "<iframe src=\"file:///etc/passwd\"></iframe>"
                           "<img src=\"http://printer.example/pic.png\">"
                           "<script>"
                           "fetch('" +
                           Outside +
                           "/fetch').then(() => document.body.append('FETCHED'),"
                           " () => document.body.append('FETCHREFUSED'));"
                           "try { new WebSocket('" +
                           Ws +
                           "'); } catch (e) {}"
                           "navigator.sendBeacon && navigator.sendBeacon('" +
                           Outside + "/beacon', 'x');</script></body></html>";
  const auto Messages = Print(Page, {{Name, Html}}, "outside1");
  ASSERT_EQ(ErrorOf(Messages), "");
  const std::string Pdf = KeptPdf(Messages, Plain);
  ASSERT_FALSE(Pdf.empty());
  const std::string Text = Shell("pdftotext " + Quoted(Pdf) + " -");
  EXPECT_NE(Text.find("KEPTTEXT"), std::string::npos) << Text;
  // The script writes FETCHED only if the request succeeded. FETCHREFUSED does not contain that
  // word, so a refused fetch passes. The next check looks for the start of the password file,
  // which the frame would show if it had loaded.
  EXPECT_EQ(Text.find("FETCHED"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("root:"), std::string::npos) << Text;
  // Nothing reached the listener, not even a connection.
  std::this_thread::sleep_for(500ms);
  // A preconnect can open a connection without sending anything, so connections are checked as
  // well as what was received. The pause before gives late attempts, such as the beacon, time to
  // arrive.
  EXPECT_EQ(Listener.Connections(), 0);
  EXPECT_EQ(Listener.Count(), 0u);
}

TEST_F(HtmlWireTest, ADocumentThatNeverEndsFailsAtTheTimeOutWhileAnotherPageIsAnswered) {
  // The restart comes before both pages open, since they have to connect to the service that has
  // the short time-out.
  Restart([](TServiceConfig& Config) { Config.Html.Timeout = std::chrono::seconds(4); });
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  const std::string Name = "1,1," + UniqueName("forever") + ".html";
  json Printer = {{"type", 1}, {"name", TCupsRig::Get().Office()}, {"paper", "A4"}};
  // The frame is sent by hand because Print would wait for the end of the request, and the pings
  // have to go out while it is still running.
  Page.SendBinary(JobFrame(
      Package(
          MakeZip({{Name, "<html><body><p>never</p><script>for (;;) {}</script></body></html>"}}),
          Printer.dump()),
      "forever1"));
  // While Chromium loops, another page's ping is answered at once.
  std::this_thread::sleep_for(1s);
  // One second before the loop and three pauses of half a second make 2.5 s, so with prompt
  // answers all pings fall within the 4 s in which the script still runs. A reply may take 5 s to
  // be read at all, but more than 2 s counts as a failure.
  for (int I = 0; I < 3; ++I) {
    const auto Sent = std::chrono::steady_clock::now();
    Other.SendText(R"({"id":"ping000)" + std::to_string(I) + R"(","type":"ping"})");
    EXPECT_FALSE(ReadRequest(Other, "ping000" + std::to_string(I), 5s).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, 2s);
    std::this_thread::sleep_for(500ms);
  }
  const auto Messages = ReadRequest(Page, "forever1");
  const std::string Error = ErrorOf(Messages);
  EXPECT_NE(Error.find("HTML Printer Name: \"" + TCupsRig::Get().Office() + "\" - Error: "),
            std::string::npos)
      << Error;
  EXPECT_NE(Error.find("did not finish loading and printing within 4 s (HtmlTimeoutSeconds)"),
            std::string::npos)
      << Error;
  // The failure comes before anything is handed to the spooler, so no job id may have been
  // reported.
  EXPECT_TRUE(JobIdsOf(Messages).empty());
  // The next document prints.
  const std::string Next = UniqueName("afterloop") + ".html";
  // Uses the same service without a restart, to show that the endless script does not block later
  // documents.
  const auto After = Print(Page, {{"1,1," + Next, "<p>AFTERLOOP</p>"}}, "after001");
  EXPECT_EQ(ErrorOf(After), "");
  const std::string Pdf = KeptPdf(After, Next);
  EXPECT_NE(Shell("pdftotext " + Quoted(Pdf) + " -").find("AFTERLOOP"), std::string::npos);
}

TEST_F(HtmlWireTest, BadTrailersAndAMissingEngineFailWithClearTexts) {
  TWsTestClient Page;
  Open(Page);
  const std::string Prefix = "HTML Printer Name: \"" + TCupsRig::Get().Office() + "\" - Error: ";
  struct TCase {
    std::string Bytes;
    std::string Error;
  };
  // The first case claims 4000 bytes of options after only 8 bytes of HTML, more than the file
  // holds. The others have a sound length and fail on one member each; an unknown paper name has a
  // text of its own without the WHTML prefix.
  const TCase Cases[] = {
      {"<p>x</p>" + Le32(4000), Prefix + "Invalid WHTML file: Invalid metadata"},
      {Whtml("<p>x</p>", {{"scale", 5}}), Prefix + "Invalid WHTML file: WHTML Invalid scale"},
      {Whtml("<p>x</p>", {{"orientation", "sideways"}}),
       Prefix + "Invalid WHTML file: WHTML Invalid orientation"},
      {Whtml("<p>x</p>", {{"range", "3-1"}}),
       Prefix + "Invalid WHTML file: WHTML Invalid Page Range"},
      {Whtml("<p>x</p>", {{"paper", "Tabloid-XL"}}),
       Prefix + "Paper \"Tabloid-XL\" not supported!"},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    const std::string Id = "badtrl0" + std::to_string(++N);
    const std::string Name = UniqueName("bad") + ".whtml";
    const auto Messages = Print(Page, {{"1,1," + Name, C.Bytes}}, Id);
    // The whole text is compared, including the file name without its "1,1," prefix, so any change
    // of wording in the service has to be made here too.
    EXPECT_EQ(ErrorOf(Messages), "Job cancelled: " + C.Error + " (file \"" + Name + "\")") << Id;
  }
  // A page range beyond the document's pages is Chromium's to find.
  const auto Range = Print(
      Page, {{"1,1," + UniqueName("range") + ".whtml", Whtml("<p>one</p>", {{"range", "5"}})}},
      "badrange");
  // Only the beginning is compared, since the rest depends on what the browser reports.
  EXPECT_NE(ErrorOf(Range).find(Prefix), std::string::npos) << ErrorOf(Range);

  // The kept Chromium goes with its profile.
  EXPECT_TRUE(Rig->Html().InstanceRunning());
  // Stopping must come before the two folder checks, because a running browser still uses its
  // profile.
  Rig->Html().Stop();
  EXPECT_FALSE(Rig->Html().InstanceRunning());
  EXPECT_TRUE(PrivateNames("html-tmp").empty());
  // The first ".lock" has to stand exactly 5 characters before the end, so the name must end with
  // it.
  for (const std::string& Name : PrivateNames("html-profile"))
    EXPECT_EQ(Name.find(".lock"), Name.size() - 5) << Name;  // only its lock file stays
  // The program is replaced by a path that does not exist. A new client is opened afterwards to
  // talk to the restarted service.
  Restart([](TServiceConfig& Config) { Config.Html.Program = "/nonexistent/chromium"; });
  TWsTestClient Again;
  Open(Again);
  const auto Missing =
      Print(Again, {{"1,1," + UniqueName("noengine") + ".html", "<p>x</p>"}}, "noengin1");
  EXPECT_NE(ErrorOf(Missing).find(Prefix + "HTML printing needs chromium: "), std::string::npos)
      << ErrorOf(Missing);
}

TEST(HtmlOptions, TheTrailerIsReadAndCheckedMemberByMember) {
  const auto Read = [](const json& Options) {
    return ReadWHTMLOptions(Whtml("<p>x</p>", Options));
  };
  const TWHTMLOptions O = Read({{"paper", "Custom.100x150mm"},
                                {"orientation", "landscape"},
                                {"margins", {{"top", 10}, {"left", 5.5}}},
                                {"scale", 0.5},
                                {"print_backgrounds", true},
                                {"range", "1-2, 4"},
                                {"copies", 3},
                                {"grayscale", true}});
  EXPECT_EQ(O.Paper, "Custom.100x150mm");
  EXPECT_TRUE(O.Landscape);
  EXPECT_EQ(O.MarginTop, 10);
  EXPECT_EQ(O.MarginLeft, 5.5);
  // A margin that the trailer does not give is kept as a negative number. This cannot be mistaken
  // for a given one, because negative margins are refused, as the cases below show.
  EXPECT_LT(O.MarginRight, 0);
  EXPECT_EQ(O.Scale, 0.5);
  EXPECT_TRUE(O.PrintBackgrounds);
  EXPECT_EQ(O.Range, "1-2, 4");
  EXPECT_EQ(O.Copies, 3);
  EXPECT_TRUE(O.Grayscale);
  // The length covers the HTML alone: "<p>x</p>" has 8 characters. The paper from the trailer does
  // not count as a CSS page size, which stays unset here.
  EXPECT_EQ(O.DocumentLength, 8u);
  EXPECT_FALSE(O.CssPageSize.has_value());

  // Covers values out of range and values of the wrong JSON type: a scale given as text, a number
  // for a boolean, a fraction for copies. The inner braces matter, as nlohmann::json makes an
  // object only from a list of pairs that begin with a string.
  const std::pair<json, std::string> Bad[] = {
      {{{"scale", 0}}, "WHTML Invalid scale"},
      {{{"scale", "1"}}, "WHTML Invalid scale"},
      {{{"margins", {{"top", -1}}}}, "WHTML Invalid margins"},
      {{{"margins", 5}}, "WHTML Invalid margins"},
      {{{"copies", 1.5}}, "WHTML Invalid copies"},
      {{{"copies", 0}}, "WHTML Invalid copies"},
      {{{"range", "1-"}}, "WHTML Invalid Page Range"},
      {{{"range", "0"}}, "WHTML Invalid Page Range"},
      {{{"paper", "Custom.0x6"}}, "WHTML Invalid paper"},
      {{{"print_backgrounds", 1}}, "WHTML Invalid print_backgrounds"},
  };
  for (const auto& [Options, Why] : Bad) {
    try {
      Read(Options);
      // Reached only when Read accepted the bad options. The dump in the message tells which entry
      // it was.
      ADD_FAILURE() << Options.dump();
    } catch (const std::runtime_error& E) {
      EXPECT_EQ(std::string(E.what()), "Invalid WHTML file: " + Why) << Options.dump();
    }
  }
}

TEST(HtmlOptions, OnlyDataUrlsAndFilesInsideTheJobFolderMayLoad) {
  const std::string Folder = "/tmp/zelvio-0-ab/pfg3";
  // The allowed path must lie below the folder: the folder itself is refused, and so is pfg33,
  // which merely begins with the same letters as pfg3. Escapes count in their decoded form, so
  // %2e%2e is a step upwards and %00 is refused. A query or fragment does no harm. Blob addresses
  // pass too, although the test's name does not mention them.
  const std::pair<std::string, bool> Cases[] = {
      {"file:///tmp/zelvio-0-ab/pfg3/1,1,a.html", true},
      {"file:///tmp/zelvio-0-ab/pfg3/img/logo%20x.png", true},
      {"file:///tmp/zelvio-0-ab/pfg3/img/a.png?x=1#y", true},
      {"data:image/png;base64,AAAA", true},
      {"file:///tmp/zelvio-0-ab/pfg3", false},
      {"file:///tmp/zelvio-0-ab/pfg3/", false},
      {"file:///tmp/zelvio-0-ab/pfg33/a.png", false},
      {"file:///tmp/zelvio-0-ab/pfg3/../pfg4/a.png", false},
      {"file:///tmp/zelvio-0-ab/pfg3/%2e%2e/pfg4/a.png", false},
      {"file:///tmp/zelvio-0-ab/pfg3/a%00.png", false},
      {"file:///etc/passwd", false},
      {"file://host/tmp/zelvio-0-ab/pfg3/a.png", false},
      {"http://127.0.0.1:9/a.png", false},
      {"https://example.com/", false},
      {"ws://127.0.0.1/", false},
      {"blob:null/1234", true},
      {"chrome://version", false},
  };
  for (const auto& [Url, Allowed] : Cases)
    EXPECT_EQ(HtmlRequestAllowed(Url, Folder), Allowed) << Url;
  // Every path begins with an empty folder name, so without a rule for this case a job with no
  // folder could load any file.
  EXPECT_FALSE(HtmlRequestAllowed("file:///a.png", ""));
}

}  // namespace
