#include "printjobs/FileWTXT.h"

#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "core/Utf8.h"

namespace zelvio {

namespace {

// The height of a line: tall capitals, descenders and accented capitals.
const char* const LineHeightSample = "MOQqpj\xC3\x91\xC3\x93";

bool IsSeparator(unsigned char C) { return C <= ' ' || C == 0x7F; }

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

std::string_view TrimSeparators(std::string_view Text) {
  while (!Text.empty() && IsSeparator(static_cast<unsigned char>(Text.front())))
    Text.remove_prefix(1);
  while (!Text.empty() && IsSeparator(static_cast<unsigned char>(Text.back())))
    Text.remove_suffix(1);
  return Text;
}

int ReadInteger(std::string_view Field) {
  std::string_view T = TrimBlanks(Field);
  if (!T.empty() && T.front() == '+') T.remove_prefix(1);
  int Value = 0;
  const auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
  if (T.empty() || Ec != std::errc() || Ptr != T.data() + T.size())
    throw std::runtime_error("'" + std::string(Field) + "' is not a valid integer value");
  return Value;
}

// A decimal number with "." whatever the locale; infinities and NaN are no
// numbers.
double ReadNumber(std::string_view Field) {
  std::string_view T = TrimBlanks(Field);
  if (!T.empty() && T.front() == '+') T.remove_prefix(1);
  double Value = 0;
  const auto [Ptr, Ec] = std::from_chars(T.data(), T.data() + T.size(), Value);
  if (T.empty() || Ec != std::errc() || Ptr != T.data() + T.size() || !std::isfinite(Value))
    throw std::runtime_error("'" + std::string(Field) + "' is not a valid floating point value");
  return Value;
}

// Rounded to device pixels, held inside what the canvas can address.
int32_t Pixels(double Value) {
  constexpr double Limit = 1 << 28;
  return static_cast<int32_t>(std::lround(std::clamp(Value, -Limit, Limit)));
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Appends Bytes to Out with every byte that does not belong to a valid
// UTF-8 sequence replaced by U+FFFD and NUL by a space.
void AppendValidUtf8(std::string_view Bytes, std::string& Out) {
  for (size_t I = 0; I < Bytes.size();) {
    const TUtf8Char C = DecodeUtf8(Bytes, I, TUtf8Mode::Strict);
    if (C.Valid && C.CodePoint == 0)
      Out.push_back(' ');
    else if (C.Valid)
      Out.append(Bytes.substr(I, C.Length));
    else
      Out.append("\xEF\xBF\xBD");
    I += C.Length;
  }
}

// The bytes of a file as a line reader's source.
class TFileSource {
 public:
  explicit TFileSource(const std::string& FileName) : Name(FileName) {
    In.open(FileName, std::ios::binary);
    if (!In)
      throw std::runtime_error("Cannot open file \"" + FileName + "\": " + std::strerror(errno));
  }
  size_t Read(char* Buffer, size_t Count) {
    In.read(Buffer, static_cast<std::streamsize>(Count));
    if (In.bad()) throw std::runtime_error("Cannot read file \"" + Name + "\"");
    return static_cast<size_t>(In.gcount());
  }
  // Back to the first byte: the file is opened once however often it is read.
  void Rewind() {
    In.clear();
    In.seekg(0);
    if (!In) throw std::runtime_error("Cannot read file \"" + Name + "\"");
  }

 private:
  std::string Name;
  std::ifstream In;
};

// The printer canvas as the layout's surface.
class TCanvasSurface : public TWTXTSurface {
 public:
  explicit TCanvasSurface(TPrinter& Printer) : Printer(Printer), Canvas(Printer.Canvas()) {}
  int32_t TextWidth(const std::string& Text) override { return Canvas.TextWidth(Text); }
  void TextOut(int32_t X, int32_t Y, const std::string& Text) override {
    Canvas.TextOut(X, Y, Text);
  }
  void NewPage() override {
    // A drawing error ends the document here rather than after every page.
    CheckDrawing();
    Printer.NewPage();
  }
  void CheckDrawing() const {
    if (const cairo_status_t Status = cairo_status(Canvas.Handle()); Status != CAIRO_STATUS_SUCCESS)
      throw EPrinter(cairo_status_to_string(Status));
  }

 private:
  TPrinter& Printer;
  TPrinterCanvas& Canvas;
};

// Remembers the widths of short texts (words with their space): words
// come back again and again in a text, and measuring is most of the work.
class TWordWidths : public TWTXTSurface {
 public:
  explicit TWordWidths(TWTXTSurface& Surface) : Surface(Surface) {}
  int32_t TextWidth(const std::string& Text) override {
    if (Text.size() > 48) return Surface.TextWidth(Text);
    const auto It = Widths.find(Text);
    if (It != Widths.end()) return It->second;
    const int32_t Width = Surface.TextWidth(Text);
    if (Widths.size() < 100000) Widths.emplace(Text, Width);
    return Width;
  }
  void TextOut(int32_t X, int32_t Y, const std::string& Text) override {
    Surface.TextOut(X, Y, Text);
  }
  void NewPage() override { Surface.NewPage(); }

 private:
  TWTXTSurface& Surface;
  std::unordered_map<std::string, int32_t> Widths;
};

std::string PagesRefusal(int32_t MaxPages) {
  return "The text needs more than " + std::to_string(MaxPages) + " pages (setting MaxTextPages)";
}

// Places lines one below the other, starting a page when a line would reach
// below the area's bottom; never more than MaxPages pages (0: no limit).
class TLinePlacer {
 public:
  TLinePlacer(const TWTXTArea& Area, int32_t LineHeight, TWTXTSurface& Surface, int32_t MaxPages)
      : Area(Area), LineHeight(LineHeight), Surface(Surface), MaxPages(MaxPages), Y(Area.Top) {}
  // The top of the next line.
  int32_t Next() {
    if (LinesOnPage > 0 && int64_t{Y} + LineHeight > Area.Bottom()) {
      if (MaxPages > 0 && Pages >= MaxPages) throw std::runtime_error(PagesRefusal(MaxPages));
      ++Pages;
      Surface.NewPage();
      Y = Area.Top;
      LinesOnPage = 0;
    }
    const int32_t Top = Y;
    Y = static_cast<int32_t>(std::min<int64_t>(int64_t{Y} + LineHeight, INT32_MAX));
    ++LinesOnPage;
    return Top;
  }

 private:
  const TWTXTArea& Area;
  const int32_t LineHeight;
  TWTXTSurface& Surface;
  const int32_t MaxPages;
  int32_t Y;
  int LinesOnPage = 0;
  int32_t Pages = 1;
};

}  // namespace

TWTXTHeader ReadWTXTHeader(std::string_view Line) {
  std::vector<std::string_view> Fields;
  for (size_t Start = 0;;) {
    const size_t Bar = Line.find('|', Start);
    Fields.push_back(Line.substr(Start, Bar == std::string_view::npos ? Bar : Bar - Start));
    if (Bar == std::string_view::npos) break;
    Start = Bar + 1;
  }
  auto Field = [&](size_t Index) {
    if (Index >= Fields.size())
      throw std::runtime_error("List index out of bounds (" + std::to_string(Index) + ")");
    return Fields[Index];
  };
  TWTXTHeader H;
  H.Landscape = Field(0) != "0";
  H.Mode = ReadInteger(Field(1));
  H.Font.Name = std::string(Field(2));
  // Whole points, within what Pango can scale.
  H.Font.Size = std::clamp(std::round(ReadNumber(Field(3))), 1.0, 10000.0);
  H.Font.Bold = Field(4) == "1";
  H.Font.Italic = Field(5) == "1";
  H.Font.Underline = Field(6) == "1";
  H.Font.StrikeOut = Field(7) == "1";
  H.Font.Color = ReadWTXTColor(Field(8));
  H.LeftMargin = ReadNumber(Field(9));
  H.TopMargin = ReadNumber(Field(10));
  H.RightMargin = ReadNumber(Field(11));
  H.BottomMargin = ReadNumber(Field(12));
  return H;
}

uint32_t ReadWTXTColor(std::string_view Field) {
  if (!Field.empty() && Field.front() == '#') Field.remove_prefix(1);
  if (Field.size() != 3 && Field.size() != 6) return 0;
  uint32_t Color = 0;
  for (const char C : Field) {
    const int D = HexDigit(C);
    if (D < 0) return 0;
    Color = Field.size() == 3 ? (Color << 8) | static_cast<uint32_t>(D * 17)
                              : (Color << 4) | static_cast<uint32_t>(D);
  }
  return Color;
}

std::vector<std::string> ReadWTXTLines(std::string_view Bytes) {
  TWTXTLineReader Reader(
      [&Bytes](char* Buffer, size_t Count) {
        const size_t N = std::min(Count, Bytes.size());
        std::memcpy(Buffer, Bytes.data(), N);
        Bytes.remove_prefix(N);
        return N;
      },
      std::numeric_limits<uint64_t>::max());
  std::vector<std::string> Lines;
  std::string Line;
  while (Reader.Next(Line)) Lines.push_back(std::move(Line));
  return Lines;
}

TWTXTLineReader::TWTXTLineReader(TRead Source, uint64_t MaxLine)
    : Read(std::move(Source)), MaxLineBytes(MaxLine) {}

bool TWTXTLineReader::Fill() {
  if (Ended) return false;
  constexpr size_t BlockSize = 64 * 1024;
  Buffer.erase(0, Pos);
  Pos = 0;
  const size_t Had = Buffer.size();
  Buffer.resize(Had + BlockSize);
  const size_t Got = Read(Buffer.data() + Had, BlockSize);
  Buffer.resize(Had + Got);
  if (Got == 0) Ended = true;
  return Got > 0;
}

bool TWTXTLineReader::Next(std::string& Line) {
  if (!Started) {
    // The byte-order mark: the first three bytes, however the source cuts them.
    while (Buffer.size() < 3 && Fill()) {
    }
    if (std::string_view(Buffer).starts_with("\xEF\xBB\xBF")) Pos = 3;
    Started = true;
  }
  Raw.clear();
  bool Any = false;
  for (;;) {
    if (Pos == Buffer.size() && !Fill()) break;
    if (SkipLineFeed) {
      SkipLineFeed = false;
      if (Buffer[Pos] == '\n') {
        ++Pos;
        continue;
      }
    }
    Any = true;
    const size_t End = Buffer.find_first_of("\r\n", Pos);
    const size_t Stop = End == std::string::npos ? Buffer.size() : End;
    if (Raw.size() + (Stop - Pos) > MaxLineBytes)
      throw std::runtime_error("A line of the text is longer than " + std::to_string(MaxLineBytes) +
                               " bytes (setting MaxTextLineBytes)");
    Raw.append(Buffer, Pos, Stop - Pos);
    Pos = Stop;
    if (End != std::string::npos) {
      SkipLineFeed = Buffer[End] == '\r';
      ++Pos;
      break;
    }
  }
  if (!Any) return false;
  Line.clear();
  AppendValidUtf8(Raw, Line);
  return true;
}

void CheckWTXTWords(std::string_view Line, uint64_t MaxWordBytes) {
  uint64_t Run = 0;
  for (const char C : Line) {
    Run = IsSeparator(static_cast<unsigned char>(C)) ? 0 : Run + 1;
    if (Run > MaxWordBytes)
      throw std::runtime_error("A word of the text is longer than " + std::to_string(MaxWordBytes) +
                               " bytes (setting MaxTextWordBytes)");
  }
}

int64_t WTXTLinesPerPage(const TWTXTArea& Area, int32_t LineHeight) {
  if (LineHeight <= 0) return std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(1, Area.Height / LineHeight);
}

std::vector<std::string_view> SplitWTXTWords(std::string_view Line) {
  std::vector<std::string_view> Words;
  size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && IsSeparator(static_cast<unsigned char>(Line[I]))) ++I;
    const size_t Start = I;
    while (I < Line.size() && !IsSeparator(static_cast<unsigned char>(Line[I]))) ++I;
    if (I > Start) Words.push_back(Line.substr(Start, I - Start));
  }
  return Words;
}

TWTXTArea WTXTTextArea(const TWTXTHeader& Header, int32_t Xdpi, int32_t PageWidth,
                       int32_t PageHeight, const TCustomPaperSize* PaperInches) {
  const int32_t Left = Pixels(Header.LeftMargin * Xdpi), Top = Pixels(Header.TopMargin * Xdpi);
  const int32_t Right = Pixels(Header.RightMargin * Xdpi);
  const int32_t Bottom = Pixels(Header.BottomMargin * Xdpi);
  TWTXTArea Area;
  Area.Left = Left;
  Area.Top = Top;
  const int64_t Width = PaperInches ? Pixels(Xdpi * PaperInches->Width()) : PageWidth;
  // The horizontal resolution for both sides, as for pictures and PDF pages.
  const int64_t Height = PaperInches ? Pixels(Xdpi * PaperInches->Height()) : PageHeight;
  Area.Width =
      static_cast<int32_t>(std::clamp<int64_t>(Width - Left - Right, INT32_MIN, INT32_MAX));
  Area.Height = static_cast<int32_t>(
      std::clamp<int64_t>(Height - Top - Bottom, INT32_MIN / 2, INT32_MAX / 2));
  // The custom sheet is centred across the printer's page.
  if (PaperInches)
    Area.Left = Pixels(Left + std::round((PageWidth - Xdpi * PaperInches->Width()) * 0.5));
  return Area;
}

std::string JustifyWTXTLine(std::string_view Line, int32_t AreaWidth, TWTXTSurface& Surface) {
  const std::string Text(TrimSeparators(Line));
  // Where each gap between words begins; a gap is widened by spaces put in
  // front of it.
  std::vector<size_t> Gaps;
  for (size_t I = 1; I < Text.size(); ++I)
    if (Text[I] == ' ' && Text[I - 1] != ' ') Gaps.push_back(I);
  const int32_t Space = Surface.TextWidth(" ");
  if (Gaps.empty() || Space <= 0) return Text;
  const int64_t Limit = int64_t{AreaWidth} - Space;
  // The line after Count spaces went in, pass after pass from the rightmost
  // gap to the leftmost: every gap gets Count / gaps, the rightmost
  // Count % gaps one more.
  auto Widened = [&](size_t Count) {
    const size_t Each = Count / Gaps.size(), More = Count % Gaps.size();
    std::string Out;
    Out.reserve(Text.size() + Count);
    size_t From = 0;
    for (size_t G = 0; G < Gaps.size(); ++G) {
      Out.append(Text, From, Gaps[G] - From);
      Out.append(Each + (G >= Gaps.size() - More ? 1 : 0), ' ');
      From = Gaps[G];
    }
    Out.append(Text, From, std::string::npos);
    return Out;
  };
  // Spaces go in one at a time while the line is within one space's width
  // of the area; a space that would pass the area's width, or widen
  // nothing, is not kept. The count is found from an estimate by measuring
  // its neighbours instead of every step (the width grows with every space).
  size_t Count = 0;
  int32_t Width = Surface.TextWidth(Text);
  if (Width > Limit) return Text;
  // Spaces that surely fit, about; no line takes more than MaxSpaces (an
  // area far wider than any paper would otherwise ask for millions).
  constexpr size_t MaxSpaces = 4096;
  Count = std::min<size_t>(static_cast<size_t>((Limit - Width) / Space), MaxSpaces);
  int32_t At = Count > 0 ? Surface.TextWidth(Widened(Count)) : Width;
  // Back down while the estimate already passes the limit.
  while (Count > 0 && At > Limit) {
    const int32_t Before = Surface.TextWidth(Widened(Count - 1));
    if (Before <= Limit) break;
    --Count;
    At = Before;
  }
  // Up while the line stays within the limit.
  while (At <= Limit && Count < MaxSpaces) {
    const int32_t Next = Surface.TextWidth(Widened(Count + 1));
    if (Next <= At || Next > AreaWidth) break;
    ++Count;
    At = Next;
  }
  if (At > AreaWidth) --Count;  // only when the estimate itself passed the area
  return Widened(Count);
}

void LayOutWTXT(std::span<const std::string> Paragraphs, int Mode, const TWTXTArea& Area,
                int32_t LineHeight, TWTXTSurface& Canvas, int32_t MaxPages) {
  size_t Index = 0;
  LayOutWTXT(
      [&](std::string& Paragraph) {
        if (Index >= Paragraphs.size()) return false;
        Paragraph = Paragraphs[Index++];
        return true;
      },
      Mode, Area, LineHeight, Canvas, MaxPages);
}

void LayOutWTXT(const std::function<bool(std::string& Paragraph)>& Next, int Mode,
                const TWTXTArea& Area, int32_t LineHeight, TWTXTSurface& Canvas, int32_t MaxPages) {
  TWordWidths Surface(Canvas);
  TLinePlacer Lines(Area, LineHeight, Surface, MaxPages);
  std::string Paragraph;
  if (Mode == wmAsIs) {
    while (Next(Paragraph)) {
      const int32_t Y = Lines.Next();
      if (!Paragraph.empty()) Surface.TextOut(Area.Left, Y, Paragraph);
    }
    return;
  }
  std::vector<std::string> Out;
  while (Next(Paragraph)) {
    // Words go on a line while they fit; a line that is complete is
    // justified in mode 3, the paragraph's last line never.
    Out.clear();
    std::string Current;
    int64_t X = 0;
    for (const std::string_view Word : SplitWTXTWords(Paragraph)) {
      std::string Piece = " ";
      Piece.append(Word);
      const int32_t PieceWidth = Surface.TextWidth(Piece);
      if (X + PieceWidth <= Area.Width) {
        Current += Piece;
        X += PieceWidth;
        continue;
      }
      Out.push_back(Mode == wmJustify ? JustifyWTXTLine(Current, Area.Width, Surface)
                                      : std::move(Current));
      Current.assign(Word);
      X = Surface.TextWidth(Current + " ");
    }
    Out.push_back(std::move(Current));
    for (const std::string& Raw : Out) {
      const int32_t Y = Lines.Next();
      const std::string Line(TrimSeparators(Raw));
      if (Line.empty()) continue;
      int64_t Edge = Area.Left;
      if (Mode == wmCentre)
        Edge += std::llround((int64_t{Area.Width} - Surface.TextWidth(Line)) * 0.5);
      else if (Mode == wmRight)
        Edge += int64_t{Area.Width} - Surface.TextWidth(Line);
      Surface.TextOut(static_cast<int32_t>(std::clamp<int64_t>(Edge, INT32_MIN, INT32_MAX)), Y,
                      Line);
    }
  }
}

uint32_t TFileWTXT::Print() {
  bool Begun = false;
  try {
    std::optional<TCustomPaperSize> Paper;
    if (const TCustomPaperSize* Custom = CustomPaperInUse()) {
      Paper = *Custom;
      Paper->ConvertTo(puInch);
    }
    // First the whole file, a line at a time, before a document begins: a
    // bad header, a line or a word beyond its budget leave no job behind.
    TWTXTHeader Header;
    int64_t Paragraphs = 0;
    TFileSource File(FileName);
    {
      TWTXTLineReader Reader([&File](char* B, size_t N) { return File.Read(B, N); },
                             Limits.MaxTextLineBytes);
      std::string Line;
      if (!Reader.Next(Line)) throw std::runtime_error("List index out of bounds (0)");
      Header = ReadWTXTHeader(Line);
      // Only the modes that break lines measure words.
      const bool Words = Header.Mode != wmAsIs;
      while (Reader.Next(Line)) {
        ++Paragraphs;
        if (Words) CheckWTXTWords(Line, Limits.MaxTextWordBytes);
      }
    }

    Printer.SetRawMode(false);
    Printer.Title = std::filesystem::path(FileName).filename().string();
    Printer.SetOrientation(Header.Landscape ? orLandscape : orPortrait);
    Printer.BeginDoc();
    Begun = true;
    TPrinterCanvas& Canvas = Printer.Canvas();
    Canvas.SetFont(Header.Font);
    const TWTXTArea Area = WTXTTextArea(Header, Printer.XDPI(), Printer.PageWidth(),
                                        Printer.PageHeight(), Paper ? &*Paper : nullptr);
    const int32_t LineHeight = Canvas.TextHeight(LineHeightSample);
    // Every paragraph takes a line at least: a text that surely needs more
    // pages than allowed is refused before anything is drawn.
    const int32_t MaxPages = Limits.MaxTextPages;
    if (MaxPages > 0 && Paragraphs > 0 &&
        (Paragraphs - 1) / WTXTLinesPerPage(Area, LineHeight) >= MaxPages)
      throw std::runtime_error(PagesRefusal(MaxPages));
    TCanvasSurface Surface(Printer);
    File.Rewind();
    TWTXTLineReader Reader([&File](char* B, size_t N) { return File.Read(B, N); },
                           Limits.MaxTextLineBytes);
    std::string HeaderLine;
    Reader.Next(HeaderLine);
    LayOutWTXT([&Reader](std::string& Paragraph) { return Reader.Next(Paragraph); }, Header.Mode,
               Area, LineHeight, Surface, MaxPages);
    Surface.CheckDrawing();
    Begun = false;
    const int32_t Id = Printer.EndDoc();
    return Id > 0 ? static_cast<uint32_t>(Id) : 0;
  } catch (const std::exception& E) {
    if (Begun && Printer.Printing()) {
      try {
        Printer.Abort();
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
    }
    throw std::runtime_error("WTXT Printer Name: \"" + Printer.PrinterName() +
                             "\" - Error: " + E.what());
  }
}

}  // namespace zelvio
