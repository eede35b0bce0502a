/*
 * Keeps the settings as attributes of an XML tree in memory and writes the file as they change.
 * Loading happens once, in the constructor; after that getters look values up through Find, and
 * setters edit the tree, set Modified and call Save before they release Lock. Find and Save take
 * no lock themselves, so their callers must hold it. The free functions at the end act on one
 * shared object, which InitConfig has to create first.
 */
#include "core/Settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "core/AtomicFile.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"

namespace zelvio {

namespace {

const char* const RootName = "CONFIG";

// "a/b/c" -> elements {"a", "b"} and attribute "c".
void SplitKey(const std::string& Key, std::vector<std::string>& Path, std::string& Attribute) {
  Path.clear();
  size_t Start = 0;
  for (size_t Slash; (Slash = Key.find('/', Start)) != std::string::npos; Start = Slash + 1)
    Path.push_back(Key.substr(Start, Slash - Start));
  // A key without a slash leaves Path empty, so its attribute sits on the root element itself.
  Attribute = Key.substr(Start);
}

bool FileExists(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0;
}

// "zelv.config.damaged-20250131-142501" (a number is added when taken).
std::string DamagedName(const std::string& File) {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Stamp[32];
  std::strftime(Stamp, sizeof(Stamp), "%Y%m%d-%H%M%S", &Local);
  std::string Name = File + ".damaged-" + Stamp;
  // Two damaged files within the same second get the plain stamp and then the stamp with "-2".
  for (int N = 2; FileExists(Name); ++N)
    Name = File + ".damaged-" + Stamp + "-" + std::to_string(N);
  return Name;
}

std::unique_ptr<TSettings> Current;

}  // namespace

// Any other text, such as "1" or "yes", is refused and leaves Value untouched; GetBool then
// answers with its default.
bool ParseConfigBool(const std::string& Text, bool& Value) {
  const std::string Lower = AsciiLower(Text);
  if (Lower == "true") {
    Value = true;
    return true;
  }
  if (Lower == "false") {
    Value = false;
    return true;
  }
  return false;
}

bool ParseConfigInt(const std::string& Text, int& Value) {
  size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) Negative = Text[I++] == '-';
  // Empty text and a lone sign are refused. GetInt relies on this, since it passes "" for a
  // missing key.
  if (I == Text.size()) return false;
  long long N = 0;
  for (; I < Text.size(); ++I) {
    if (Text[I] < '0' || Text[I] > '9') return false;
    N = N * 10 + (Text[I] - '0');
    // Testing after each digit keeps N from overflowing on long input. The bound is one above
    // INT_MAX because -2147483648 has that magnitude; "+2147483648" gets past this line and is
    // refused by the range test below.
    if (N > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (Negative) N = -N;
  if (N < INT_MIN || N > INT_MAX) return false;
  Value = static_cast<int>(N);
  return true;
}

TSettings::TSettings(std::string FileName) : File(std::move(FileName)) { Load(); }

// Modified is cleared only after a write succeeds, so a change whose save threw gets another try
// here. The exception must not leave the destructor, hence the log entry.
TSettings::~TSettings() {
  try {
    std::lock_guard<std::mutex> Guard(Lock);
    Save();
  } catch (const std::exception& E) {
    ProcessLog().Error(std::string("Settings could not be saved: ") + E.what());
  }
}

void TSettings::Load() {
  Doc.Clear();
  if (FileExists(File)) {
    const std::string Text = ReadWholeFile(File);
    Doc.Parse(Text.data(), Text.size());
    const tinyxml2::XMLElement* Root = Doc.RootElement();
    if (Doc.Error() || Root == nullptr || std::string(Root->Name()) != RootName) {
      // Keep the damaged file for the user and start afresh.
      const std::string Reason =
          Doc.Error() ? Doc.ErrorStr() : "the root element is not " + std::string(RootName);
      Damaged = DamagedName(File);
      // If the rename fails, the constructor throws, so no later Save can overwrite the file that
      // was to be kept.
      if (std::rename(File.c_str(), Damaged.c_str()) != 0)
        throw std::runtime_error("Unable to rename the damaged settings file \"" + File +
                                 "\": " + std::strerror(errno));
      ProcessLog().Warning("The settings file \"" + File + "\" could not be read (" + Reason +
                           "); it was kept as \"" + Damaged + "\" and the settings start empty.");
      // Clearing drops the parse error and any root of another name; with such a root still
      // present, the block below would not add the right one.
      Doc.Clear();
    }
  }
  if (Doc.RootElement() == nullptr) {
    Doc.InsertEndChild(Doc.NewDeclaration());
    Doc.InsertEndChild(Doc.NewElement(RootName));
  }
  // The fresh declaration and root do not count as a change, so a start without a file writes
  // nothing until a value is set.
  Modified = false;
}

void TSettings::Save() {
  if (!Modified) return;
  tinyxml2::XMLPrinter Printer;
  // The printer's size includes the terminating null, so one is taken off to keep it out of the
  // file.
  Doc.Print(&Printer);
  // The file may hold the vault password: readable by its owner only.
  WriteFileAtomically(File, std::string(Printer.CStr(), Printer.CStrSize() - 1), 0600);
  // A file written by an elevated copy would belong to root, and with mode 0600 the invoking user
  // could not read it.
  OwnToInvokingUser(File);
  Modified = false;
}

// The result points into Doc and lasts only until the attribute changes, which is why GetString
// copies it before releasing Lock. Where several elements share a name, the first one is used.
const char* TSettings::Find(const std::string& Key) const {
  std::vector<std::string> Path;
  std::string Attribute;
  SplitKey(Key, Path, Attribute);
  const tinyxml2::XMLElement* E = Doc.RootElement();
  for (const auto& Part : Path) {
    if (E == nullptr) return nullptr;
    E = E->FirstChildElement(Part.c_str());
  }
  return E != nullptr ? E->Attribute(Attribute.c_str()) : nullptr;
}

std::string TSettings::GetString(const std::string& Key, const std::string& Default) const {
  std::lock_guard<std::mutex> Guard(Lock);
  const char* Value = Find(Key);
  return Value != nullptr ? std::string(Value) : Default;
}

// Lock is taken inside GetString only; locking here as well would block, because std::mutex is not
// recursive. A missing value and an unreadable one both give Default.
int TSettings::GetInt(const std::string& Key, int Default) const {
  int Value = 0;
  return ParseConfigInt(GetString(Key, ""), Value) ? Value : Default;
}

bool TSettings::GetBool(const std::string& Key, bool Default) const {
  bool Value = false;
  return ParseConfigBool(GetString(Key, ""), Value) ? Value : Default;
}

void TSettings::SetString(const std::string& Key, const std::string& Value) {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Path;
  std::string Attribute;
  SplitKey(Key, Path, Attribute);
  tinyxml2::XMLElement* E = Doc.RootElement();
  for (const auto& Part : Path) {
    tinyxml2::XMLElement* Child = E->FirstChildElement(Part.c_str());
    if (Child == nullptr) {
      Child = E->InsertNewChildElement(Part.c_str());
      Modified = true;
    }
    E = Child;
  }
  const char* Old = E->Attribute(Attribute.c_str());
  // Setting the value already stored leaves Modified alone, so Save below skips the write unless
  // an earlier change is still unsaved.
  if (Old == nullptr || Value != Old) {
    E->SetAttribute(Attribute.c_str(), Value.c_str());
    Modified = true;
  }
  Save();
}

void TSettings::SetBool(const std::string& Key, bool Value) {
  SetString(Key, Value ? "True" : "False");
}

void TSettings::Delete(const std::string& Key) {
  std::lock_guard<std::mutex> Guard(Lock);
  std::vector<std::string> Path;
  std::string Attribute;
  SplitKey(Key, Path, Attribute);
  std::vector<tinyxml2::XMLElement*> Chain{Doc.RootElement()};
  for (const auto& Part : Path) {
    tinyxml2::XMLElement* Child = Chain.back()->FirstChildElement(Part.c_str());
    if (Child == nullptr) break;
    Chain.push_back(Child);
  }
  // Chain holds the root plus each element found, so for "a/b/c" it needs three entries; fewer
  // means part of the path is missing and there is nothing to delete.
  if (Chain.size() == Path.size() + 1 && Chain.back()->Attribute(Attribute.c_str()) != nullptr) {
    Chain.back()->DeleteAttribute(Attribute.c_str());
    Modified = true;
    // Remove the elements of the path that are left empty, never the root.
    for (size_t I = Chain.size() - 1; I > 0; --I) {
      tinyxml2::XMLElement* E = Chain[I];
      // Going from the innermost element outwards lets a parent become empty in its turn: once b
      // is gone, a goes too, unless it has an attribute or another child, which ends the loop.
      if (E->FirstAttribute() != nullptr || !E->NoChildren()) break;
      Chain[I - 1]->DeleteChild(E);
    }
  }
  Save();
}

// The old object has to be gone before the new one is built, or the new one would read the file
// ahead of that last save. References obtained from Settings() dangle after this call, so no other
// thread may be using one.
void InitConfig() {
  const std::string Folder = GetConfigFolder();
  ForceUserDirectories(Folder);
  Current.reset();  // a replaced object saves what it still holds first
  Current = std::make_unique<TSettings>(Folder + "zelv.config");
}

TSettings& Settings() {
  if (!Current) throw std::logic_error("InitConfig() was not called");
  return *Current;
}

std::string GetConfigString(const std::string& Key, const std::string& Default) {
  return Settings().GetString(Key, Default);
}
int GetConfigInt(const std::string& Key, int Default) { return Settings().GetInt(Key, Default); }
bool GetConfigBool(const std::string& Key, bool Default) {
  return Settings().GetBool(Key, Default);
}
void SetConfigString(const std::string& Key, const std::string& Value) {
  Settings().SetString(Key, Value);
}
void SetConfigBool(const std::string& Key, bool Value) { Settings().SetBool(Key, Value); }
void DeleteConfigValue(const std::string& Key) { Settings().Delete(Key); }

}  // namespace zelvio
