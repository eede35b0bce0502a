// The writer and the end of the plain session.
#include "server/WebSocketSessionWrite.ipp"

ZELVIO_SESSION_WRITE(false)
