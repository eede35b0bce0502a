#include "printjobs/PrintRequest.h"

#include "core/KorUtils.h"
#include "printjobs/FileBase.h"
#include "printjobs/PackageText.h"

namespace zelvio {

namespace {

// Removes every placement marker ("PW=", "PH=", "PX=", "PY=" with their
// number, "PO=" with its letter) and the blank before it.
std::string WithoutMarkers(std::string Name) {
  static const char* const Numbered[] = {"PW=", "PH=", "PX=", "PY="};
  const auto Remove = [&](size_t At, size_t End) {
    if (At > 0 && Name[At - 1] == ' ') --At;
    Name.erase(At, End - At);
  };
  for (const char* Marker : Numbered) {
    for (size_t At = Name.find(Marker); At != std::string::npos; At = Name.find(Marker, At)) {
      size_t End = At + 3;
      bool Dot = false;
      while (End < Name.size() &&
             ((Name[End] >= '0' && Name[End] <= '9') || (Name[End] == '.' && !Dot))) {
        Dot = Dot || Name[End] == '.';
        ++End;
      }
      // The dot before the extension is not the number's.
      if (Dot && Name[End - 1] == '.') --End;
      const size_t Before = At > 0 && Name[At - 1] == ' ' ? At - 1 : At;
      Remove(At, End);
      At = Before;
    }
  }
  for (size_t At = Name.find("PO="); At != std::string::npos; At = Name.find("PO=", At)) {
    const size_t End = At + 3 < Name.size() && Name[At + 3] != '.' ? At + 4 : At + 3;
    const size_t Before = At > 0 && Name[At - 1] == ' ' ? At - 1 : At;
    Remove(At, End);
    At = Before;
  }
  return Trim(Name);
}

}  // namespace

std::string TPrintDestination::Key() const {
  switch (Kind) {
    case dkDefault:
      return "default";
    case dkQueue:
      return "queue:" + AsciiLower(Name);
    case dkUserSelected:
      return "user-selected";
    case dkParallel:
      return "parallel:" + Name;
    case dkSerial:
      return "serial:" + Name;
    case dkNetwork:
      return "network:" + AsciiLower(Name);
  }
  return "default";
}

std::string PlainJobName(const std::string& FileName, TFileType Type) {
  if (Type == ftRaw) return FileName;
  const std::vector<std::string> Fields = SplitFields(FileName);
  if (Fields.size() < 3) return FileName;
  std::string Own = Fields[2];
  for (size_t I = 3; I < Fields.size(); ++I) Own += "," + Fields[I];
  const auto Dot = Own.rfind('.');
  if (Dot != std::string::npos && GetFileKind(Own.substr(Dot)) == fkImage) {
    const std::string Plain = WithoutMarkers(Own.substr(0, Dot)) + Own.substr(Dot);
    if (Plain.size() > Own.size() - Dot) return Plain;
  }
  return Own.empty() ? FileName : Own;
}

}  // namespace zelvio
