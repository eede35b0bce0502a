// The reading of the plain session.
#include "server/WebSocketSessionRead.ipp"

ZELVIO_SESSION_READ(false)
