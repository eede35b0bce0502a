#include "platform/linux/cups/CupsIpp.h"

#include <vector>

namespace zelvio {

TIppResponse GetPrinterAttributes(const std::string& Queue,
                                  std::initializer_list<const char*> Attributes) {
  ipp_t* Request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  char Uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, Uri, sizeof(Uri), "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", Queue.c_str());
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri);
  if (Attributes.size() > 0) {
    std::vector<const char*> Names(Attributes);
    ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(Names.size()), nullptr, Names.data());
  }
  ipp_t* Response = cupsDoRequest(CUPS_HTTP_DEFAULT, Request, "/");
  if (Response == nullptr || ippGetStatusCode(Response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(Response);
    return nullptr;
  }
  return TIppResponse(Response);
}

TIppResponse GetAllPrinters() {
  ipp_t* Request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ipp_t* Response = cupsDoRequest(CUPS_HTTP_DEFAULT, Request, "/");
  if (Response == nullptr || (ippGetStatusCode(Response) > IPP_STATUS_OK_CONFLICTING &&
                              ippGetStatusCode(Response) != IPP_STATUS_ERROR_NOT_FOUND)) {
    ippDelete(Response);
    return nullptr;
  }
  return TIppResponse(Response);
}

}  // namespace zelvio
