#pragma once
// A user interface for tests that keeps every dialog open until the test
// answers it, and notes what was shown and whether on the main thread
// (Main). The test hands it to what it tests (the rig, the handler
// services, the job services). Stands in for the desktop, which has its own
// tests under Xvfb.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/MainThread.h"
#include "core/UserInterface.h"

namespace zelvio::test {

class TManualUi : public TUserInterface {
 public:
  struct TShown {
    std::string Title, Text;  // Text is the site key for an ask dialog
    TDialogKind Kind = TDialogKind::dkPlain;
    unsigned Buttons = 0;
    bool Ask = false;
    bool OnMain = false;
    size_t FramesBefore = 0;  // what FrameCount said when it was shown
  };

  // Answer, when set, answers message boxes at once with that button.
  explicit TManualUi(std::optional<TDialogButton> Answer = std::nullopt,
                     TMainThread* Main = nullptr)
      : Main(Main), AutoAnswer(Answer) {}

  // The main thread, for TShown::OnMain (null: never on it).
  TMainThread* Main;

  // Called when a box is shown, for FramesBefore.
  std::function<size_t()> FrameCount;

  void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                        unsigned Buttons, TMessageDone Done) override {
    {
      std::lock_guard Guard(Lock);
      Shown.push_back({Title, Text, Kind, Buttons, false, OnMain(), FrameCount ? FrameCount() : 0});
      if (!AutoAnswer) {
        Boxes.push_back(std::move(Done));
        return;
      }
    }
    if (Done) Done(*AutoAnswer);
  }
  void AskSiteAsync(const std::string& SiteKey, TSiteDone Done) override {
    std::lock_guard Guard(Lock);
    Shown.push_back({"Zelvio", SiteKey, TDialogKind::dkConfirmation, 0, true, OnMain(), 0});
    Asks.push_back(std::move(Done));
  }

  std::vector<TShown> Snapshot() {
    std::lock_guard Guard(Lock);
    return Shown;
  }
  size_t OpenAsks() {
    std::lock_guard Guard(Lock);
    return Asks.size();
  }
  // Answers the oldest open ask dialog (main thread, as the desktop does).
  void AnswerAsk(bool Allow, bool Remember = false) {
    TSiteDone Done;
    {
      std::lock_guard Guard(Lock);
      Done = std::move(Asks.front());
      Asks.erase(Asks.begin());
    }
    if (Done) Done(Allow, Remember);
  }
  // Answers the oldest open message box.
  void AnswerBox(TDialogButton Pressed) {
    TMessageDone Done;
    {
      std::lock_guard Guard(Lock);
      Done = std::move(Boxes.front());
      Boxes.erase(Boxes.begin());
    }
    if (Done) Done(Pressed);
  }

 private:
  bool OnMain() const { return Main != nullptr && Main->IsMainThread(); }

  const std::optional<TDialogButton> AutoAnswer;
  std::mutex Lock;
  std::vector<TShown> Shown;
  std::vector<TMessageDone> Boxes;
  std::vector<TSiteDone> Asks;
};

}  // namespace zelvio::test
