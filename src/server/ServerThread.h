#pragma once
// The secure WebSocket server: the listener (THTTPSServerListeningThread)
// and its connections (THTTPSServerThread).
#include "server/HTTPSServerListeningThread.h"
#include "server/HTTPSServerThread.h"
#include "server/ServerState.h"
