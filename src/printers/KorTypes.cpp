/*
 * Turns printer records and their dates into JSON and plain text, and reads CIM date-times back.
 * Both record functions expand the same field list with a different macro body, and the type of
 * each field picks the matching ToJson or Text overload. The two forms treat gaps in arrays
 * differently: JSON drops elements without value, while the text form keeps their place with a
 * null marker.
 */
#include "printers/KorTypes.h"

#include <cstdio>

namespace zelvio {

std::string FormatDateTime(const TDateTime& W) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", W.Year, W.Month, W.Day,
                W.Hour, W.Minute, W.Second, W.Millisecond);
  return Text;
}

bool ParseCimDateTime(const std::string& Text, TDateTime& When) {
  // The length is tested first so that the fixed indexes and substrings below stay inside Text.
  if (Text.size() < 14) return false;
  for (int I = 0; I < 14; ++I)
    if (Text[I] < '0' || Text[I] > '9') return false;
  // stoi cannot throw here: the loop above has let only digits through, and no part is longer than
  // four.
  auto Num = [&](int From, int Len) { return std::stoi(Text.substr(From, Len)); };
  TDateTime W{Num(0, 4), Num(4, 2), Num(6, 2), Num(8, 2), Num(10, 2), Num(12, 2), 0};
  if (W.Month < 1 || W.Month > 12 || W.Day < 1 || W.Day > 31 || W.Hour > 23 || W.Minute > 59 ||
      W.Second > 59)
    return false;
  // When is written only after every check has passed, so a refused text leaves the caller's value
  // as it was.
  When = W;
  return true;
}

namespace {

nlohmann::ordered_json ToJson(const TNullableText& V) {
  return V.HasValue() ? nlohmann::ordered_json(V.Value()) : nullptr;
}
nlohmann::ordered_json ToJson(const TNullableBool& V) {
  return V.HasValue() ? nlohmann::ordered_json(V.Value()) : nullptr;
}
nlohmann::ordered_json ToJson(const TNullableU32& V) {
  return V.HasValue() ? nlohmann::ordered_json(V.Value()) : nullptr;
}
nlohmann::ordered_json ToJson(const TNullableU16& V) {
  return V.HasValue() ? nlohmann::ordered_json(V.Value()) : nullptr;
}
nlohmann::ordered_json ToJson(const TNullableDate& V) {
  return V.HasValue() ? nlohmann::ordered_json(FormatDateTime(V.Value())) : nullptr;
}
template <typename T>
nlohmann::ordered_json ToJson(const std::vector<TNullable<T>>& Items) {
  nlohmann::ordered_json Array = nlohmann::ordered_json::array();
  // Positions can shift: the elements 4, empty, 6 come out as [4,6].
  for (const auto& Item : Items)
    if (Item.HasValue()) Array.push_back(Item.Value());
  return Array;
}

std::string Text(const TNullableText& V) { return V.HasValue() ? V.Value() : "<null>"; }
std::string Text(const TNullableBool& V) {
  return V.HasValue() ? (V.Value() ? "True" : "False") : "<null>";
}
std::string Text(const TNullableU32& V) {
  return V.HasValue() ? std::to_string(V.Value()) : "<null>";
}
std::string Text(const TNullableU16& V) {
  return V.HasValue() ? std::to_string(V.Value()) : "<null>";
}
std::string Text(const TNullableDate& V) {
  if (!V.HasValue()) return "<null>";
  const TDateTime& W = V.Value();
  char Buf[40];
  // Milliseconds are scaled to a six-digit fraction, so 7 becomes 007000; the +000 offset is fixed
  // text.
  std::snprintf(Buf, sizeof(Buf), "%04d%02d%02d%02d%02d%02d.%06d+000", W.Year, W.Month, W.Day,
                W.Hour, W.Minute, W.Second, W.Millisecond * 1000);
  return Buf;
}
template <typename T>
std::string Text(const std::vector<TNullable<T>>& Items) {
  std::string Result = "[";
  for (size_t I = 0; I < Items.size(); ++I) Result += (I ? "," : "") + Text(Items[I]);
  return Result + "]";
}

}  // namespace

nlohmann::ordered_json PrinterInfoToJSON(const TExtendedInfoPrinter& Info) {
  nlohmann::ordered_json Object = nlohmann::ordered_json::object();
#define ZELVIO_PRINTER_FIELD(Kind, Name, Key) Object[Key] = ToJson(Info.Name);
  ZELVIO_PRINTER_FIELDS(ZELVIO_PRINTER_FIELD)
#undef ZELVIO_PRINTER_FIELD
  return Object;
}

std::optional<std::string> PrinterPropertyText(const TExtendedInfoPrinter& Info,
                                               const std::string& Property) {
// #Name makes the member name the string to match, so PortName is found but the JSON key port-name
// is not; letter case counts.
#define ZELVIO_PRINTER_FIELD(Kind, Name, Key) \
  if (Property == #Name) return Text(Info.Name);
  ZELVIO_PRINTER_FIELDS(ZELVIO_PRINTER_FIELD)
#undef ZELVIO_PRINTER_FIELD
  return std::nullopt;
}

}  // namespace zelvio
