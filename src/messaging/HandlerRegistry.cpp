/*
 * Keeps one table entry per request type, which start-up code fills and later calls may alter; the
 * small requests all go to one handler class.
 */
#include "messaging/HandlerRegistry.h"

#include "messaging/MiscHandler.h"

namespace zelvio {

void THandlerRegistry::Register(TRequestType Type, TEntry Entry) { Table[Type] = std::move(Entry); }

void THandlerRegistry::Serve(TRequestType Type, TFactory Factory) {
  // Table[Type] would add an entry with neither Wire nor Signature for an unregistered type, hence
  // find.
  if (const auto Found = Table.find(Type); Found != Table.end())
    Found->second.Factory = std::move(Factory);
}

void RegisterMessagingHandlers(THandlerRegistry& Registry) {
  Registry.RegisterRequest<TMiscHandler>(rtAbout, "about");
  Registry.RegisterRequest<TMiscHandler>(rtUpdate, "update");
  Registry.RegisterRequest<TMiscHandler>(rtPing, "ping");
  Registry.RegisterRequest<TMiscHandler>(rtFontsList, "fonts_list");
  Registry.RegisterRequest<TMiscHandler>(rtSerialPortsList, "serial_ports_list");
  Registry.RegisterRequest<TMiscHandler>(rtScannerList, "scanner_list");
}

}  // namespace zelvio
