// The lpoptions writer: a person's default printer, as lp and lpr read it.
#include <cups/cups.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/KorUtils.h"
#include "platform/linux/cups/CupsPrinter.h"

namespace zelvio {

bool TCupsPrinter::SetDefaultPrinterByProfile(const std::string& Name) {
  if (Trim(Name).empty()) return false;
  cups_dest_t* Dest = cupsGetNamedDest(RequestHttp(), Name.c_str(), nullptr);
  if (Dest == nullptr) return false;
  std::string CupsName = Dest->name;
  cupsFreeDests(1, Dest);
  const char* Home = std::getenv("HOME");
  if (Home == nullptr || *Home == '\0') return false;

  // lpoptions: "Dest name[/instance] options" lines; the one "Default" line
  // names the default. The old default becomes a Dest line with its options.
  std::filesystem::path Folder = std::filesystem::path(Home) / ".cups";
  std::filesystem::path File = Folder / "lpoptions";
  std::vector<std::string> Lines;
  bool Found = false;
  {
    std::ifstream In(File);
    std::string Line;
    while (std::getline(In, Line)) {
      std::istringstream Words(Line);
      std::string Kind, DestName;
      Words >> Kind >> DestName;
      std::string Lower = AsciiLower(Kind);
      if (Lower == "default" || Lower == "dest") {
        std::string Rest;
        std::getline(Words, Rest);
        bool IsThis = AsciiLower(DestName) == AsciiLower(CupsName);
        Lines.push_back(std::string(IsThis ? "Default " : "Dest ") + DestName + Rest);
        Found = Found || IsThis;
      } else {
        Lines.push_back(Line);
      }
    }
  }
  if (!Found) Lines.push_back("Default " + CupsName);
  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  std::filesystem::path Temp = File;
  Temp += ".tmp";
  {
    std::ofstream Out(Temp, std::ios::trunc);
    for (const auto& Line : Lines) Out << Line << '\n';
    if (!Out) return false;
  }
  std::filesystem::rename(Temp, File, Ec);
  return !Ec;
}

}  // namespace zelvio
