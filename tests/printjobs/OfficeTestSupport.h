#pragma once
// Office documents made by LibreOffice for the office kinds' tests and
// benchmark: word-processor documents whose pages say "Page <n>" (one
// paragraph per page, each after a page break), workbooks whose sheets say
// "Page <n>" (one printed page per sheet), optionally with a password. All
// of them are made in one LibreOffice run by a Basic macro in a profile of
// their own.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelvio::test {

struct TOfficeSample {
  std::string Path;     // where to write it; the extension is only a name
  std::string Filter;   // "MS Word 2007 XML", "writer8", "Calc MS Excel 2007 XML", ...
  bool Sheets = false;  // a workbook (one sheet per page) rather than a text
  int Pages = 1;
  int LinesPerPage = 0;  // lines of filler text on each text page
  std::string Password;  // UTF-8 without quotes; empty for none
  bool Slides = false;   // a presentation (one framed slide per page)
  // The page's size in hundredths of a millimetre; 0 for LibreOffice's own.
  int Width = 0, Height = 0;
};

inline const char* OfficeSampleMacro() {
  return R"BASIC(
Sub MakeOne(Dst As String, Filter As String, Sheets As Boolean, Pages As Integer, Lines As Integer, Pw As String, Slides As Boolean, W As Long, H As Long)
  Dim Load(0) As New com.sun.star.beans.PropertyValue
  Load(0).Name = "Hidden" : Load(0).Value = True
  Dim Doc As Object, I As Integer, L As Integer, Style As Object
  If Slides Then
    Doc = StarDesktop.loadComponentFromURL("private:factory/simpress", "_blank", 0, Load())
    Dim Slide As Object, Frame As Object, Corner As New com.sun.star.awt.Point, Extent As New com.sun.star.awt.Size
    For I = 1 To Pages
      If I > Doc.DrawPages.getCount() Then Doc.DrawPages.insertNewByIndex(I - 2)
      Slide = Doc.DrawPages.getByIndex(I - 1)
      If W > 0 Then
        Slide.Width = W : Slide.Height = H
      End If
      Frame = Doc.createInstance("com.sun.star.drawing.RectangleShape")
      Slide.add(Frame)
      Corner.X = 500 : Corner.Y = 500
      Extent.Width = Slide.Width - 1000 : Extent.Height = Slide.Height - 1000
      Frame.Position = Corner : Frame.Size = Extent
      Frame.FillStyle = com.sun.star.drawing.FillStyle.NONE
      Frame.LineWidth = 100
      Frame.String = "Page " & I
    Next I
  ElseIf Sheets Then
    Doc = StarDesktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, Load())
    For I = 1 To Pages
      If I > Doc.Sheets.getCount() Then Doc.Sheets.insertNewByName("S" & I, I - 1)
      Doc.Sheets.getByIndex(I - 1).getCellByPosition(0, 0).setString("Page " & I)
    Next I
    If W > 0 Then
      Style = Doc.StyleFamilies.getByName("PageStyles").getByName("Default")
      Style.Width = W : Style.Height = H
    End If
  Else
    Doc = StarDesktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, Load())
    Dim Text As Object, Cursor As Object
    Text = Doc.getText()
    Cursor = Text.createTextCursor()
    If W > 0 Then
      Style = Doc.StyleFamilies.getByName("PageStyles").getByName("Standard")
      Style.Width = W : Style.Height = H
    End If
    For I = 1 To Pages
      If I > 1 Then
        Text.insertControlCharacter(Cursor, com.sun.star.text.ControlCharacter.PARAGRAPH_BREAK, False)
        Cursor.BreakType = com.sun.star.style.BreakType.PAGE_BEFORE
      End If
      Text.insertString(Cursor, "Page " & I, False)
      For L = 1 To Lines
        Text.insertControlCharacter(Cursor, com.sun.star.text.ControlCharacter.PARAGRAPH_BREAK, False)
        Cursor.BreakType = com.sun.star.style.BreakType.NONE
        Text.insertString(Cursor, "The quick brown fox jumps over the lazy dog.", False)
      Next L
    Next I
  End If
  If Pw = "" Then
    Dim One(0) As New com.sun.star.beans.PropertyValue
    One(0).Name = "FilterName" : One(0).Value = Filter
    Doc.storeToURL(Dst, One())
  Else
    Dim Two(1) As New com.sun.star.beans.PropertyValue
    Two(0).Name = "FilterName" : Two(0).Value = Filter
    Two(1).Name = "Password" : Two(1).Value = Pw
    Doc.storeToURL(Dst, Two())
  End If
  Doc.close(True)
End Sub
)BASIC";
}

inline std::string XmlEscaped(const std::string& Text) {
  std::string Out;
  for (const char C : Text) {
    if (C == '&')
      Out += "&amp;";
    else if (C == '<')
      Out += "&lt;";
    else if (C == '>')
      Out += "&gt;";
    else if (C == '"')
      Out += "&quot;";
    else
      Out += C;
  }
  return Out;
}

// Makes every sample in one LibreOffice run, on a profile inside Work.
// Returns false when LibreOffice is missing or a sample was not written.
inline bool MakeOfficeSamples(const std::string& Work, const std::vector<TOfficeSample>& Samples) {
  namespace fs = std::filesystem;
  const std::string Profile = Work + "/sample-profile";
  const std::string Soffice = "soffice -env:UserInstallation=file://" + Profile +
                              " --headless --invisible --norestore --nologo --nodefault";
  if (!fs::exists(Profile + "/user/basic/Standard/script.xlb") &&
      std::system((Soffice + " --terminate_after_init >/dev/null 2>&1").c_str()) != 0)
    return false;
  std::string Calls;
  bool All = true;
  for (const auto& S : Samples) All = All && fs::exists(S.Path) && fs::file_size(S.Path) > 0;
  if (All) return true;
  for (const auto& S : Samples)
    Calls += "  MakeOne(\"file://" + S.Path + "\", \"" + S.Filter + "\", " +
             (S.Sheets ? "True" : "False") + ", " + std::to_string(S.Pages) + ", " +
             std::to_string(S.LinesPerPage) + ", \"" + S.Password + "\", " +
             (S.Slides ? "True" : "False") + ", " + std::to_string(S.Width) + ", " +
             std::to_string(S.Height) + ")\n";
  const std::string Source =
      std::string(OfficeSampleMacro()) + "\nSub MakeAll\n" + Calls + "End Sub\n";
  std::ofstream(Profile + "/user/basic/Standard/Module1.xba")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE script:module PUBLIC "
         "\"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" \"module.dtd\">\n<script:module "
         "xmlns:script=\"http://openoffice.org/2000/script\" script:name=\"Module1\" "
         "script:language=\"StarBasic\">"
      << XmlEscaped(Source) << "</script:module>\n";
  std::system((Soffice + " 'macro:///Standard.Module1.MakeAll' >/dev/null 2>&1").c_str());
  for (const auto& S : Samples)
    if (!fs::exists(S.Path) || fs::file_size(S.Path) == 0) return false;
  return true;
}

// A job file with print options: the document, the JSON text, its length.
inline std::string WithTrailer(const std::string& Document, const std::string& Json) {
  const auto M = static_cast<uint32_t>(Json.size());
  std::string Out = Document + Json;
  for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back(static_cast<char>((M >> Shift) & 0xFF));
  return Out;
}

}  // namespace zelvio::test
