// The measuring client's writes.
#include "ClientImpl.h"

namespace zelvio::bench {

error_code TClient::Send(const std::string& Text) {
  Impl->Ws.text(true);
  return Impl->Await([&](auto H) { Impl->Ws.async_write(asio::buffer(Text), H); }, ReplyTimeout);
}

error_code TClient::Write(const std::string& Message) {
  error_code Ec;
  Impl->Ws.write(asio::buffer(Message), Ec);
  return Ec;
}

error_code TClient::WritePart(bool Last, const void* Bytes, size_t Size, Clock::duration Timeout) {
  return Impl->Await([&](auto H) { Impl->Ws.async_write_some(Last, asio::buffer(Bytes, Size), H); },
                     Timeout);
}

void TClient::AsyncWrite(const std::string& Message, std::function<void(error_code)> Done) {
  Impl->Ws.async_write(asio::buffer(Message),
                       [Done = std::move(Done)](error_code Ec, size_t) { Done(Ec); });
}

}  // namespace zelvio::bench
