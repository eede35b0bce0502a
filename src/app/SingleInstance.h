#pragma once
// One instance per user: an abstract-namespace Unix socket named
// "tuniqueinstance_" + the executable's file name. The first instance
// listens on it for its whole life; a later one finds it answering.
//
// Abstract socket names are machine-wide and carry no permissions, so the
// answering peer's user is checked (SO_PEERCRED): another user's instance
// does not count. When another user holds the plain name, this user's
// instance takes the name followed by "." and its user id instead.
#include <glib.h>

#include <chrono>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace zelvio {

class TSingleInstance {
 public:
  // Name: the endpoint name without the leading NUL, see EndpointName().
  explicit TSingleInstance(std::string Name);
  ~TSingleInstance();  // closes the endpoint
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // "tuniqueinstance_" + the file name (name and extension, no folder) of
  // the executable ExePath.
  static std::string EndpointName(const std::string& ExePath);

  // Looks for an instance of this user; when there is none, creates the
  // endpoint and returns true. Returns false when another instance of this
  // user answers. Endpoint errors other than "in use" are logged and the
  // program goes on (a service that cannot lock still serves).
  bool Claim();

  // Serves the endpoint on the main context: accepts every caller at once
  // (so that their connect never blocks on a full backlog), answers a
  // "status" line of this user's programs, closes the rest.
  void Serve(GMainContext* Context = nullptr);

  // The name actually held ("" when none).
  const std::string& HeldName() const { return Held; }

  // Main thread. The answer to a "status" request of this user's program
  // (one line of text); unset: callers get nothing.
  std::function<std::string()> OnStatus;
  // Asks this user's running instance for its status; nothing when none
  // runs or it does not answer within Timeout.
  std::optional<std::string> QueryStatus(
      std::chrono::milliseconds Timeout = std::chrono::seconds(3)) const;
  // A caller of the endpoint still being read.
  struct TCaller;

 private:
  enum TProbe { pbNobody, pbThisUser, pbOtherUser };
  TProbe Probe(const std::string& Candidate) const;
  // Binds and listens; returns the socket, or -1 with errno set.
  int Bind(const std::string& Candidate) const;

  std::string Name;
  std::string Held;
  int Fd = -1;
  guint Watch = 0;
  GMainContext* WatchContext = nullptr;
  std::set<TCaller*> Callers;
  static gboolean Accept(gint Listening, GIOCondition, gpointer Self);
  void EndCaller(TCaller* Caller);
};

}  // namespace zelvio
