// The HTML conversion: one Chromium kept running (THtmlInstance), spoken to
// over --remote-debugging-pipe (TBrowser: requests on its descriptor 3,
// answers and events on 4, each message JSON ended by a NUL byte), so that
// no TCP port is opened at all. A document gets a browser context of its
// own, a page in it, every request of the page paused and judged
// (Fetch.requestPaused: only files under the document's folder go on), a
// navigation, the load event, the fonts, then Page.printToPDF as a stream
// read in pieces (IO.read), so that the service never holds the whole PDF.
//
// Chromium runs under the child guard of core/Process.h (ended with the
// service however it ends), in a user and network namespace of its own when
// the kernel allows one: there it is not root, so its own sandbox runs, and
// it has no network. Without the namespaces it runs with its sandbox when
// it can (not as root) and the request filter and its flags keep it off
// the network.
#include "printjobs/HtmlConverter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/NoSigPipe.h"
#include "core/Process.h"
#include "core/WorkQueue.h"

namespace zelvio {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The browser started for Program (empty: Debian's chromium).
std::string BrowserProgram(const std::string& Program) {
  if (!Program.empty()) return Program;
  std::error_code Ec;
  // Debian's /usr/bin/chromium is a shell script that adds the flags of
  // /etc/chromium.d; the browser itself takes only ours.
  if (fs::exists("/usr/lib/chromium/chromium", Ec)) return "/usr/lib/chromium/chromium";
  return "chromium";
}

// A time-out of a DevTools call (the document's whole time is over).
class EHtmlTimeout : public EHtmlConverter {
 public:
  using EHtmlConverter::EHtmlConverter;
};

// A file: URL of an absolute path.
std::string FileUrl(const std::string& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Url = "file://";
  for (const unsigned char C : Path) {
    if (std::isalnum(C) || C == '/' || C == '-' || C == '_' || C == '.' || C == '~' || C == ',') {
      Url += static_cast<char>(C);
    } else {
      Url += '%';
      Url += Hex[C >> 4];
      Url += Hex[C & 15];
    }
  }
  return Url;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

// Whether a page whose document lies in Folder may load Url: data: and blob: URLs and
// files under Folder (no host, no ".." left after decoding). Exposed for
// the tests through the declaration in the test.
bool HtmlRequestAllowed(const std::string& Url, const std::string& Folder) {
  // Data the page holds or made itself reaches nothing.
  if (Url.rfind("data:", 0) == 0 || Url.rfind("blob:", 0) == 0) return true;
  if (Url.rfind("file:///", 0) != 0 || Folder.empty()) return false;
  std::string Path;
  const std::string Rest = Url.substr(7);
  for (size_t I = 0; I < Rest.size(); ++I) {
    const char C = Rest[I];
    if (C == '?' || C == '#') break;
    if (C == '%') {
      const int Hi = I + 2 < Rest.size() ? HexValue(Rest[I + 1]) : -1;
      const int Lo = Hi >= 0 ? HexValue(Rest[I + 2]) : -1;
      if (Lo < 0) return false;
      Path += static_cast<char>(Hi * 16 + Lo);
      I += 2;
    } else {
      Path += C;
    }
  }
  if (Path.find('\0') != std::string::npos || Path.find('\\') != std::string::npos) return false;
  // Chromium normalises its URLs; a path that still climbs is refused.
  for (const std::string_view Bad : {"/../", "/./", "//"})
    if (Path.find(Bad) != std::string::npos) return false;
  if (Path.ends_with("/..") || Path.ends_with("/.")) return false;
  const std::string Root = Folder.back() == '/' ? Folder : Folder + "/";
  return Path.size() > Root.size() && Path.compare(0, Root.size(), Root) == 0;
}

namespace {

// The base64 text of a DevTools answer as bytes (invalid characters end it).
std::string DecodeBase64(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size() / 4 * 3);
  uint32_t Bits = 0;
  int Count = 0;
  for (const char C : Text) {
    int V = -1;
    if (C >= 'A' && C <= 'Z') V = C - 'A';
    if (C >= 'a' && C <= 'z') V = C - 'a' + 26;
    if (C >= '0' && C <= '9') V = C - '0' + 52;
    if (C == '+') V = 62;
    if (C == '/') V = 63;
    if (C == '=' || C == '\n' || C == '\r') continue;
    if (V < 0) break;
    Bits = (Bits << 6) | static_cast<uint32_t>(V);
    if (++Count == 4) {
      Out += static_cast<char>((Bits >> 16) & 0xFF);
      Out += static_cast<char>((Bits >> 8) & 0xFF);
      Out += static_cast<char>(Bits & 0xFF);
      Bits = 0;
      Count = 0;
    }
  }
  if (Count == 3) {
    Out += static_cast<char>((Bits >> 10) & 0xFF);
    Out += static_cast<char>((Bits >> 2) & 0xFF);
  } else if (Count == 2) {
    Out += static_cast<char>((Bits >> 4) & 0xFF);
  }
  return Out;
}

// The events a conversion waits for; the others are dropped at once.
bool KeptEvent(const std::string& Method) {
  return Method == "Page.loadEventFired" || Method == "Inspector.targetCrashed";
}

// One Chromium and its DevTools pipe. Calls from any thread; the reader
// thread files the answers by id and the events by session, and answers
// each paused request of a watched session itself.
class TBrowser {
 public:
  ~TBrowser() {
    // The reader stops first, so that it never reads a descriptor that End
    // closed (and that another file may have taken since).
    Quit = true;
    if (Reader.joinable()) Reader.join();
    Child.End();
    std::error_code Ec;
    if (!Profile.empty()) fs::remove_all(Profile, Ec);
    if (!Temp.empty()) fs::remove_all(Temp, Ec);
  }

  // Starts Chromium on Profile (emptied first) and waits for its first
  // answer. False with Error set when it does not start or answer.
  // TempDir: its temporary folder, short (its singleton's socket lies
  // there, and a socket's path has at most 107 bytes).
  bool Start(const std::string& Program, const std::string& ProfileDir, const std::string& TempDir,
             bool Isolated, std::chrono::seconds Timeout, std::string& Error) {
    Profile = ProfileDir;
    Temp = TempDir;
    std::error_code Ec;
    for (const std::string& Dir : {Profile, Temp}) {
      fs::remove_all(Dir, Ec);
      fs::create_directories(Dir, Ec);
      fs::permissions(Dir, fs::perms::owner_all, Ec);
    }
    const std::string DisabledFeatures =
        std::string("--disable-features=NetworkPrediction,Translate,MediaRouter,") +
        "OptimizationHints,AutofillServerCommunication";
    std::vector<std::string> Args{Program,
                                  "--headless",
                                  "--remote-debugging-pipe",
                                  "--user-data-dir=" + Profile,
                                  "--disk-cache-dir=" + Profile + "/cache",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-gpu",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-default-apps",
                                  "--disable-domain-reliability",
                                  "--disable-client-side-phishing-detection",
                                  "--disable-breakpad",
                                  "--disable-crash-reporter",
                                  "--no-pings",
                                  "--metrics-recording-only",
                                  "--mute-audio",
                                  "--password-store=basic",
                                  "--use-mock-keychain",
                                  "--disable-quic",
                                  "--dns-prefetch-disable",
                                  "--host-resolver-rules=MAP * ~NOTFOUND",
                                  DisabledFeatures,
                                  "--hide-scrollbars",
                                  "--font-render-hinting=none"};
    // As root outside a namespace Chromium refuses its own sandbox.
    if (!Isolated && ::geteuid() == 0) Args.push_back("--no-sandbox");
    Args.push_back("about:blank");
    TProcessOptions O;
    O.Pipes = true;
    O.Isolated = Isolated;
    O.Grace = std::chrono::milliseconds(1000);
    O.Environment = {"HOME=" + Profile,
                     "XDG_CONFIG_HOME=" + Profile,
                     "XDG_CACHE_HOME=" + Profile + "/cache",
                     "TMPDIR=" + Temp,
                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                     "DBUS_SYSTEM_BUS_ADDRESS=disabled:"};
    if (!Child.Start(Args, O, Error)) return false;
    // Writes wait a bounded time for a browser that stopped reading.
    ::fcntl(Child.ToProgram(), F_SETFL, ::fcntl(Child.ToProgram(), F_GETFL) | O_NONBLOCK);
    Reader = std::thread([this] { ReadLoop(); });
    try {
      const Json Version =
          Call("Browser.getVersion", Json::object(), "", Clock::now() + Timeout).at("result");
      Product = Version.value("product", std::string());
    } catch (const std::exception& E) {
      Error = E.what();
      return false;
    }
    return true;
  }

  const std::string& ProductName() const { return Product; }

  bool Alive() {
    std::lock_guard Guard(Lock);
    return !Dead;
  }

  // Sends a command and waits for its answer until Deadline; the whole
  // answer ({"result"} or {"error"}). Raises EHtmlTimeout, or
  // EHtmlConverter when the browser has gone.
  Json Call(const std::string& Method, const Json& Params, const std::string& Session,
            Clock::time_point Deadline) {
    int Id = 0;
    {
      std::lock_guard Guard(Lock);
      if (Dead) throw EHtmlConverter("Chromium has ended");
      Id = ++NextId;
      Waiting.insert(Id);
    }
    Json Message{{"id", Id}, {"method", Method}, {"params", Params}};
    if (!Session.empty()) Message["sessionId"] = Session;
    Write(Message);
    std::unique_lock Guard(Lock);
    const bool Answered =
        Changed.wait_until(Guard, Deadline, [&] { return Dead || Answers.count(Id) != 0; });
    Waiting.erase(Id);
    if (const auto It = Answers.find(Id); It != Answers.end()) {
      Json Answer = std::move(It->second);
      Answers.erase(It);
      return Answer;
    }
    if (Dead) throw EHtmlConverter("Chromium has ended");
    (void)Answered;
    throw EHtmlTimeout(Method);
  }

  // Waits for the event Method (or a crash) of Session; the event.
  Json WaitEvent(const std::string& Session, const std::string& Method,
                 Clock::time_point Deadline) {
    std::unique_lock Guard(Lock);
    for (;;) {
      auto& Queue = Watched[Session].Events;
      while (!Queue.empty()) {
        Json Event = std::move(Queue.front());
        Queue.pop_front();
        const std::string Got = Event.value("method", std::string());
        if (Got == Method || Got == "Inspector.targetCrashed") return Event;
      }
      if (Dead) throw EHtmlConverter("Chromium has ended");
      if (Changed.wait_until(Guard, Deadline) == std::cv_status::timeout &&
          Clock::now() >= Deadline)
        throw EHtmlTimeout(Method);
    }
  }

  // The requests of Session's page are judged against Folder from now on;
  // its events so far (a blank page's load) are forgotten.
  void Watch(const std::string& Session, const std::string& Folder) {
    std::lock_guard Guard(Lock);
    Watched[Session] = TSession{Folder, {}};
  }
  void Unwatch(const std::string& Session) {
    std::lock_guard Guard(Lock);
    Watched.erase(Session);
  }

 private:
  struct TSession {
    std::string Folder;
    std::deque<Json> Events;
  };

  void Write(const Json& Message) {
    const std::string Text = Message.dump() + '\0';
    std::lock_guard Guard(WriteLock);
    const TNoSigPipe NoSignal;
    size_t Done = 0;
    const auto Deadline = Clock::now() + std::chrono::seconds(10);
    while (Done < Text.size()) {
      const ssize_t N = ::write(Child.ToProgram(), Text.data() + Done, Text.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0 && errno == EAGAIN && Clock::now() < Deadline) {
        pollfd P{Child.ToProgram(), POLLOUT, 0};
        ::poll(&P, 1, 100);
        continue;
      }
      if (N <= 0) {
        MarkDead();
        return;
      }
      Done += static_cast<size_t>(N);
    }
  }

  void MarkDead() {
    {
      std::lock_guard Guard(Lock);
      Dead = true;
    }
    Changed.notify_all();
  }

  // Files one message from the browser.
  void Dispatch(const std::string& Text) {
    Json Message = Json::parse(Text, nullptr, false);
    if (!Message.is_object()) return;
    if (const auto It = Message.find("id"); It != Message.end() && It->is_number_integer()) {
      const int Id = It->get<int>();
      {
        std::lock_guard Guard(Lock);
        // An answer nobody waits for any more (its call timed out) is dropped.
        if (Waiting.count(Id) == 0) return;
        Answers[Id] = std::move(Message);
      }
      Changed.notify_all();
      return;
    }
    const std::string Method = Message.value("method", std::string());
    const std::string Session = Message.value("sessionId", std::string());
    if (Method == "Fetch.requestPaused") {
      const Json& P = Message["params"];
      const std::string Url = P.contains("request") ? P["request"].value("url", std::string()) : "";
      std::string Folder;
      {
        std::lock_guard Guard(Lock);
        if (const auto It = Watched.find(Session); It != Watched.end()) Folder = It->second.Folder;
      }
      const bool Allowed = HtmlRequestAllowed(Url, Folder);
      Json Reply{{"id", 0}, {"sessionId", Session}};
      {
        std::lock_guard Guard(Lock);
        Reply["id"] = ++NextId;  // its answer is dropped: nobody waits for it
      }
      Reply["method"] = Allowed ? "Fetch.continueRequest" : "Fetch.failRequest";
      Reply["params"] = {{"requestId", P.value("requestId", std::string())}};
      if (!Allowed) Reply["params"]["errorReason"] = "BlockedByClient";
      Write(Reply);
      return;
    }
    if (!KeptEvent(Method)) return;
    {
      std::lock_guard Guard(Lock);
      const auto It = Watched.find(Session);
      if (It == Watched.end() || It->second.Events.size() >= 64) return;
      It->second.Events.push_back(std::move(Message));
    }
    Changed.notify_all();
  }

  void ReadLoop() {
    std::string Pending;
    char Buffer[65536];
    const int Fd = Child.FromProgram();
    while (!Quit) {
      pollfd P{Fd, POLLIN, 0};
      if (::poll(&P, 1, 200) == 0) continue;
      const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      size_t From = 0;
      for (ssize_t I = 0; I < N; ++I) {
        if (Buffer[I] != '\0') continue;
        Pending.append(Buffer + From, static_cast<size_t>(I) - From);
        Dispatch(Pending);
        Pending.clear();
        From = static_cast<size_t>(I) + 1;
      }
      Pending.append(Buffer + From, static_cast<size_t>(N) - From);
      // A message beyond any answer of ours (the PDF comes in pieces): the
      // browser is not speaking the protocol.
      if (Pending.size() > (64u << 20)) break;
    }
    MarkDead();
  }

  TChildProcess Child;
  std::string Profile, Temp;
  std::string Product;
  std::thread Reader;
  std::atomic<bool> Quit{false};
  std::mutex WriteLock;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Dead = false;
  int NextId = 0;
  std::set<int> Waiting;
  std::map<int, Json> Answers;
  std::map<std::string, TSession> Watched;
};

// The result of an answer, or its error raised as the document's.
const Json& ResultOf(const Json& Answer, const std::string& What) {
  if (const auto E = Answer.find("error"); E != Answer.end())
    throw EHtmlDocument(What + ": " + E->value("message", std::string("failed")));
  return Answer.at("result");
}

// A blank page in a browser context of its own, its requests paused.
struct TPage {
  std::string Context, Session;
};

// Makes a page; Page.Context is set as soon as there is a context, so that
// a failure further on can still throw it away.
void MakePage(TBrowser& B, Clock::time_point Deadline, TPage& Page) {
  Page.Context =
      ResultOf(B.Call("Target.createBrowserContext", Json::object(), "", Deadline), "Chromium")
          .value("browserContextId", std::string());
  const std::string Target =
      ResultOf(B.Call("Target.createTarget",
                      {{"url", "about:blank"}, {"browserContextId", Page.Context}}, "", Deadline),
               "Chromium")
          .value("targetId", std::string());
  Page.Session = ResultOf(B.Call("Target.attachToTarget", {{"targetId", Target}, {"flatten", true}},
                                 "", Deadline),
                          "Chromium")
                     .value("sessionId", std::string());
  // Until a document takes the page, nothing may load in it.
  B.Watch(Page.Session, "");
  ResultOf(B.Call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}},
                  Page.Session, Deadline),
           "Chromium");
  ResultOf(B.Call("Page.enable", Json::object(), Page.Session, Deadline), "Chromium");
}

}  // namespace

// The Chromium kept between documents: started by the first, shared by
// the documents printing at the same time, ended after IdleTime without
// one, when it stops answering, and when the service stops. Its own thread
// keeps one blank page ready for the next document and throws away the
// pages of the documents done, so that neither costs a document's time.
class THtmlInstance {
 public:
  explicit THtmlInstance(std::string Browser) : Program(BrowserProgram(Browser)) {}
  ~THtmlInstance() { Stop(); }

  // The running browser (started when none runs), and the page made ready
  // for the next document when there is one. Raises EHtmlConverter.
  std::shared_ptr<TBrowser> Acquire(std::chrono::seconds Timeout, std::optional<TPage>& Page) {
    std::unique_lock Guard(Lock);
    if (!Browser || !Browser->Alive()) {
      // One start at a time; whoever comes second finds it running.
      Guard.unlock();
      const std::lock_guard Starting(StartLock);
      Guard.lock();
      if (!Browser || !Browser->Alive()) {
        std::shared_ptr<TBrowser> Old = std::exchange(Browser, nullptr);
        Spare.reset();
        Guard.unlock();
        Old.reset();  // ended outside the lock
        std::shared_ptr<TBrowser> Started = StartBrowser(Timeout);
        Guard.lock();
        Browser = std::move(Started);
        Spare.reset();
      }
    }
    ++Busy;
    Page = std::move(Spare);
    Spare.reset();
    if (!Worker.joinable()) Worker = std::thread([this] { Work(); });
    Wake.notify_all();
    return Browser;
  }

  // A document is done with B and its page's Context (thrown away by the
  // instance's thread); Broken: B no longer answers as it should.
  void Release(const std::shared_ptr<TBrowser>& B, const std::string& Context, bool Broken) {
    std::shared_ptr<TBrowser> Ended;
    {
      std::lock_guard Guard(Lock);
      --Busy;
      LastUse = Clock::now();
      if (Broken && Browser == B) {
        Ended = std::exchange(Browser, nullptr);
        Spare.reset();
      } else if (!Context.empty()) {
        Disposals.push_back({B, Context});
      }
    }
    Wake.notify_all();
    Ended.reset();
  }

  void SetIdleTime(std::chrono::milliseconds Time) {
    {
      std::lock_guard Guard(Lock);
      IdleTime = Time;
    }
    Wake.notify_all();
  }

  bool Running() {
    std::lock_guard Guard(Lock);
    return Browser && Browser->Alive();
  }

  // Ends the browser and the instance's thread; not while a document
  // prints (the print threads stop first).
  void Stop() {
    std::shared_ptr<TBrowser> Ended;
    {
      std::lock_guard Guard(Lock);
      Stopped = true;
      Ended = std::exchange(Browser, nullptr);
      Spare.reset();
      Disposals.clear();
    }
    Wake.notify_all();
    if (Worker.joinable()) Worker.join();
    Ended.reset();
    std::lock_guard Guard(Lock);
    std::error_code Ec;
    if (!ProfileDir.empty()) fs::remove_all(ProfileDir, Ec);
    Stopped = false;
  }

 private:
  std::shared_ptr<TBrowser> StartBrowser(std::chrono::seconds Timeout) {
    if (!ProfileLock) {
      // A profile no other service of this user holds.
      const std::string Temp = TempFolder();
      for (int N = 1; N <= 64 && !ProfileLock; ++N) {
        auto L = std::make_unique<TFileLock>(Temp + "html-profile" + std::to_string(N) + ".lock");
        if (!L->Locked()) continue;
        ProfileLock = std::move(L);
        ProfileDir = Temp + "html-profile" + std::to_string(N);
      }
      if (!ProfileLock) throw EHtmlConverter("HTML printing needs chromium: no free profile");
    }
    const std::chrono::seconds StartTime =
        std::max<std::chrono::seconds>(Timeout, std::chrono::seconds(30));
    std::string Error;
    std::error_code Ec;
    fs::create_directory(ProfileDir, Ec);
    fs::permissions(ProfileDir, fs::perms::owner_all, Ec);
    // Its own namespaces first (no network, not root there, its sandbox
    // on); without them, what the machine allows. Each browser has a
    // folder of its own in the profile, so that one still being ended
    // never removes the files of the next.
    for (const bool Isolated : {true, false}) {
      auto B = std::make_shared<TBrowser>();
      const std::string Run = std::to_string(++Starts);
      if (B->Start(Program, ProfileDir + "/run" + Run, TempFolder() + "html-tmp" + Run, Isolated,
                   StartTime, Error)) {
        if (!Isolated)
          ProcessLog().Error(
              "HTML printing: Chromium runs without a network namespace of its own" +
              std::string(::geteuid() == 0 ? " and without its sandbox (root)" : "") +
              "; its requests are still filtered");
        return B;
      }
      if (Error.find("No such file") != std::string::npos) break;
    }
    throw EHtmlConverter("HTML printing needs chromium: " + Program + " cannot be started (" +
                         Error + "); install Debian's chromium package");
  }

  // The instance's thread: throws away the pages of documents done, keeps
  // a page ready, and ends the browser once it has been idle long enough.
  void Work() {
    std::unique_lock Guard(Lock);
    while (!Stopped) {
      if (!Disposals.empty()) {
        auto [Owner, Context] = std::move(Disposals.front());
        Disposals.pop_front();
        Guard.unlock();
        bool Failed = false;
        try {
          Failed = Owner
                       ->Call("Target.disposeBrowserContext", {{"browserContextId", Context}}, "",
                              Clock::now() + std::chrono::seconds(5))
                       .contains("error");
        } catch (const std::exception&) {
          Failed = true;
        }
        std::shared_ptr<TBrowser> Ended;
        Guard.lock();
        // A browser that cannot even close a page (a document that loops
        // in a renderer it will not give up) is ended.
        if (Failed && Browser == Owner) {
          Ended = std::exchange(Browser, nullptr);
          Spare.reset();
        }
        Owner.reset();
        if (Ended) {
          Guard.unlock();
          Ended.reset();
          Guard.lock();
        }
        continue;
      }
      if (Browser && Browser->Alive() && !Spare && !Stopped) {
        std::shared_ptr<TBrowser> For = Browser;
        Guard.unlock();
        TPage Page;
        bool Made = false;
        try {
          MakePage(*For, Clock::now() + std::chrono::seconds(10), Page);
          Made = true;
        } catch (const std::exception&) {
        }
        Guard.lock();
        if (Made && Browser == For && !Spare)
          Spare = Page;
        else if (!Page.Context.empty())
          Disposals.push_back({For, Page.Context});
        if (!Made) {
          // No page to be had now: the next document makes its own.
          Wake.wait_for(Guard, std::chrono::seconds(1));
        }
        continue;
      }
      if (Browser && Busy == 0) {
        const auto Due = LastUse + IdleTime;
        if (Wake.wait_until(Guard, Due) == std::cv_status::timeout && Busy == 0 &&
            Disposals.empty() && Clock::now() >= LastUse + IdleTime && Browser) {
          std::shared_ptr<TBrowser> Ended = std::exchange(Browser, nullptr);
          Spare.reset();
          Guard.unlock();
          Ended.reset();
          Guard.lock();
        }
      } else {
        Wake.wait(Guard);
      }
    }
  }

  const std::string Program;
  std::mutex Lock;
  // Held while a browser starts (the profile's members are the starter's).
  std::mutex StartLock;
  std::condition_variable Wake;
  std::shared_ptr<TBrowser> Browser;
  std::optional<TPage> Spare;
  std::deque<std::pair<std::shared_ptr<TBrowser>, std::string>> Disposals;
  std::unique_ptr<TFileLock> ProfileLock;
  std::string ProfileDir;
  int Starts = 0;
  int Busy = 0;
  bool Stopped = false;
  std::chrono::milliseconds IdleTime{std::chrono::minutes(5)};
  Clock::time_point LastUse{};
  std::thread Worker;
};

namespace {

Json PrintParameters(const THtmlLayout& L) {
  Json P{{"transferMode", "ReturnAsStream"},
         {"paperWidth", L.PaperWidth},
         {"paperHeight", L.PaperHeight},
         {"landscape", L.Landscape},
         {"printBackground", L.PrintBackground},
         {"preferCSSPageSize", L.PreferCssPageSize},
         {"scale", L.Scale},
         {"displayHeaderFooter", false}};
  if (L.MarginTop >= 0) P["marginTop"] = L.MarginTop;
  if (L.MarginBottom >= 0) P["marginBottom"] = L.MarginBottom;
  if (L.MarginLeft >= 0) P["marginLeft"] = L.MarginLeft;
  if (L.MarginRight >= 0) P["marginRight"] = L.MarginRight;
  if (!L.PageRanges.empty()) P["pageRanges"] = L.PageRanges;
  return P;
}

// Loads the document in Page (made here when empty) and prints it.
void PrintOnPage(TBrowser& B, const std::string& Document, const std::string& Folder,
                 const THtmlLayout& Layout, const std::function<bool(const char*, size_t)>& Sink,
                 Clock::time_point Deadline, TPage& Page) {
  if (Page.Session.empty()) MakePage(B, Deadline, Page);
  B.Watch(Page.Session, Folder);
  const Json Navigated = ResultOf(
      B.Call("Page.navigate", {{"url", FileUrl(Document)}}, Page.Session, Deadline), "Chromium");
  if (const std::string Error = Navigated.value("errorText", std::string()); !Error.empty())
    throw EHtmlDocument("The document cannot be loaded: " + Error);
  const Json Event = B.WaitEvent(Page.Session, "Page.loadEventFired", Deadline);
  if (Event.value("method", std::string()) == "Inspector.targetCrashed")
    throw EHtmlDocument("The page crashed while loading");
  // Web fonts still loading when the load event comes are waited for.
  ResultOf(B.Call("Runtime.evaluate",
                  {{"expression", "document.fonts.ready.then(() => true)"}, {"awaitPromise", true}},
                  Page.Session, Deadline),
           "Chromium");
  const Json Printed = ResultOf(
      B.Call("Page.printToPDF", PrintParameters(Layout), Page.Session, Deadline), "Printing");
  const std::string Stream = Printed.value("stream", std::string());
  if (Stream.empty()) throw EHtmlConverter("Chromium returned no PDF");
  bool Going = true;
  while (Going) {
    const Json Piece =
        ResultOf(B.Call("IO.read", {{"handle", Stream}, {"size", 1 << 20}}, Page.Session, Deadline),
                 "Chromium");
    const std::string Data = Piece.value("data", std::string());
    const std::string Bytes = Piece.value("base64Encoded", false) ? DecodeBase64(Data) : Data;
    if (!Bytes.empty() && !Sink(Bytes.data(), Bytes.size())) break;
    Going = !Piece.value("eof", false);
  }
  B.Call("IO.close", {{"handle", Stream}}, Page.Session, Deadline);
}

}  // namespace

THtmlConverter::THtmlConverter(THtmlSettings Settings) : Config(std::move(Settings)) {
  if (Config.Timeout.count() <= 0) Config.Timeout = std::chrono::seconds(60);
  Kept = std::make_unique<THtmlInstance>(Config.Program);
  Kept->SetIdleTime(Config.IdleTime);
}

THtmlConverter::~THtmlConverter() { Stop(); }

void THtmlConverter::Convert(const std::string& Document, const std::string& Folder,
                             const THtmlLayout& Layout,
                             const std::function<bool(const char* Data, size_t Size)>& Sink) {
  const std::chrono::seconds Timeout = Config.Timeout;
  std::error_code Ec;
  if (!fs::is_regular_file(Document, Ec)) throw EHtmlDocument("File not found or can't be opened");
  std::optional<TPage> Ready;
  const std::shared_ptr<TBrowser> B = Kept->Acquire(Timeout, Ready);
  const auto Deadline = Clock::now() + Timeout;
  TPage Page = Ready.value_or(TPage{});
  std::exception_ptr Failure;
  try {
    PrintOnPage(*B, Document, Folder, Layout, Sink, Deadline, Page);
  } catch (const EHtmlTimeout&) {
    Failure = std::make_exception_ptr(
        EHtmlDocument("The document did not finish loading and printing within " +
                      std::to_string(Timeout.count()) + " s (HtmlTimeoutSeconds)"));
  } catch (...) {
    Failure = std::current_exception();
  }
  if (!Page.Session.empty()) B->Unwatch(Page.Session);
  // The page goes with its context and its processes, away from this
  // document's time.
  Kept->Release(B, Page.Context, !B->Alive());
  if (Failure) std::rethrow_exception(Failure);
}

void THtmlConverter::Stop() { Kept->Stop(); }

bool THtmlConverter::InstanceRunning() { return Kept->Running(); }

void EndLeftoverHtmlProcesses() {
  std::string Temp;
  try {
    Temp = TempFolder();
  } catch (const std::exception&) {
    return;
  }
  const std::string Prefix = "--user-data-dir=" + Temp + "html-profile";
  std::map<std::string, std::vector<int>> ByProfile;
  for (const TFoundProcess& P : FindProcessesByArgument(Prefix)) {
    // "<temp>html-profile<n>/run<m>": the profile is the part before "/run".
    const std::string Dir = P.Argument.substr(std::string("--user-data-dir=").size());
    const auto Slash = Dir.find('/', Temp.size());
    const std::string Profile = Dir.substr(0, Slash);
    if (Profile.find_first_not_of("0123456789", Temp.size() + 12) != std::string::npos) continue;
    ByProfile[Profile].push_back(P.Pid);
  }
  for (const auto& [Profile, Pids] : ByProfile) {
    // A profile whose lock a running service holds is that service's.
    const TFileLock Held(Profile + ".lock");
    if (!Held.Locked()) continue;
    EndProcesses(Pids, std::chrono::seconds(3));
    std::error_code Ec;
    fs::remove_all(Profile, Ec);
  }
}

}  // namespace zelvio
