// The measuring client's reads.
#include "ClientImpl.h"

namespace zelvio::bench {

std::optional<std::string> TClient::Receive(Clock::duration Timeout) {
  Impl->In.clear();
  if (Impl->Await([&](auto H) { Impl->Ws.async_read(Impl->In, H); }, Timeout)) return std::nullopt;
  return beast::buffers_to_string(Impl->In.data());
}

void TClient::AsyncRead(std::function<void(error_code)> Done) {
  Impl->In.clear();
  Impl->Ws.async_read(Impl->In, [Done = std::move(Done)](error_code Ec, size_t) { Done(Ec); });
}

std::string TClient::Received() const { return beast::buffers_to_string(Impl->In.data()); }

}  // namespace zelvio::bench
