#include "printjobs/FileImage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "printers/PrinterCanvas.h"
#include "printjobs/Pictures.h"

namespace zelvio {

namespace {

// The number after the first occurrence of Marker: digits and at most one
// "."; from_chars reads it with "." whatever the locale.
std::optional<double> MarkerNumber(const std::string& Name, const char* Marker) {
  const auto At = Name.find(Marker);
  if (At == std::string::npos) return std::nullopt;
  const size_t Start = At + std::char_traits<char>::length(Marker);
  size_t End = Start;
  bool Dot = false, Digit = false;
  // The scan ends at the first character that cannot belong to the number, a second dot included:
  // "PW=2.5.png" gives 2.5, and "PW=4.png" reads "4." as 4.
  for (; End < Name.size(); ++End) {
    const char C = Name[End];
    if (C >= '0' && C <= '9') {
      Digit = true;
    } else if (C == '.' && !Dot) {
      Dot = true;
    } else {
      break;
    }
  }
  // A lone "." or no number at all counts as an absent marker, not as 0.
  if (!Digit) return std::nullopt;
  double Value = 0;
  const auto [Ptr, Ec] =
      std::from_chars(Name.data() + Start, Name.data() + End, Value, std::chars_format::fixed);
  if (Ec != std::errc()) return std::nullopt;
  return Value;
}

int32_t Pixels(const std::optional<double>& Inches, int32_t Dpi) {
  // 2.5 inches at 300 dpi are 750 pixels.
  return Inches ? static_cast<int32_t>(std::lround(*Inches * Dpi)) : 0;
}

}  // namespace

TPlacementMarkers ReadPlacementMarkers(const std::string& Name) {
  TPlacementMarkers M;
  M.Width = MarkerNumber(Name, "PW=");
  if (M.Width) M.Height = MarkerNumber(Name, "PH=");
  M.Left = MarkerNumber(Name, "PX=");
  M.Top = MarkerNumber(Name, "PY=");
  const auto At = Name.find("PO=");
  // The bounds check covers a name that ends right after "PO=", which leaves the orientation
  // unset.
  if (At != std::string::npos && At + 3 < Name.size()) M.Orientation = Name[At + 3];
  return M;
}

TPlacement PlacementInPixels(const TPlacementMarkers& Markers, int32_t Xdpi, int32_t Ydpi) {
  TPlacement P;
  P.Width = Pixels(Markers.Width, Xdpi);
  // A width that is absent or rounds to 0 also drops the height, so Print then fits the picture
  // instead of using a box.
  P.Height = P.Width != 0 ? Pixels(Markers.Height, Ydpi) : 0;
  P.Left = Pixels(Markers.Left, Xdpi);
  P.Top = Pixels(Markers.Top, Ydpi);
  return P;
}

uint32_t TFileImage::Print() {
  // Every canvas here draws a PDF, which embeds a JPEG as it is: its
  // pixels are needed only when the canvas turns out to be another.
  TPicture Picture = LoadPicture(FileName, Limits.MaxPicturePixels, puPdfPage);
  const std::string Name = std::filesystem::path(FileName).filename().string();
  const TPlacementMarkers Markers = ReadPlacementMarkers(Name);

  Printer.SetRawMode(false);
  Printer.Title = Name;
  if (Markers.Orientation == 'L') Printer.SetOrientation(orLandscape);
  if (Markers.Orientation == 'P') Printer.SetOrientation(orPortrait);
  Printer.BeginDoc();
  try {
    // The resolution is the drawn document's (read once it is open).
    const int32_t Xdpi = Printer.XDPI();
    const TPlacement Place = PlacementInPixels(Markers, Xdpi, Printer.YDPI());
    int32_t X = Place.Left;
    std::optional<TCustomPaperSize> Paper;
    if (const TCustomPaperSize* Custom = CustomPaperInUse()) {
      Paper = *Custom;
      Paper->ConvertTo(puInch);
      // The custom sheet is centred across the printer's page.
      X += static_cast<int32_t>(std::lround((Printer.PageWidth() - Xdpi * Paper->Width()) * 0.5));
    }
    TPrinterCanvas& Canvas = Printer.Canvas();
    const TPictureSize Size = PictureSize(Picture.get());
    if (cairo_surface_get_type(cairo_get_target(Canvas.Handle())) != CAIRO_SURFACE_TYPE_PDF &&
        static_cast<uint64_t>(cairo_image_surface_get_width(Picture.get())) != Size.Width)
      Picture = LoadPicture(FileName, Limits.MaxPicturePixels);
    const auto Draw = [&](const TRect& Rect) {
      Canvas.StretchDraw(Rect, Picture.get(), static_cast<int>(Size.Width),
                         static_cast<int>(Size.Height));
    };
    if (Place.Width > 0 && Place.Height > 0) {
      Draw({X, Place.Top, X + Place.Width, Place.Top + Place.Height});
    } else {
      double BoxWidth = 0, BoxHeight = 0;
      if (Paper) {
        // The horizontal resolution for both sides, as the other kinds do.
        BoxWidth = std::lround(Xdpi * Paper->Width());
        BoxHeight = std::lround(Xdpi * Paper->Height());
      } else {
        X = 0;
        BoxWidth = Printer.PageWidth();
        BoxHeight = Printer.PageHeight();
      }
      const double PictureWidth = static_cast<double>(Size.Width);
      const double PictureHeight = static_cast<double>(Size.Height);
      const double Scale = std::min(BoxWidth / PictureWidth, BoxHeight / PictureHeight);
      Draw({X, 0, X + static_cast<int32_t>(std::lround(PictureWidth * Scale)),
            static_cast<int32_t>(std::lround(PictureHeight * Scale))});
    }
    if (const cairo_status_t Status = cairo_status(Canvas.Handle()); Status != CAIRO_STATUS_SUCCESS)
      throw EPrinter(cairo_status_to_string(Status));
  } catch (...) {
    // What was drawn still prints; the error goes on to the job.
    Printer.EndDoc();
    throw;
  }
  const int32_t Id = Printer.EndDoc();
  return Id > 0 ? static_cast<uint32_t>(Id) : 0;
}

}  // namespace zelvio
