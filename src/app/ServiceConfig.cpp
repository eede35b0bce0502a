#include "app/ServiceConfig.h"

#include <cstdlib>
#include <type_traits>

#include "core/Settings.h"

namespace zelvio {

namespace {

// A setting: the administrator's policy's value, else the user's, else
// Default (also for a number that is not positive).
class TReader {
 public:
  TReader(const TSettings* Settings, const TPolicy& Policy) : Settings(Settings), Policy(Policy) {}

  template <class T>
  T Value(const char* Key, T Default) const {
    if (const auto Fixed = Policy.Limits.find(Key); Fixed != Policy.Limits.end()) {
      if constexpr (std::is_same_v<T, bool>)
        return Fixed->second != 0;
      else if (Fixed->second > 0)
        return static_cast<T>(Fixed->second);
    }
    return User(Key, Default);
  }

  // The user's setting alone (the policy does not set it).
  template <class T>
  T User(const char* Key, T Default) const {
    if (Settings == nullptr) return Default;
    if constexpr (std::is_same_v<T, bool>) {
      return Settings->GetBool(Key, Default);
    } else {
      const int Read = Settings->GetInt(Key, static_cast<int>(Default));
      return Read > 0 ? static_cast<T>(Read) : Default;
    }
  }

  std::string Text(const char* Key) const {
    return Settings != nullptr ? Settings->GetString(Key, "") : std::string();
  }

 private:
  const TSettings* Settings;
  const TPolicy& Policy;
};

}  // namespace

TServiceConfig ReadServiceConfig(const TSettings* Settings, const TPolicy& Policy,
                                 uint16_t ServicePort) {
  const TReader R(Settings, Policy);
  TServiceConfig C;
  C.ExtraDevicePaths = R.Text("ExtraDevicePaths");
  C.SerialOpenTimeout = std::chrono::seconds(R.Value("SerialOpenTimeoutSeconds", 180));
  C.SerialWriteLimit = static_cast<size_t>(R.Value("SerialWriteQueueLimitKiB", 1024)) * 1024;
  C.ScanTimeout = std::chrono::seconds(R.Value("ScanTimeoutSeconds", 120));
  C.MaxPrintThreads = static_cast<size_t>(R.Value("MaxPrintThreads", 4));
  C.PrintServerTimeout = std::chrono::seconds(R.Value("PrintServerTimeoutSeconds", 3));
  C.Renderers =
      TRendererLimits{R.Value("RendererMemoryMiB", 1024), R.Value("RendererTimeoutSeconds", 120)};

  const TPrintLimits Defaults;
  TPrintLimits& L = C.PrintLimits;
  L.MaxDescriptionBytes = static_cast<uint64_t>(R.Value("MaxDescriptionMiB", 16)) << 20;
  L.MaxPackageEntries = R.Value("MaxPackageEntries", Defaults.MaxPackageEntries);
  L.MaxExtractedBytes = static_cast<uint64_t>(R.Value("MaxExtractedMiB", 1024)) << 20;
  L.MaxCompressionRatio = R.Value("MaxCompressionRatio", Defaults.MaxCompressionRatio);
  L.MaxCopies = R.Value("MaxCopies", Defaults.MaxCopies);
  L.MaxPicturePixels = static_cast<uint64_t>(R.Value("MaxPictureMegapixels", 100)) * 1'000'000;
  L.MaxTextWordBytes = static_cast<uint64_t>(R.Value("MaxTextWordBytes", 16 * 1024));
  L.MaxTextLineBytes = static_cast<uint64_t>(R.Value("MaxTextLineBytes", 1024 * 1024));
  L.MaxTextPages = R.Value("MaxTextPages", Defaults.MaxTextPages);

  // The longest an office document's conversion may take, and an HTML
  // document's load, layout and print, in seconds.
  C.Office.Timeout = std::chrono::seconds(R.User("OfficeTimeoutSeconds", 120));
  C.Html.Timeout = std::chrono::seconds(R.User("HtmlTimeoutSeconds", 60));

  C.ListenOnNetwork = R.Value("ListenOnNetwork", false) && !Policy.ForbidListenOnNetwork;
  C.MaxPages = static_cast<size_t>(R.Value("MaxPages", 256));
  C.SendQueueLimit = static_cast<uint64_t>(R.Value("SendQueueLimitMiB", 64)) << 20;
  C.SendTimeout = std::chrono::seconds(R.Value("SendTimeoutSeconds", 30));
  C.SendQueueTotalLimit = static_cast<uint64_t>(R.Value("SendQueueTotalMiB", 1024)) << 20;
  C.ProbePort = Policy.ForbidPlainProbe ? 0 : ProbePort(ServicePort, Settings);

  TPageLimits& P = C.PageLimits;
  P.Json.MaxMembers = static_cast<size_t>(R.Value("MaxJsonMembers", 1000));
  P.Json.MaxElements = static_cast<size_t>(R.Value("MaxJsonElements", 100000));
  P.Subscriptions = static_cast<size_t>(R.Value("MaxSubscriptionsPerPage", 1000));
  P.Lists = static_cast<size_t>(R.Value("MaxListRequestsPerPage", 8));
  P.Scans = static_cast<size_t>(R.Value("MaxScansPerPage", 4));
  P.SerialSessions = static_cast<size_t>(R.Value("MaxSerialSessionsPerPage", 16));
  P.PrintJobs = static_cast<size_t>(R.Value("MaxPrintJobsPerPage", 100));
  return C;
}

uint16_t ProbePort(uint16_t ServicePort, const TSettings* Settings) {
  if (const char* Env = std::getenv("ZELVIO_PROBE_PORT")) {
    char* End = nullptr;
    const long Value = std::strtol(Env, &End, 10);
    if (End != Env && *End == '\0' && Value >= 0 && Value <= 65535)
      return static_cast<uint16_t>(Value);
  }
  // A service on another port than the usual one has no probe port unless
  // its settings name one: two services must not contend for one port.
  const int Default = ServicePort == 23443 ? 23444 : 0;
  const int Value = Settings != nullptr ? Settings->GetInt("ProbePort", Default) : Default;
  return Value >= 0 && Value <= 65535 ? static_cast<uint16_t>(Value) : 0;
}

}  // namespace zelvio
