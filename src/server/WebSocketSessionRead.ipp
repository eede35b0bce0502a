// The session's reading: text messages (decoded here, on the I/O thread,
// and handed to the main thread in batches of bounded turns) and binary
// messages (collected in the buffer file). Included by the unit of one
// kind, which instantiates them (ZELVIO_SESSION_READ).
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/LogText.h"
#include "core/ScopeGuard.h"
#include "server/HTTPSServerListeningThread.h"
#include "server/WebSocketSessionImpl.h"

namespace zelvio {

// At most one read is outstanding; it is asked for again wherever reading
// may go on.
template <bool Tls>
void TWebSocketSession<Tls>::DoRead() {
  if (Reading) return;
  Reading = true;
  Ws.async_read_some(boost::asio::buffer(Chunk.data(), Chunk.size()),
                     [S = Self()](error_code Ec, size_t N) { S->OnRead(Ec, N); });
}

template <bool Tls>
void TWebSocketSession<Tls>::OnRead(const error_code& Ec, size_t N) {
  Reading = false;
  if (Ec) return Fail(Ec, "read");
  if (Ws.got_text()) return OnTextBytes(N);
  // A binary message waits until every text message before it has been
  // handled: its bytes stay in Chunk and nothing more is read meanwhile.
  if (Ahead.Busy() || Ahead.Pending()) {
    ParkedBinary = N;
    return;
  }
  OnBinaryBytes(N);
}

template <bool Tls>
void TWebSocketSession<Tls>::OnTextBytes(size_t N) {
  namespace websocket = boost::beast::websocket;
  if (Text.size() + N > Limits.MaxTextMessage) {
    std::string().swap(Text);
    Listener.RaiseError("A text message of more than " + session::MiB(Limits.MaxTextMessage) +
                        " was refused");
    Conn->MoveTo(TConnectionPhase::cpClosing);
    return DoClose(static_cast<uint16_t>(websocket::close_code::too_big), "", true);
  }
  Text.append(Chunk.data(), N);
  if (!Ws.is_message_done()) return DoRead();
  TTextItem Item;
  Item.Bytes = Text.size();
  Item.Text.swap(Text);
  // An empty text message produces no event.
  if (Item.Text.empty()) return DoRead();
  if (Decoder) {
    try {
      Item.Decoded = Decoder(std::move(Item.Text));
    } catch (const std::exception& E) {
      Listener.RaiseError(std::string("A text message could not be decoded: ") + E.what());
      return End();
    }
    Item.Text.clear();
  }
  if (auto Batch = Ahead.Add(std::move(Item))) {
    HandOverTexts(std::move(Batch));
    return DoRead();
  }
  // Read ahead while the main thread handles the previous messages, up to
  // the bounds; reading goes on when the batch has been handed over.
  if (Ahead.MayReadOn()) DoRead();
}

// One turn of the batch on the main thread: the messages one after another,
// in order, until the turn's time is up; the rest go back to the end of the
// main thread's queue, behind the other pages' work.
template <bool Tls>
void TWebSocketSession<Tls>::HandOverTexts(std::shared_ptr<TTextBatch> Batch) {
  Conn->HandOver(
      [C = Conn.get(), Batch = std::move(Batch)] {
        C->BeginBatch();
        const TScopeGuard End([C] { C->EndBatch(); });
        TReadAhead::RunTurn(
            *Batch, [C](TTextItem& Item) { C->DeliverText(Item); }, [C] { return C->Ending(); });
      },
      [](TWebSocketSessionBase& S, std::exception_ptr Error) { S.TextsHandled(Error); });
}

template <bool Tls>
void TWebSocketSession<Tls>::TextsHandled(std::exception_ptr Error) {
  // The replies of the turn (the writer was not woken for them). After a
  // failed message the connection ends once the replies before it are out.
  WriteQueued();
  if (Error) {
    Ahead.Clear();
    if (!Writing) return ContinueAfter(Error);
    EndAfterWrites = Error;
    return;
  }
  if (auto Batch = Ahead.TurnDone()) {
    HandOverTexts(std::move(Batch));
    // Reading paused at the bounds goes on once what was read ahead has
    // gone to the main thread.
    if (!ParkedBinary && Ahead.MayReadOn()) DoRead();
    return;
  }
  if (ParkedBinary) {
    const size_t N = *ParkedBinary;
    ParkedBinary.reset();
    return OnBinaryBytes(N);
  }
  DoRead();
}

template <bool Tls>
void TWebSocketSession<Tls>::OnBinaryBytes(size_t N) {
  namespace websocket = boost::beast::websocket;
  if (Buffer->MessageSize() + LostSize + N > Limits.MaxBinaryMessage) {
    Listener.RaiseError("A binary message of more than " + std::to_string(Limits.MaxBinaryMessage) +
                        " bytes was refused");
    Conn->MoveTo(TConnectionPhase::cpClosing);
    return DoClose(static_cast<uint16_t>(websocket::close_code::too_big), "", true);
  }
  if (N > 0) {
    // The identifier is the message's last 8 bytes.
    Tail.append(Chunk.data() + (N > 8 ? N - 8 : 0), std::min<size_t>(N, 8));
    if (Tail.size() > 8) Tail.erase(0, Tail.size() - 8);
    if (!Losing) {
      try {
        Buffer->Append(Chunk.data(), N);
      } catch (const std::exception& E) {
        // The disk is full or the folder unusable: the rest of the message
        // is read and dropped, and the page is told at its end.
        Listener.RaiseError(std::string("A binary message could not be stored: ") + E.what());
        Losing = true;
        LostWhy = session::StorageFailureText(E);
        LostSize = Buffer->MessageSize();
        try {
          Buffer->Clear();
        } catch (const std::exception&) {
        }
      }
    }
    if (Losing) LostSize += N;
    // The first bytes, then at most once per MiB.
    const uint64_t Size = Buffer->MessageSize() + LostSize;
    if (!Receiving || Size - LastReported >= session::ReportEvery) {
      Receiving = true;
      LastReported = Size;
      Conn->RaiseState(TServerState::ssReceivingData);
    }
  }
  if (!Ws.is_message_done()) return DoRead();
  if (Losing) return HandOverLostBinary();

  TStream* Message = nullptr;
  try {
    Message = Buffer->Complete();
  } catch (const std::exception& E) {
    Listener.RaiseError(std::string("A binary message could not be stored: ") + E.what());
    Losing = true;
    LostWhy = session::StorageFailureText(E);
    LostSize = Buffer->MessageSize();
    return HandOverLostBinary();
  }
  Tail.clear();
  // An empty binary message produces no event.
  if (Message == nullptr) return BinaryHandled(nullptr);
  Conn->SetBufferFileName(Buffer->FileName());
  // The buffer goes with the hand-over: a handler may still read it when
  // the connection ends.
  Conn->HandOver(
      [C = Conn.get(), Keep = Buffer, Message] {
        if (C->OnBinaryMessage) C->OnBinaryMessage(*Message);
      },
      [](TWebSocketSessionBase& S, std::exception_ptr Error) { S.BinaryHandled(Error); });
}

template <bool Tls>
void TWebSocketSession<Tls>::HandOverLostBinary() {
  const std::string Id = LostSize >= session::PackageMinimum ? Tail : std::string();
  const std::string Why = LostWhy;
  Losing = false;
  LostSize = 0;
  LostWhy.clear();
  Tail.clear();
  Conn->HandOver(
      [C = Conn.get(), Id, Why] {
        if (C->OnBinaryMessageLost) C->OnBinaryMessageLost(Id, Why);
      },
      [](TWebSocketSessionBase& S, std::exception_ptr Error) { S.BinaryHandled(Error); });
}

template <bool Tls>
void TWebSocketSession<Tls>::BinaryHandled(std::exception_ptr Error) {
  try {
    Buffer->Clear();
  } catch (const std::exception&) {
    if (!Error) Error = std::current_exception();
  }
  if (Receiving) {
    Receiving = false;
    Conn->RaiseState(TServerState::ssRunning);
  }
  ContinueAfter(Error);
}

template <bool Tls>
void TWebSocketSession<Tls>::ContinueAfter(std::exception_ptr Error) {
  if (!Error) return DoRead();
  try {
    std::rethrow_exception(Error);
  } catch (const EHandOverCancelled&) {
  } catch (const std::exception& E) {
    // A handler's or the parser's text may quote what the page sent.
    Listener.RaiseError("Connection ended by an error: " + LogText(E.what(), 512));
  } catch (...) {
    Listener.RaiseError("Connection ended by an error");
  }
  End();
}

}  // namespace zelvio

#define ZELVIO_SESSION_READ(KIND)                                                                 \
  template void zelvio::TWebSocketSession<KIND>::DoRead();                                        \
  template void zelvio::TWebSocketSession<KIND>::OnRead(const boost::beast::error_code&, size_t); \
  template void zelvio::TWebSocketSession<KIND>::OnTextBytes(size_t);                             \
  template void zelvio::TWebSocketSession<KIND>::HandOverTexts(                                   \
      std::shared_ptr<zelvio::TTextBatch>);                                                       \
  template void zelvio::TWebSocketSession<KIND>::TextsHandled(std::exception_ptr);                \
  template void zelvio::TWebSocketSession<KIND>::OnBinaryBytes(size_t);                           \
  template void zelvio::TWebSocketSession<KIND>::HandOverLostBinary();                            \
  template void zelvio::TWebSocketSession<KIND>::BinaryHandled(std::exception_ptr);               \
  template void zelvio::TWebSocketSession<KIND>::ContinueAfter(std::exception_ptr);
