// Pages of a PDF copied into a new PDF through qpdf: each page becomes a
// form XObject in the document being made (its content streams joined,
// its resources copied by reference, stream bytes passed on as they are)
// and each sheet shows one form through a matrix and a clip. The source is
// read in place from memory; warnings, repairs and anything the drawing
// engine would treat otherwise leave the page to the drawing (Prepare
// says false).
// qpdf without its old PointerHolder type.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Concatenate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "printjobs/PdfPageCopier.h"

namespace zelvio {

namespace {

// ---- Content streams, read as the drawing engine's lexer reads them

bool IsWhite(char C) {
  return C == 0 || C == '\t' || C == '\n' || C == '\f' || C == '\r' || C == ' ';
}
bool IsDelimiter(char C) {
  return C == '(' || C == ')' || C == '<' || C == '>' || C == '[' || C == ']' || C == '{' ||
         C == '}' || C == '/' || C == '%';
}
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// What one content stream asks of the drawing.
struct TContentScan {
  int MaxDepth = 0;                      // graphics-state saves open at once
  int64_t Saves = 0;                     // "q" operators
  int64_t Operators = 0;                 // every operator (numbers and names are operands)
  uint64_t InlinePixels = 0;             // the largest inline picture
  std::map<std::string, int64_t> Shown;  // XObject names and how often "Do" shows them
};

// A name token's text with its "#xx" escapes decoded, as qpdf keys it.
std::string DecodeName(std::string_view Raw) {
  std::string Name = "/";
  for (size_t I = 0; I < Raw.size(); ++I) {
    if (Raw[I] == '#' && I + 2 < Raw.size() && HexValue(Raw[I + 1]) >= 0 &&
        HexValue(Raw[I + 2]) >= 0) {
      Name.push_back(static_cast<char>(HexValue(Raw[I + 1]) * 16 + HexValue(Raw[I + 2])));
      I += 2;
    } else {
      Name.push_back(Raw[I]);
    }
  }
  return Name;
}

bool IsNumberToken(std::string_view T) {
  if (T.empty()) return false;
  for (const char C : T)
    if (!((C >= '0' && C <= '9') || C == '.' || C == '-' || C == '+')) return false;
  return true;
}

// Reads Data as the drawing engine's lexer would, counting what it costs.
// Wherever the reading could differ from the engine's it errs towards more:
// text in an inline picture's data after the first "EI" is read as
// operators again, "Q" never closes more than was opened.
TContentScan ScanContent(std::string_view Data) {
  TContentScan S;
  size_t I = 0;
  const size_t N = Data.size();
  int Depth = 0;
  std::string LastName;
  bool LastWasName = false;
  // Inside an inline picture's dictionary (between BI and ID).
  bool InInline = false;
  std::string InlineKey;
  uint64_t InlineW = 0, InlineH = 0;
  while (I < N) {
    const char C = Data[I];
    if (IsWhite(C)) {
      ++I;
      continue;
    }
    if (C == '%') {
      while (I < N && Data[I] != '\n' && Data[I] != '\r') ++I;
      continue;
    }
    if (C == '(') {
      int Nesting = 1;
      ++I;
      while (I < N && Nesting > 0) {
        const char D = Data[I++];
        if (D == '\\')
          ++I;
        else if (D == '(')
          ++Nesting;
        else if (D == ')')
          --Nesting;
      }
      LastWasName = false;
      continue;
    }
    if (C == '<') {
      if (I + 1 < N && Data[I + 1] == '<') {
        I += 2;
        continue;
      }
      while (I < N && Data[I] != '>') ++I;
      ++I;
      LastWasName = false;
      continue;
    }
    if (C == '>' || C == ')' || C == '[' || C == ']' || C == '{' || C == '}') {
      ++I;
      continue;
    }
    if (C == '/') {
      size_t J = I + 1;
      while (J < N && !IsWhite(Data[J]) && !IsDelimiter(Data[J])) ++J;
      LastName = DecodeName(Data.substr(I + 1, J - I - 1));
      LastWasName = true;
      if (InInline) InlineKey = LastName;
      I = J;
      continue;
    }
    size_t J = I;
    while (J < N && !IsWhite(Data[J]) && !IsDelimiter(Data[J])) ++J;
    if (J == I) {  // a delimiter of its own
      ++I;
      continue;
    }
    const std::string_view Token = Data.substr(I, J - I);
    I = J;
    if (IsNumberToken(Token)) {
      if (InInline) {
        double V = 0;
        std::from_chars(Token.data(), Token.data() + Token.size(), V);
        const uint64_t Whole = V > 0 && V < 1e12 ? static_cast<uint64_t>(V) : 0;
        if (InlineKey == "/W" || InlineKey == "/Width") InlineW = Whole;
        if (InlineKey == "/H" || InlineKey == "/Height") InlineH = Whole;
        InlineKey.clear();
      }
      LastWasName = false;
      continue;
    }
    ++S.Operators;
    if (InInline && Token == "ID") {
      InInline = false;
      S.InlinePixels = std::max(S.InlinePixels, InlineW * InlineH);
      // The picture's data ends at the first "EI" (the engine skips no less).
      const size_t End = Data.find("EI", I);
      I = End == std::string_view::npos ? N : End + 2;
    } else if (Token == "q") {
      ++S.Saves;
      S.MaxDepth = std::max(S.MaxDepth, ++Depth);
    } else if (Token == "Q") {
      if (Depth > 0) --Depth;
    } else if (Token == "Do") {
      if (LastWasName) ++S.Shown[LastName];
    } else if (Token == "BI") {
      InInline = true;
      InlineW = InlineH = 0;
      InlineKey.clear();
    }
    LastWasName = false;
  }
  return S;
}

// Collects decoded bytes up to a budget; beyond it the stream is refused.
class TCappedText : public Pipeline {
 public:
  TCappedText(std::string& Into, size_t Budget)
      : Pipeline("capped text", nullptr), Text(Into), Cap(Budget) {}
  void write(unsigned char const* Data, size_t Length) override {
    if (Length > Cap - std::min(Cap, Text.size())) {
      // Remembered as well as raised, should the library catch the raising.
      Over = true;
      throw TOverBudget();
    }
    Text.append(reinterpret_cast<const char*>(Data), Length);
  }
  void finish() override {}
  bool Overflowed() const { return Over; }
  struct TOverBudget {};

 private:
  std::string& Text;
  size_t Cap;
  bool Over = false;
};

// Hands what qpdf writes to the caller's function.
class TOut : public Pipeline {
 public:
  explicit TOut(const std::function<bool(const char*, size_t)>& F)
      : Pipeline("output", nullptr), Out(F) {}
  void write(unsigned char const* Data, size_t Length) override {
    if (!Out(reinterpret_cast<const char*>(Data), Length))
      throw std::runtime_error("error while writing to output stream");
  }
  void finish() override {}

 private:
  const std::function<bool(const char*, size_t)>& Out;
};

// The form's data: the page's content streams joined, as the drawing
// engine reads them (piped again when the document is written).
class TPageContents : public QPDFObjectHandle::StreamDataProvider {
 public:
  explicit TPageContents(const QPDFObjectHandle& C) : Contents(C) {}
  void provideStreamData(QPDFObjGen const&, Pipeline* P) override {
    Pl_Concatenate Joined("page contents", P);
    std::string Description;
    if (!Contents.isNull()) Contents.pipeContentStreams(&Joined, "page contents", Description);
    Joined.manualFinish();
  }

 private:
  QPDFObjectHandle Contents;
};

// Saturating sums and products for the work estimate.
int64_t Add(int64_t A, int64_t B) {
  constexpr int64_t Max = int64_t{1} << 60;
  return std::min(Max, A + B);
}
int64_t Times(int64_t A, int64_t B) {
  constexpr int64_t Max = int64_t{1} << 60;
  if (A == 0 || B == 0) return 0;
  return A > Max / B ? Max : std::min(Max, A * B);
}

struct TBox {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};
std::optional<TBox> BoxOf(QPDFObjectHandle Box) {
  if (!Box.isRectangle()) return std::nullopt;
  const QPDFObjectHandle::Rectangle R = Box.getArrayAsRectangle();
  TBox B{std::min(R.llx, R.urx), std::min(R.lly, R.ury), std::max(R.llx, R.urx),
         std::max(R.lly, R.ury)};
  if (!std::isfinite(B.X0) || !std::isfinite(B.Y0) || !std::isfinite(B.X1) || !std::isfinite(B.Y1))
    return std::nullopt;
  return B;
}

// A number as a PDF content stream writes it: fixed, no exponent.
std::string Number(double V) {
  if (std::fabs(V) < 5e-7) return "0";
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof(Buf), V, std::chars_format::fixed, 6);
  std::string S(Buf, R.ptr);
  while (!S.empty() && S.back() == '0') S.pop_back();
  if (!S.empty() && S.back() == '.') S.pop_back();
  return S == "-0" ? "0" : S;
}

class TQpdfPageCopier : public TPdfPageCopier {
 public:
  TQpdfPageCopier(const TPdfSource& From, const TPdfCopyBudgets& B) : Data(From), Budgets(B) {
    Source.setSuppressWarnings(true);
    Source.setAttemptRecovery(false);
    const size_t Length = std::min(Data.Length, Data.Bytes->size());
    Source.processMemoryFile("document", Data.Bytes->data(), Length, Data.Password.c_str());
    Pages = Source.getAllPages();
    Target.setSuppressWarnings(true);
    Target.emptyPDF();
  }

  // Whether the document as a whole copies as it draws.
  bool Clean() {
    if (Source.anyWarnings()) return false;
    // Layers shown or hidden by the document's settings.
    if (Source.getRoot().hasKey("/OCProperties")) return false;
    return true;
  }

  int PageCount() override { return static_cast<int>(Pages.size()); }

  bool Prepare(int Index, const TPdfPageSize& Drawn, int Uses, bool Annotations) override {
    try {
      if (Index < 0 || Index >= PageCount()) return false;
      if (!Prepared.count(Index)) {
        int64_t Work = 0;
        if (!Ready(Index, Drawn, Annotations, Work)) return false;
        Prepared[Index].Work = Work;
      }
      TotalWork = Add(TotalWork, Times(Prepared[Index].Work, std::max(1, Uses)));
      return TotalWork <= Budgets.MaxOperators && !Source.anyWarnings() && !Target.anyWarnings();
    } catch (const std::exception&) {
      return false;
    } catch (const TCappedText::TOverBudget&) {
      return false;
    }
  }

  void AddPage(int Index, double Width, double Height, const cairo_matrix_t& Matrix,
               const cairo_rectangle_t& Clip) override {
    const TPrepared& P = Prepared.at(Index);
    // The form's space to the page's drawing space, then to the sheet
    // (y downwards), then to the sheet's PDF space (y upwards).
    cairo_matrix_t M;
    cairo_matrix_multiply(&M, &P.ToDrawing, &Matrix);
    cairo_matrix_t Flip;
    cairo_matrix_init(&Flip, 1, 0, 0, -1, 0, Height);
    cairo_matrix_multiply(&M, &M, &Flip);
    const double ClipBottom = Height - (Clip.y + Clip.height);
    const std::string Content =
        "q\n" + Number(Clip.x) + " " + Number(ClipBottom) + " " + Number(Clip.width) + " " +
        Number(Clip.height) + " re W n\n" + Number(M.xx) + " " + Number(M.yx) + " " + Number(M.xy) +
        " " + Number(M.yy) + " " + Number(M.x0) + " " + Number(M.y0) + " cm\n/P0 Do\nQ\n";
    QPDFObjectHandle Page = QPDFObjectHandle::newDictionary();
    Page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    Page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                     0, 0, std::max(1.0, Width), std::max(1.0, Height))));
    QPDFObjectHandle XObjects = QPDFObjectHandle::newDictionary();
    XObjects.replaceKey("/P0", P.Form);
    QPDFObjectHandle Resources = QPDFObjectHandle::newDictionary();
    Resources.replaceKey("/XObject", XObjects);
    Page.replaceKey("/Resources", Resources);
    Page.replaceKey("/Contents", Target.newStream(Content));
    Sheets.push_back(Target.makeIndirectObject(Page));
  }

  void WriteDocument(const std::function<bool(const char*, size_t)>& Out) override {
    QPDFPageDocumentHelper Tree(Target);
    for (QPDFPageObjectHelper& Old : Tree.getAllPages()) Tree.removePage(Old);
    for (QPDFObjectHandle Sheet : Sheets) Tree.addPage(QPDFPageObjectHelper(Sheet), false);
    Sheets.clear();
    TOut Pipe(Out);
    QPDFWriter Writer(Target);
    Writer.setOutputPipeline(&Pipe);
    // Stream bytes pass as they are; only the new contents are compressed.
    Writer.setDecodeLevel(qpdf_dl_none);
    Writer.setCompressStreams(true);
    Writer.setMinimumPDFVersion(Source.getPDFVersion(), Source.getExtensionLevel());
    Writer.write();
  }

 private:
  struct TPrepared {
    QPDFObjectHandle Form;  // in Target
    cairo_matrix_t ToDrawing{};
    int64_t Work = 0;
  };

  // The page's checks and its form; Work: the operators it costs to draw.
  bool Ready(int Index, const TPdfPageSize& Drawn, bool Annotations, int64_t& Work) {
    QPDFObjectHandle Page = Pages[static_cast<size_t>(Index)];
    QPDFPageObjectHelper Helper(Page);
    if (Annotations) {
      QPDFObjectHandle Annots = Page.getKey("/Annots");
      if (!Annots.isNull() && !(Annots.isArray() && Annots.getArrayNItems() == 0)) return false;
    }
    // Scaled pages are left to the drawing, which does not scale them.
    if (QPDFObjectHandle Unit = Page.getKey("/UserUnit"); !Unit.isNull()) {
      double U = 0;
      if (!Unit.getValueAsNumber(U) || U != 1.0) return false;
    }
    // The crop box within the media box, turned by the page's rotation.
    int Rotate = 0;
    if (QPDFObjectHandle R = Helper.getAttribute("/Rotate", false); !R.isNull()) {
      if (!R.isInteger()) return false;
      const long long Value = R.getIntValue();
      Rotate = static_cast<int>(((Value % 360) + 360) % 360);
      if (Rotate % 90 != 0) return false;
    }
    const std::optional<TBox> Media = BoxOf(Helper.getAttribute("/MediaBox", false));
    if (!Media) return false;
    TBox Crop = *Media;
    if (QPDFObjectHandle C = Helper.getAttribute("/CropBox", false); !C.isNull()) {
      const std::optional<TBox> Given = BoxOf(C);
      if (!Given) return false;
      Crop = {
          std::clamp(Given->X0, Media->X0, Media->X1), std::clamp(Given->Y0, Media->Y0, Media->Y1),
          std::clamp(Given->X1, Media->X0, Media->X1), std::clamp(Given->Y1, Media->Y0, Media->Y1)};
    }
    const double W = Crop.X1 - Crop.X0, H = Crop.Y1 - Crop.Y0;
    if (!(W > 0 && H > 0)) return false;
    const bool Quarter = Rotate == 90 || Rotate == 270;
    if (std::fabs((Quarter ? H : W) - Drawn.Width) > 0.01 ||
        std::fabs((Quarter ? W : H) - Drawn.Height) > 0.01)
      return false;

    // What drawing it costs, and whether any of it is beyond the budgets.
    TPageCost Cost;
    std::string Text;
    QPDFObjectHandle Contents = Page.getKey("/Contents");
    if (!Contents.isNull()) {
      if (!Contents.isStream() && !Contents.isArray()) return false;
      TCappedText Capped(Text, Budgets.MaxContentBytesPerPage);
      Pl_Concatenate Joined("page contents", &Capped);
      std::string Description;
      Contents.pipeContentStreams(&Joined, "page contents", Description);
      Joined.manualFinish();
      if (Capped.Overflowed()) return false;
      Cost.Bytes = Text.size();
    }
    QPDFObjectHandle Resources = Helper.getAttribute("/Resources", false);
    const std::optional<int64_t> Ops = StreamCost(Text, Resources, 0, Cost);
    if (!Ops || Cost.Saves > Budgets.MaxSavesPerPage || Source.anyWarnings()) return false;
    Work = Add(*Ops, 100);  // a page costs something even when empty

    // The form: the page's contents joined, its resources and group.
    QPDFObjectHandle Form = Source.newStream();
    QPDFObjectHandle Dict = Form.getDict();
    Dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    Dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    Dict.replaceKey("/BBox", QPDFObjectHandle::newArray(
                                 QPDFObjectHandle::Rectangle(Crop.X0, Crop.Y0, Crop.X1, Crop.Y1)));
    if (Resources.isDictionary()) Dict.replaceKey("/Resources", Resources.shallowCopy());
    if (QPDFObjectHandle Group = Page.getKey("/Group"); Group.isDictionary())
      Dict.replaceKey("/Group", Group.shallowCopy());
    Form.replaceStreamData(std::make_shared<TPageContents>(Contents), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
    TPrepared& P = Prepared[Index];
    P.Form = Target.copyForeignObject(Form);
    // The drawing space: points from the turned crop box's top-left corner.
    switch (Rotate) {
      case 90:
        cairo_matrix_init(&P.ToDrawing, 0, 1, 1, 0, -Crop.Y0, -Crop.X0);
        break;
      case 180:
        cairo_matrix_init(&P.ToDrawing, -1, 0, 0, 1, Crop.X1, -Crop.Y0);
        break;
      case 270:
        cairo_matrix_init(&P.ToDrawing, 0, -1, -1, 0, Crop.Y1, Crop.X1);
        break;
      default:
        cairo_matrix_init(&P.ToDrawing, 1, 0, 0, -1, -Crop.X0, Crop.Y1);
        break;
    }
    return true;
  }

  // What a page's streams add up to (each stream counted once).
  struct TPageCost {
    size_t Bytes = 0;
    int64_t Saves = 0;
    std::set<QPDFObjGen> Open;  // forms being read (a loop is refused)
  };

  // The operators that drawing Text with Resources costs, its forms
  // counted as often as they are shown; nullopt when anything in it is
  // beyond the budgets or not understood.
  std::optional<int64_t> StreamCost(std::string_view Text, QPDFObjectHandle Resources, int Nesting,
                                    TPageCost& Cost) {
    if (Nesting > Budgets.MaxFormNesting) return std::nullopt;
    const TContentScan Scan = ScanContent(Text);
    if (Scan.MaxDepth > Budgets.MaxSaveDepth) return std::nullopt;
    if (Scan.InlinePixels > Budgets.MaxPicturePixels) return std::nullopt;
    Cost.Saves = Add(Cost.Saves, Scan.Saves);
    int64_t Ops = Scan.Operators;
    if (!Resources.isNull() && !Resources.isDictionary()) return std::nullopt;
    if (!ResourcesAllowed(Resources, Nesting, Cost, Ops)) return std::nullopt;
    for (const auto& [Name, Count] : Scan.Shown) {
      QPDFObjectHandle X = Resources.isDictionary() ? Resources.getKey("/XObject") : Resources;
      X = X.isDictionary() ? X.getKey(Name) : QPDFObjectHandle::newNull();
      if (!X.isStream()) return std::nullopt;  // the drawing may find what we do not
      QPDFObjectHandle Dict = X.getDict();
      QPDFObjectHandle Subtype = Dict.getKey("/Subtype");
      if (Subtype.isNameAndEquals("/Image")) {
        if (!PictureAllowed(Dict)) return std::nullopt;
        continue;
      }
      if (!Subtype.isNameAndEquals("/Form")) continue;  // drawn as nothing
      const std::optional<int64_t> FormOps = FormCost(X, Resources, Nesting + 1, Cost);
      if (!FormOps) return std::nullopt;
      Ops = Add(Ops, Times(*FormOps, Count));
    }
    return Ops;
  }

  // A form shown from a stream with Outer resources (its own, or Outer's
  // when it has none).
  std::optional<int64_t> FormCost(QPDFObjectHandle Form, QPDFObjectHandle Outer, int Nesting,
                                  TPageCost& Cost) {
    const QPDFObjGen Id = Form.getObjGen();
    if (Cost.Open.count(Id)) return std::nullopt;
    std::string Text;
    TCappedText Capped(Text, Budgets.MaxContentBytesPerPage -
                                 std::min(Budgets.MaxContentBytesPerPage, Cost.Bytes));
    if (!Form.pipeStreamData(&Capped, 0, qpdf_dl_specialized) || Capped.Overflowed())
      return std::nullopt;
    Cost.Bytes += Text.size();
    QPDFObjectHandle Own = Form.getDict().getKey("/Resources");
    Cost.Open.insert(Id);
    const std::optional<int64_t> Ops = StreamCost(Text, Own.isNull() ? Outer : Own, Nesting, Cost);
    Cost.Open.erase(Id);
    return Ops;
  }

  // The patterns, soft masks and fonts a resource dictionary offers: glyph
  // programs (Type 3 fonts) are left to the drawing; tiling patterns and
  // soft masks are read as forms shown once.
  bool ResourcesAllowed(QPDFObjectHandle Resources, int Nesting, TPageCost& Cost, int64_t& Ops) {
    if (!Resources.isDictionary()) return true;
    if (QPDFObjectHandle Fonts = Resources.getKey("/Font"); Fonts.isDictionary())
      for (auto [Name, Font] : Fonts.ditems()) {
        (void)Name;
        if (Font.isDictionary() && Font.getKey("/Subtype").isNameAndEquals("/Type3")) return false;
      }
    std::vector<QPDFObjectHandle> Forms;
    if (QPDFObjectHandle Patterns = Resources.getKey("/Pattern"); Patterns.isDictionary())
      for (auto [Name, Pattern] : Patterns.ditems()) {
        (void)Name;
        if (Pattern.isStream()) Forms.push_back(Pattern);
      }
    if (QPDFObjectHandle States = Resources.getKey("/ExtGState"); States.isDictionary())
      for (auto [Name, State] : States.ditems()) {
        (void)Name;
        if (!State.isDictionary()) continue;
        QPDFObjectHandle Mask = State.getKey("/SMask");
        if (Mask.isDictionary() && Mask.getKey("/G").isStream()) Forms.push_back(Mask.getKey("/G"));
      }
    for (QPDFObjectHandle Form : Forms) {
      const std::optional<int64_t> FormOps = FormCost(Form, Resources, Nesting + 1, Cost);
      if (!FormOps) return false;
      Ops = Add(Ops, *FormOps);
    }
    return true;
  }

  bool PictureAllowed(QPDFObjectHandle Dict) {
    for (QPDFObjectHandle D :
         {Dict, Dict.getKey("/SMask").isStream() ? Dict.getKey("/SMask").getDict()
                                                 : QPDFObjectHandle::newNull()}) {
      if (!D.isDictionary()) continue;
      long long W = 0, H = 0;
      if (!D.getKey("/Width").getValueAsInt(W) || !D.getKey("/Height").getValueAsInt(H))
        return false;
      if (W < 0 || H < 0 || (W > 0 && static_cast<uint64_t>(H) > Budgets.MaxPicturePixels / W))
        return false;
    }
    return true;
  }

  TPdfSource Data;  // the bytes Source reads in place
  TPdfCopyBudgets Budgets;
  QPDF Source;
  QPDF Target;  // after Source: its copies read Source's bytes when written
  std::vector<QPDFObjectHandle> Pages;
  std::map<int, TPrepared> Prepared;
  std::vector<QPDFObjectHandle> Sheets;
  int64_t TotalWork = 0;
};

}  // namespace

std::unique_ptr<TPdfPageCopier> OpenPdfPageCopier(const TPdfSource& Source,
                                                  const TPdfCopyBudgets& Budgets) {
  if (!Source.Bytes) return nullptr;
  try {
    auto Copier = std::make_unique<TQpdfPageCopier>(Source, Budgets);
    if (!Copier->Clean()) return nullptr;
    return Copier;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void WarmUpPdfPageCopier() {
  static const char Pdf[] =
      "%PDF-1.4\n"
      "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 72]/Contents 4 0 R>>endobj\n"
      "4 0 obj<</Length 10>>stream\n0 0 9 9 re\nendstream endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  auto Bytes = std::make_shared<const std::string>(Pdf, sizeof(Pdf) - 1);
  std::unique_ptr<TPdfPageCopier> Copier =
      OpenPdfPageCopier({Bytes, Bytes->size(), ""}, TPdfCopyBudgets{});
  if (!Copier || !Copier->Prepare(0, {72, 72}, 1, false)) return;
  cairo_matrix_t Identity;
  cairo_matrix_init_identity(&Identity);
  Copier->AddPage(0, 72, 72, Identity, {0, 0, 72, 72});
  try {
    Copier->WriteDocument([](const char*, size_t) { return true; });
  } catch (const std::exception&) {
  }
}

}  // namespace zelvio
