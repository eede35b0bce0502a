// The writer and the end of the TLS session.
#include "server/WebSocketSessionWrite.ipp"

ZELVIO_SESSION_WRITE(true)
