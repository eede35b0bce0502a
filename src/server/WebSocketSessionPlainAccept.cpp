// The upgrade and the origin decision of the plain session.
#include "server/WebSocketSessionAccept.ipp"

ZELVIO_SESSION_ACCEPT(false)
