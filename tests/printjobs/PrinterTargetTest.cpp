// Reading and checking printer descriptions.
#include <gtest/gtest.h>

#include "printjobs/ClientPrintPrinterParser.h"

namespace zelvio {
namespace {

// Turns the outcome of CreatePrinterTarget into text, so that accepted and refused descriptions
// fit in one table: a refusal gives its message, an accepted description the empty string. Only
// std::runtime_error is caught, so malformed JSON or another kind of exception fails the test
// instead of passing for a refusal. A second test reads the members of an accepted description
// back from the object.
std::string RefusalOf(const char* Json) {
  try {
    CreatePrinterTarget(nlohmann::json::parse(Json));
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

// The serial rows mark the edges of the ranges: flow_control 3, parity 4 and stop_bits 2 are
// accepted together, then 4, 5 and 3 are refused one at a time with the other members valid. A
// missing member is refused like a bad one. Duplex differs: the number 4 is refused, while the
// text "4" has the wrong type and falls back to the default.
TEST(PrinterTargetTest, DescriptionsAreCheckedMemberByMember) {
  const std::string Type = "ClientPrintJob parsing error: Invalid printer type";
  const std::string Serial = "SerialPrinter required parameters were not specified or are invalid";
  const std::string Network = "NetworkPrinter required parameters were not specified.";
  const struct {
    const char* Json;
    std::string Refusal;
  } Cases[] = {
      {R"({})", Type},
      {R"({"type":"1"})", Type},
      {R"({"type":6})", Type},
      {R"({"type":-1})", Type},
      {R"({"type":1.9})", Type},  // a fraction is not a number of the table
      {R"({"type":0.0})", ""},
      {R"({"type":1,"duplex":1.5})", ""},  // of another type: the default
      {R"([1])", Type},
      {R"({"type":0})", ""},
      {R"({"type":5})", ""},
      {R"({"type":1,"duplex":4})", "Invalid values"},
      {R"({"type":1,"duplex":"4"})", ""},
      {R"({"type":2})", "ParallelPrinter: Port Name is required"},
      {R"({"type":2,"port":"/dev/usb/lp0"})", ""},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"data_bits":0,"flow_control":3,"parity":4,"stop_bits":2})",
       ""},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"data_bits":0,"flow_control":4,"parity":0,"stop_bits":0})",
       Serial},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"data_bits":4,"flow_control":0,"parity":0,"stop_bits":0})",
       Serial},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":5,"stop_bits":0})",
       Serial},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":3})",
       Serial},
      {R"({"type":3,"port":"ttyS1","baud_rate":9600,"flow_control":0,"parity":0,"stop_bits":0})",
       Serial},
      {R"({"type":3,"port":"","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
       Serial},
      {R"({"type":3,"port":"ttyS1","data_bits":0,"flow_control":0,"parity":0,"stop_bits":0})",
       Serial},
      {R"({"type":4,"dns":"printer.local","port":9100})", ""},
      {R"({"type":4,"ip":"127.0.0.1"})", Network},
      {R"({"type":4,"port":9100})", Network},
  };
  for (const auto& Case : Cases) EXPECT_EQ(RefusalOf(Case.Json), Case.Refusal) << Case.Json;
}

TEST(PrinterTargetTest, InstalledPrinterKeepsWhatItRead) {
  const auto Target = CreatePrinterTarget(nlohmann::json::parse(
      R"({"type":1,"name":"Office","duplex":2,"paper":"A4","tray":"Manual","use_default":true})"));
  // A cast to a reference throws std::bad_cast when the factory made another type, so the checks
  // below cannot read through a null pointer.
  const auto& Installed = dynamic_cast<const TInstalledPrinter&>(*Target);
  EXPECT_EQ(Installed.Name, "Office");
  EXPECT_EQ(Installed.Duplex, doDuplexLongEdge);
  EXPECT_EQ(Installed.PaperName, "A4");
  EXPECT_EQ(Installed.TrayName, "Manual");
  EXPECT_TRUE(Installed.UseDefaultIfNotExist);
  EXPECT_TRUE(Installed.IsSpoolerTarget());
}

}  // namespace
}  // namespace zelvio
