#pragma once
// Laid-out text (".wtxt"): a header line of layout fields, then paragraphs
// of UTF-8 text typeset on the printer canvas with Pango: broken into lines
// that fit the text area, aligned or justified, with page breaks.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printers/PrinterCanvas.h"
#include "printjobs/FileBase.h"

namespace zelvio {

enum TWTXTMode {
  wmLeft = 0,
  wmCentre = 1,
  wmRight = 2,
  wmJustify = 3,
  wmAsIs = 4,  // lines as they are: neither broken nor aligned
};

// The header line: thirteen fields separated by "|" (spaces belong to the
// fields; further fields are ignored).
struct TWTXTHeader {
  bool Landscape = false;  // field 1 other than "0"
  int Mode = wmLeft;       // another whole number lays out as left-aligned
  TCanvasFont Font;        // size rounded to whole points
  double LeftMargin = 0, TopMargin = 0, RightMargin = 0, BottomMargin = 0;  // inches
};

// Reads the header; fails with the message of the missing field ("List
// index out of bounds (<index>)") or of the number that is not one
// ("'<text>' is not a valid integer value", "... floating point value").
// Numbers use "." whatever the locale.
TWTXTHeader ReadWTXTHeader(std::string_view Line);

// A colour field: six hexadecimal digits, or three (each doubled),
// optionally after "#"; anything else is black. 0xRRGGBB.
uint32_t ReadWTXTColor(std::string_view Field);

// The lines of a file's bytes: a UTF-8 byte-order mark at the start is
// dropped; lines end at "\r\n", "\n" or "\r", and a last line without an end
// counts; bytes that are not UTF-8 become U+FFFD and NUL a space.
std::vector<std::string> ReadWTXTLines(std::string_view Bytes);

// The same lines one at a time from a source of bytes (Read fills up to
// Count bytes and gives how many, 0 at the end), holding one line at a
// time: a line of more than MaxLineBytes bytes is refused as soon as it
// passes them, naming the setting MaxTextLineBytes.
class TWTXTLineReader {
 public:
  using TRead = std::function<size_t(char* Buffer, size_t Count)>;
  TWTXTLineReader(TRead Read, uint64_t MaxLineBytes);
  // The next line; false after the last.
  bool Next(std::string& Line);

 private:
  bool Fill();
  TRead Read;
  const uint64_t MaxLineBytes;
  std::string Buffer;
  size_t Pos = 0;
  bool Started = false, Ended = false;
  bool SkipLineFeed = false;  // the last line ended at "\r"
  std::string Raw;
};

// Refuses a word (modes that break lines: a run of characters above the
// space) of more than MaxWordBytes bytes, naming the setting
// MaxTextWordBytes.
void CheckWTXTWords(std::string_view Line, uint64_t MaxWordBytes);

// The words of a line: runs of characters above the space; spaces, tabs and
// other control characters separate them. Quotes are ordinary characters.
std::vector<std::string_view> SplitWTXTWords(std::string_view Line);

// The text area in device pixels.
struct TWTXTArea {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  int32_t Bottom() const { return Top + Height; }
  bool operator==(const TWTXTArea&) const = default;
};
// Margins converted with the horizontal resolution; a custom paper (in
// inches, or nullptr) gives the size and is centred across the page width.
TWTXTArea WTXTTextArea(const TWTXTHeader& Header, int32_t Xdpi, int32_t PageWidth,
                       int32_t PageHeight, const TCustomPaperSize* PaperInches);

// What the layout measures with and draws on: the printer canvas when
// printing, with the font that draws.
class TWTXTSurface {
 public:
  virtual ~TWTXTSurface() = default;
  virtual int32_t TextWidth(const std::string& Text) = 0;
  virtual void TextOut(int32_t X, int32_t Y, const std::string& Text) = 0;
  virtual void NewPage() = 0;
};

// Widens the gaps of a completed line one space at a time, right to left,
// pass after pass, while the line stays within one space's width of
// AreaWidth. The result is trimmed; a line without a gap, or whose gaps
// cannot grow without passing AreaWidth, comes back as it is.
std::string JustifyWTXTLine(std::string_view Line, int32_t AreaWidth, TWTXTSurface& Surface);

// Lays out the paragraphs (the file's lines after the header) in Mode. A
// line goes to a new page when it would reach below the area's bottom; the
// first line of a page always stays there. A text that needs more than
// MaxPages pages (0: no limit) is refused when it would begin the next,
// naming the setting MaxTextPages.
void LayOutWTXT(std::span<const std::string> Paragraphs, int Mode, const TWTXTArea& Area,
                int32_t LineHeight, TWTXTSurface& Surface, int32_t MaxPages = 0);
// The same with the paragraphs one at a time: Next gives the next one and
// false after the last.
void LayOutWTXT(const std::function<bool(std::string& Paragraph)>& Next, int Mode,
                const TWTXTArea& Area, int32_t LineHeight, TWTXTSurface& Surface,
                int32_t MaxPages = 0);

// How many lines of LineHeight a page of the area holds (at least 1).
int64_t WTXTLinesPerPage(const TWTXTArea& Area, int32_t LineHeight);

class TFileWTXT : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Typesets the file; the document's job identifier, or 0 when the spooler
  // refused it. Every failure reads "WTXT Printer Name: \"<printer>\" -
  // Error: <reason>", after aborting a begun document. The file is read one
  // line at a time; its lines and words are held to their budgets before a
  // document begins, its pages while it is laid out (Limits).
  uint32_t Print() override;
};

}  // namespace zelvio
