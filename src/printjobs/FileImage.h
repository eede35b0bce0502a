#pragma once
// Pictures of a print job: one picture drawn on one page, placed by the
// markers in its file name or fitted to the printable area.
//
// Threads: the print thread, which owns the printer object.
#include <optional>
#include <string>

#include "printjobs/FileBase.h"

namespace zelvio {

// The placement markers of a picture's file name (without folder), in
// inches as written: "PW=" width, "PH=" height (only read when "PW=" gave
// one), "PX=" left, "PY=" top, and "PO=" with one letter. Numbers are digits
// with at most one "." whatever the locale; a marker whose number has no
// digit is absent.
struct TPlacementMarkers {
  std::optional<double> Width, Height, Left, Top;
  char Orientation = '\0';  // the letter after "PO=", '\0' when absent
};
TPlacementMarkers ReadPlacementMarkers(const std::string& Name);

// The markers in device pixels of the given resolution, rounded; 0 for an
// absent marker.
struct TPlacement {
  int32_t Width = 0, Height = 0, Left = 0, Top = 0;
};
TPlacement PlacementInPixels(const TPlacementMarkers& Markers, int32_t Xdpi, int32_t Ydpi);

class TFileImage : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Loads the picture (its decoder's error when it cannot, with no document
  // started), draws it on one page and ends the document also when drawing
  // failed; the document's job identifier, or 0 when the spooler refused it.
  uint32_t Print() override;
};

}  // namespace zelvio
