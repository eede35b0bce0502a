#pragma once
// The service's persistent settings: attributes of the root element CONFIG
// of the XML file "zelv.config" in the configuration folder. Reads take a
// default; every change is written to disk at once. A key may name nested
// elements with "/" ("a/b/c" is attribute c of element b inside a).
//
// Any thread: one lock guards the document (the certificate renewal reads
// it on its own thread).
#include <tinyxml2.h>

#include <memory>
#include <mutex>
#include <string>

namespace zelvio {

class TSettings {
 public:
  // Attaches the file: parses it when it exists, otherwise starts an empty
  // CONFIG document in memory (the file is written at the first change).
  // A file that is not well-formed XML is renamed aside and logged; the
  // settings then start empty. A file that cannot be read throws.
  explicit TSettings(std::string FileName);
  ~TSettings();  // writes what is still unsaved; never throws
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  const std::string& FileName() const { return File; }
  // The name the damaged file was moved to at load; empty when it was fine.
  const std::string& DamagedFileName() const { return Damaged; }

  std::string GetString(const std::string& Key, const std::string& Default) const;
  int GetInt(const std::string& Key, int Default) const;
  bool GetBool(const std::string& Key, bool Default) const;
  // Throw std::runtime_error when the file cannot be written.
  void SetString(const std::string& Key, const std::string& Value);
  void SetBool(const std::string& Key, bool Value);
  void Delete(const std::string& Key);

 private:
  void Load();
  void Save();
  const char* Find(const std::string& Key) const;

  mutable std::mutex Lock;
  std::string File;
  std::string Damaged;
  tinyxml2::XMLDocument Doc;
  bool Modified = false;
};

// Builds the configuration folder (created with its parents when missing)
// and attaches the process-wide settings to its "zelv.config". Calling it
// again replaces the settings object (tests point HOME elsewhere first).
void InitConfig();
// The process-wide settings; InitConfig() first.
TSettings& Settings();

std::string GetConfigString(const std::string& Key, const std::string& Default);
int GetConfigInt(const std::string& Key, int Default);
bool GetConfigBool(const std::string& Key, bool Default);
void SetConfigString(const std::string& Key, const std::string& Value);
void SetConfigBool(const std::string& Key, bool Value);
void DeleteConfigValue(const std::string& Key);

// Value parsing of the file's encodings: "True"/"False" in any letter case,
// decimal integers. Nothing when the text is not such a value.
bool ParseConfigBool(const std::string& Text, bool& Value);
bool ParseConfigInt(const std::string& Text, int& Value);

}  // namespace zelvio
