#pragma once
// The state the server reports to the tray: waiting for its port, running
// (listening, or a connection idle), or receiving a binary message.

namespace zelvio {

enum class TServerState { ssWaitingForPort, ssRunning, ssReceivingData };

}  // namespace zelvio
