// The bare echo server's reads and answers: text messages are echoed; a
// binary message is written to the connection's file and answered with its
// size.
#include "EchoSession.h"

namespace zelvio::bench {

void TEchoSession::Read() {
  namespace asio = boost::asio;
  Ws.async_read_some(asio::buffer(Chunk), [S = shared_from_this()](error_code Ec, size_t N) {
    if (Ec) return;
    S->Size += N;
    if (S->Ws.got_text())
      S->Text.append(S->Chunk.data(), N);
    else if (N > 0)
      S->Buffer.Write(S->Chunk.data(), N);
    if (!S->Ws.is_message_done()) return S->Read();
    if (S->Ws.got_text()) {
      S->Out.swap(S->Text);
    } else {
      S->Out = "{\"size\":" + std::to_string(S->Size) + "}";
      S->Buffer.Seek(0, TSeekOrigin::soBeginning);
      S->Buffer.Truncate(0);
    }
    S->Text.clear();
    S->Size = 0;
    S->Ws.text(true);
    S->Ws.async_write(asio::buffer(S->Out), [S](error_code E, size_t) {
      if (!E) S->Read();
    });
  });
}

}  // namespace zelvio::bench
