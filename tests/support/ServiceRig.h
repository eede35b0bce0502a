#pragma once
// The whole service in the test process, as a page meets it: TService on a
// free port with the tests' certificate, a GLib loop on a thread playing the
// main thread, and a private home (data folder with the site lists, and the
// temporary folder of the connections' buffer files). The service gets the
// configuration's defaults (Configure may change them) and the rig's user
// interface: the headless one unless the test puts in its own (TUsingUi).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Service.h"
#include "core/UserInterface.h"
#include "support/MainLoopThread.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zelvio::test {

class TServiceRig {
 public:
  // The site lists as the test wants them (lines end in CR LF, as the
  // program writes them). The origin WsTestClient::Connect sends by default,
  // https://page.example, is allowed.
  explicit TServiceRig(const std::string& AllowList = "page.example\r\n",
                       const std::string& BlockList = "blocked.example\r\n",
                       const std::function<void(TServiceConfig&)>& Configure = nullptr);
  ~TServiceRig();  // stops the service when the test did not
  TServiceRig(const TServiceRig&) = delete;
  TServiceRig& operator=(const TServiceRig&) = delete;

  uint16_t Port() const { return BoundPort; }
  // The listener's connections; 0 once every connection has ended, and
  // after Stop.
  size_t ConnectionCount() const { return Service ? Service->ConnectionCount() : 0; }
  bool WatchersSubscribed() const { return Service && Service->WatchersSubscribed(); }
  // The ordered stop, on the main thread as the program's exit does it.
  void Stop();
  // Runs Work on the service's main thread and waits for it.
  void OnMain(const std::function<void()>& Work) { Loop.Main().Invoke(Work); }
  TMainThread& Main() { return Loop.Main(); }
  // Any thread. The user interface the service shows its dialogs with from
  // now on; null: the headless one again.
  void UseUi(TUserInterface* Ui) { Dialogs.Target = Ui; }
  // The devices' settings of the running service; change them on the main
  // thread (OnMain). AllowDevice lists a path (a pseudo-terminal, a FIFO)
  // in its extra device paths, as the setting "ExtraDevicePaths" does.
  TDeviceServices& Devices() { return Service->Devices(); }
  // Main thread. The bounds of pages that connect from now on.
  TPageLimits& PageBounds() { return Service->PageBounds(); }
  // Any thread. Where the service draws documents (its limits may be changed).
  TRendererPool& Renderers() { return Service->Renderers(); }
  // Any thread. The service's kept LibreOffice and Chromium.
  TOfficeConverter& Office() { return Service->OfficeConverter(); }
  THtmlConverter& Html() { return Service->HtmlConverter(); }
  void AllowDevice(const std::string& Path) { Service->Devices().Access->Allow(Path); }
  // The buffer files of the connections in the private temporary folder.
  std::vector<std::string> BufferFiles() const;
  std::string DataFolder() const { return Home / "data/.korvane/zelv/"; }

  TTempDir Home;
  TRecordingLog Log;

 private:
  // The service's user interface: whatever the test put in, else headless.
  struct TRigUi : TUserInterface {
    std::atomic<TUserInterface*> Target{nullptr};
    TUserInterface& Now() {
      TUserInterface* T = Target.load();
      return T != nullptr ? *T : HeadlessUserInterface();
    }
    void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                          unsigned Buttons, TMessageDone Done) override {
      Now().ShowMessageAsync(Title, Text, Kind, Buttons, std::move(Done));
    }
    void ShowErrorNotice(const std::string& Title, const std::string& Text) override {
      Now().ShowErrorNotice(Title, Text);
    }
    void AskSiteAsync(const std::string& SiteKey, TSiteDone Done) override {
      Now().AskSiteAsync(SiteKey, std::move(Done));
    }
    void ShowPrintDialogAsync(TPrintDialogDone Done) override {
      Now().ShowPrintDialogAsync(std::move(Done));
    }
  };
  TRigUi Dialogs;
  TScopedEnv HomeEnv, DataEnv, TmpEnv, RuntimeEnv;
  TMainLoopThread Loop;
  std::unique_ptr<TService> Service;
  uint16_t BoundPort = 0;
  bool Stopped = false;
};

// The rig's service shows its dialogs with Ui while this lives.
class TUsingUi {
 public:
  TUsingUi(TServiceRig& Rig, TUserInterface& Ui) : Rig(Rig) { Rig.UseUi(&Ui); }
  ~TUsingUi() { Rig.UseUi(nullptr); }
  TUsingUi(const TUsingUi&) = delete;
  TUsingUi& operator=(const TUsingUi&) = delete;

 private:
  TServiceRig& Rig;
};

}  // namespace zelvio::test
