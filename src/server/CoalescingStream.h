#pragma once
// A stream layer under the WebSocket stream that lets a run of small frames
// leave in one write: a write marked with HoldNext() completes at once and
// its bytes wait; the next write that is not held sends them together with
// its own (one TLS record set, one send). Everything else passes through.
//
// Used on the connection's strand only, one write at a time (the WebSocket
// stream serialises its writes, control frames included, so held bytes
// always go out before later ones).
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace zelvio {

template <class Next>
class TCoalescingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Bytes held at most; a write that would pass them sends everything.
  static constexpr std::size_t HoldLimit = 64 * 1024;

  template <class... Args>
  explicit TCoalescingStream(Args&&... A) : Inner(std::forward<Args>(A)...) {}

  Next& next_layer() noexcept { return Inner; }
  const Next& next_layer() const noexcept { return Inner; }
  executor_type get_executor() noexcept { return Inner.get_executor(); }

  // The next write may wait for the one after it.
  void HoldNext() noexcept { Hold = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& B, Token&& T) {
    return Inner.async_read_some(B, std::forward<Token>(T));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& B, Token&& T) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto Handler, const Buffers& Bytes) { StartWrite(std::move(Handler), Bytes); }, T,
        B);
  }

 private:
  template <class Handler, class Buffers>
  void StartWrite(Handler H, const Buffers& B) {
    namespace asio = boost::asio;
    const std::size_t N = asio::buffer_size(B);
    const bool HoldThis = std::exchange(Hold, false) && Pending.size() + N <= HoldLimit;
    if (!HoldThis && Pending.empty()) {
      Inner.async_write_some(B, std::move(H));
      return;
    }
    const std::size_t Old = Pending.size();
    Pending.resize(Old + N);
    asio::buffer_copy(asio::buffer(Pending.data() + Old, N), B);
    auto Ex = asio::get_associated_executor(H, Inner.get_executor());
    if (HoldThis) {
      asio::post(Ex, boost::beast::bind_front_handler(std::move(H), boost::beast::error_code{}, N));
      return;
    }
    asio::async_write(
        Inner, asio::buffer(Pending),
        asio::bind_executor(
            Ex, [this, N, H = std::move(H)](boost::beast::error_code Ec, std::size_t) mutable {
              Pending.clear();
              H(Ec, Ec ? std::size_t{0} : N);
            }));
  }

  Next Inner;
  bool Hold = false;
  std::string Pending;
};

// The WebSocket stream ends its connection through the layer below.
template <class Next>
void teardown(boost::beast::role_type Role, TCoalescingStream<Next>& S,
              boost::beast::error_code& Ec) {
  using boost::beast::websocket::teardown;
  teardown(Role, S.next_layer(), Ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type Role, TCoalescingStream<Next>& S, Handler&& H) {
  using boost::beast::websocket::async_teardown;
  async_teardown(Role, S.next_layer(), std::forward<Handler>(H));
}

}  // namespace zelvio
