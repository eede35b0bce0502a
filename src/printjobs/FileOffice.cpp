#include "printjobs/FileOffice.h"

#include <filesystem>
#include <fstream>

#include "printjobs/OfficeConverter.h"

namespace zelvio {

namespace {

std::shared_ptr<const std::string> ReadPdf(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) throw EPdfError(pdfFile);
  auto Bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(In),
                                             std::istreambuf_iterator<char>());
  return Bytes;
}

}  // namespace

uint32_t TFileOffice::PrintConverted(uint64_t Length, const std::string& Password,
                                     const std::function<std::string(int PageCount)>& RangeOf,
                                     const TWPDFOptions& Options) {
  std::shared_ptr<const std::string> Bytes;
  if (OnConvertToPdf) {
    Bytes = OnConvertToPdf(Length, Password);
  } else {
    // The PDF's folder goes once its bytes are read.
    if (Services.Office == nullptr)
      throw EOfficeConverter(
          "LibreOffice cannot be used here: the service has no office converter");
    const std::unique_ptr<TConvertedPdf> Converted =
        Services.Office->Convert(FileName, Password, Length);
    Bytes = ReadPdf(Converted->PdfFile());
  }
  const std::unique_ptr<TPdfDocument> Document = OpenPdfDocument(Bytes, Bytes->size(), "");
  const std::string Range = RangeOf(Document->PageCount());
  if (Range.empty()) return 0;
  Printer.SetRawMode(false);
  Printer.Title = std::filesystem::path(FileName).filename().string();
  // The copies are collated in the document itself, as the word processor
  // prints them: the print system gets one copy of it, whatever the
  // printer would do with a copy count. The count is the printer object's
  // again afterwards.
  // The pages are laid out for the job's paper, as the office application
  // would print them.
  TWPDFOptions Laid = Options;
  Laid.OfficeLayout = true;
  const int32_t Copies = Printer.Copies();
  if (Copies <= 1) return PrintDocument(*Document, Range, Laid);
  Printer.SetCopies(1);
  try {
    const uint32_t Id = PrintDocument(*Document, Range, Laid, Copies);
    Printer.SetCopies(Copies);
    return Id;
  } catch (...) {
    Printer.SetCopies(Copies);
    throw;
  }
}

std::string OfficeErrorClassName(const std::exception& E) {
  if (dynamic_cast<const EOfficeConverter*>(&E) != nullptr) return "EOfficeConverter";
  if (dynamic_cast<const EOfficeDocument*>(&E) != nullptr) return "EOfficeDocument";
  if (dynamic_cast<const EPdfError*>(&E) != nullptr) return "EPdfError";
  if (dynamic_cast<const EPrinter*>(&E) != nullptr) return "EPrinter";
  return "Exception";
}

bool IsOfficeApplicationError(const std::exception& E) {
  return dynamic_cast<const EOfficeDocument*>(&E) != nullptr ||
         dynamic_cast<const EPrinter*>(&E) != nullptr;
}

}  // namespace zelvio
