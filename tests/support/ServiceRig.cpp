#include "support/ServiceRig.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/PolicyFile.h"
#include "core/KorUtils.h"
#include "support/TestCert.h"

namespace zelvio::test {

TServiceRig::TServiceRig(const std::string& AllowList, const std::string& BlockList,
                         const std::function<void(TServiceConfig&)>& Configure)
    : HomeEnv("HOME", Home.Path().c_str()),
      DataEnv("XDG_DATA_HOME", (Home / "data").c_str()),
      TmpEnv("TMPDIR", (Home / "tmp").c_str()),
      // The private folder goes into the rig's temporary folder.
      RuntimeEnv("XDG_RUNTIME_DIR", nullptr) {
  ForceDirectories(DataFolder());
  ForceDirectories(Home / "tmp");
  WriteFile(DataFolder() + "allow_list", AllowList);
  WriteFile(DataFolder() + "block_list", BlockList);
  // Created and started on the main thread, as the program does.
  Loop.Main().Invoke([this, &Configure] {
    TServiceConfig Config = ReadServiceConfig(nullptr, CurrentPolicy(), 0);
    if (Configure) Configure(Config);
    Service = std::make_unique<TService>(Log, Loop.Main(), Dialogs, 0, std::move(Config));
    Service->Start(TestServerCertStore());
  });
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((BoundPort = Service->Port()) == 0) {
    if (std::chrono::steady_clock::now() > Deadline)
      throw std::runtime_error("the service did not start listening:\n" + Log.All());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TServiceRig::~TServiceRig() { Stop(); }

void TServiceRig::Stop() {
  if (Stopped) return;
  // Set first, so the destructor does nothing more after an explicit Stop.
  Stopped = true;
  Loop.Main().Invoke([this] { Service->Stop(); });
  Service.reset();
}

std::vector<std::string> TServiceRig::BufferFiles() const {
  std::vector<std::string> Names;
  // The service's private folder inside the rig's temporary folder.
  // The service's private folder: the one the service in this process uses.
  std::string Private;
  try {
    Private = TempFolder();
  } catch (const std::exception&) {
    return Names;
  }
  for (const auto& E : std::filesystem::directory_iterator(Private))
    if (E.path().filename().string().rfind("tmpfile", 0) == 0)
      Names.push_back(E.path().filename().string());
  return Names;
}

}  // namespace zelvio::test
