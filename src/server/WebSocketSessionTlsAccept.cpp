// The upgrade and the origin decision of the TLS session.
#include "server/WebSocketSessionAccept.ipp"

ZELVIO_SESSION_ACCEPT(true)
