/*
 * Checks the certificate vault on a thread of its own, first one full Interval after construction
 * and then again after each further wait, until the destructor stops it.
 */
#include "app/CertificateRenewal.h"

#include "certs/TrustInstall.h"
#include "core/EventLog.h"

namespace zelvio {

TCertificateRenewal::TCertificateRenewal(std::chrono::milliseconds Every, TVaultSettings Place,
                                         std::function<void(const TCertStore&)> Renewed)
    : Interval(Every),
      Vault(std::move(Place)),
      OnRenewed(std::move(Renewed)),
      Thread([this] { Run(); }) {}

TCertificateRenewal::~TCertificateRenewal() {
  {
    std::lock_guard G(Lock);
    Stopping = true;
  }
  Wake.notify_all();
  Thread.join();
}

void TCertificateRenewal::Run() {
  std::unique_lock G(Lock);
  while (!Wake.wait_for(G, Interval, [this] { return Stopping; })) {
    // The lock is dropped for the check, so the destructor can set Stopping meanwhile; the wait
    // tests it before sleeping again.
    G.unlock();
    try {
      TCertStore Store;
      if (RenewServerCertStoreIfDue(Vault, Store) && OnRenewed) OnRenewed(Store);
    } catch (const std::exception& E) {
      ProcessLog().Error(std::string("The certificate vault could not be renewed: ") + E.what());
    }
    G.lock();
  }
}

}  // namespace zelvio
