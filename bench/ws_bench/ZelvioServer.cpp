// Our server: the only part of the benchmark that uses the listener's API.
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "WsBench.h"
#include "core/EventLog.h"
#include "core/MainThread.h"
#include "messaging/SubscriberManager.h"
#include "server/ServerThread.h"
#include "support/TestCert.h"

namespace zelvio::bench {

int ServeZelvio(uint16_t Port) {
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  const std::unique_ptr<TMainThread> Hand = CreateMainThread();
  TMainThread& Main = *Hand;
  {
    THTTPSServerListeningThread Server(Port, Main);
    Server.CertStore = test::TestServerCertStore();
    Server.OnServerError = [](const std::string& E) {
      std::fprintf(stderr, "server error: %s\n", E.c_str());
    };
    // The real dispatcher: "ping" and "about" go through TSubscriberManager
    // and TMiscHandler as in the service; an upload without a known
    // signature is answered with one error reply once it has been received
    // whole. No greeting is sent (the service sends it, not the listener).
    auto Log = CreateSyslogEventLog();
    Server.OnCheckOrigin = [&Log, &Main](const std::string&, TConnection& C, TCertificate& Cert,
                                         TOriginDecision Decide) {
      THandlerRegistry Registry;
      RegisterMessagingHandlers(Registry);
      THandlerServices Services;
      Services.EventLog = Log.get();
      Services.MainThread = &Main;
      C.SetClient(std::make_shared<TSubscriberManager>(Registry, Services, C, Cert));
      Decide(true);
    };
    Server.Start();
    g_unix_signal_add(
        SIGTERM,
        [](gpointer L) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(L));
          return G_SOURCE_REMOVE;
        },
        Loop);
    g_main_loop_run(Loop);
    Main.Cancel();
  }
  g_main_loop_unref(Loop);
  return 0;
}

}  // namespace zelvio::bench
