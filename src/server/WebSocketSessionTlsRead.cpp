// The reading of the TLS session.
#include "server/WebSocketSessionRead.ipp"

ZELVIO_SESSION_READ(true)
