#pragma once
// The pause of a manual two-sided job: a box "Duplex" asks the person to
// turn the printed sheets over, and the printing thread waits until it is
// closed (headless: taken as confirmed and logged).
#include <string>

namespace zelvio {

class TMainThread;
class TUserInterface;

class TDuplexUtil {
 public:
  // Main shows the box through Ui (null: the headless one); without a main
  // thread nobody is asked and the box counts as closed.
  explicit TDuplexUtil(TMainThread* Main = nullptr, TUserInterface* Ui = nullptr)
      : Main(Main), Ui(Ui) {}

  // Any thread but the main thread. An empty Text shows the standard text.
  void ShowDuplexMessage(const std::string& Text);

 private:
  TMainThread* Main;
  TUserInterface* Ui;
};

}  // namespace zelvio
