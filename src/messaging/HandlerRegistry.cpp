/*
 * Keeps the table from request type to handler factory, where registering an empty factory removes
 * the type, and enters TMiscHandler for the small requests.
 */
#include "messaging/HandlerRegistry.h"

#include "messaging/MiscHandler.h"

namespace zelvio {

void THandlerRegistry::Register(TRequestType Type, TFactory Factory) {
  if (Factory)
    Table[Type] = std::move(Factory);
  else
    Table.erase(Type);
}

void RegisterMessagingHandlers(THandlerRegistry& Registry) {
  for (TRequestType Type :
       {rtAbout, rtUpdate, rtPing, rtFontsList, rtSerialPortsList, rtScannerList})
    Registry.RegisterRequest<TMiscHandler>(Type);
}

}  // namespace zelvio
