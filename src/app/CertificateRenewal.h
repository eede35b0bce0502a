#pragma once
// The running service's look at its CA: every Interval a thread of its own
// opens the vault, which renews a CA near its end (or one that no longer
// covers the extra names); the new CA is installed where the old one was
// trusted and the listener gets a new server certificate for new
// connections, without a restart.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "certs/CertStore.h"
#include "certs/Vault.h"

namespace zelvio {

class TCertificateRenewal {
 public:
  // OnRenewed runs on the renewal thread with the new server store. Vault:
  // where the vault is, as read at start.
  TCertificateRenewal(std::chrono::milliseconds Interval, TVaultSettings Vault,
                      std::function<void(const TCertStore&)> OnRenewed);
  // Stops the thread and joins it (a check in progress ends first).
  ~TCertificateRenewal();
  TCertificateRenewal(const TCertificateRenewal&) = delete;
  TCertificateRenewal& operator=(const TCertificateRenewal&) = delete;

 private:
  void Run();

  const std::chrono::milliseconds Interval;
  const TVaultSettings Vault;
  const std::function<void(const TCertStore&)> OnRenewed;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;
  std::thread Thread;
};

}  // namespace zelvio
