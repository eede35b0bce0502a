// The spooler job names of job files, and the keys of destinations.
#include <gtest/gtest.h>

#include "printjobs/ClientPrintPrinterParser.h"
#include "printjobs/PrintRequest.h"

namespace zelvio {
namespace {

// Two tables of cases check text results: the job name PlainJobName gives for an entry and its
// file type, and the key of the destination built from a printer description. For ftZIP the two
// leading comma fields go and later commas stay, so "2,3,report, final.pdf" becomes "report,
// final.pdf". An entry without fields, such as "odd", passes unchanged.
TEST(PrintRequestTest, AJobIsNamedAfterItsFileWithoutFieldsAndMarkers) {
  const struct {
    const char* Entry;
    TFileType Type;
    const char* Name;
  } Cases[] = {
      {"1,1,secret-invoice-4711.wtxt", ftZIP, "secret-invoice-4711.wtxt"},
      {"2,3,report, final.pdf", ftZIP, "report, final.pdf"},
      {"1,1,label PW=2 PH=1 PX=0.5 PY=0.5.png", ftZIP, "label.png"},
      {"1,1,photo PO=L.jpg", ftZIP, "photo.jpg"},
      {"1,1,PW=2.png", ftZIP, "PW=2.png"},              // nothing but markers: kept as it is
      {"1,1,notes PW=2.txt", ftZIP, "notes PW=2.txt"},  // markers mean something to pictures only
      {"raw", ftRaw, "raw"},
      {"odd", ftZIP, "odd"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(PlainJobName(Case.Entry, Case.Type), Case.Name) << Case.Entry;
}

// Keys are compared as text, so one destination must have one spelling: names and hosts come out
// in lower case and a bare port gains "/dev/". An installed printer with an empty name shares the
// default printer's key, and ip wins over dns.
TEST(PrintRequestTest, TargetsNameTheirDestinations) {
  const struct {
    const char* Json;
    const char* Key;
  } Cases[] = {
      {R"({"type":0})", "default"},
      {R"({"type":1,"name":"Office"})", "queue:office"},
      {R"({"type":1,"name":""})", "default"},
      {R"({"type":5})", "user-selected"},
      {R"({"type":2,"port":"lp0"})", "parallel:/dev/lp0"},
      {R"({"type":3,"port":"ttyUSB0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
       "serial:/dev/ttyUSB0"},
      {R"({"type":4,"dns":"Printer.Local","port":9100})", "network:printer.local:9100"},
      {R"({"type":4,"ip":"10.0.0.5","dns":"x","port":9100})", "network:10.0.0.5:9100"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(CreatePrinterTarget(nlohmann::json::parse(Case.Json))->Destination().Key(), Case.Key)
        << Case.Json;
}

}  // namespace
}  // namespace zelvio
