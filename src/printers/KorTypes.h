/*
 * Holds the printer record and the date type it uses, with the functions that turn both into text
 * or JSON. The record is driven by one macro list: each row gives a kind, a member name and a JSON
 * key, and whoever expands the list supplies a macro that uses the parts it needs. The struct
 * below expands it to declare members, and KorTypes.cpp expands it again to write JSON and to look
 * a property up by name. A row added to the list therefore reaches all three places at once, and
 * the row order sets the order of the JSON keys.
 */
#pragma once
// The complete printer record: one optional field per printer property, in
// a fixed order, written as JSON with kebab-case keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/Nullable.h"

namespace zelvio {

// A local date and time, without zone.
struct TDateTime {
  // The member order is part of the contract: ParseCimDateTime fills this struct by position in a
  // braced list, so swapping two members would still compile but store the parts in the wrong
  // places. For example, 20240305070809 gives Year 2024, Month 3, Day 5, Hour 7, Minute 8, Second
  // 9, and Millisecond is set to 0 because the fraction is not read. The zero defaults are not a
  // valid date, as Month and Day start at 1 in the parser; a missing date is expressed by an empty
  // TNullableDate, not by zeros.
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  // Compares all seven members one by one, Millisecond included, with no normalisation. A parsed
  // value has Millisecond 0, so it differs from a value of the same second that carries, say, 250
  // milliseconds. A member added to the struct joins the comparison without further work, but
  // FormatDateTime and the CIM text form name their members explicitly and have to be extended by
  // hand. Only equality is declared here, so sorting or a less-than test needs a comparison of its
  // own.
  bool operator==(const TDateTime&) const = default;
};

// "yyyy-mm-ddThh:nn:ss.zzzZ"; the Z is a literal letter, no zone conversion.
std::string FormatDateTime(const TDateTime& When);
// The first 14 characters of a CIM date-time ("YYYYMMddhhmmss"); the
// fraction and the offset after them are ignored. False when malformed.
bool ParseCimDateTime(const std::string& Text, TDateTime& When);

using TNullableText = TNullable<std::string>;
using TNullableBool = TNullable<bool>;
using TNullableU32 = TNullable<uint32_t>;
using TNullableU16 = TNullable<uint16_t>;
using TNullableDate = TNullable<TDateTime>;
using TNullableU16Array = std::vector<TNullable<uint16_t>>;
using TNullableTextArray = std::vector<TNullable<std::string>>;

// The fields in order: kind, property name, JSON key.
#define ZELVIO_PRINTER_FIELDS(F)                                            \
  F(U32, Attributes, "attributes")                                          \
  F(U16, Availability, "availability")                                      \
  F(TextArray, AvailableJobSheets, "available-job-sheets")                  \
  F(U32, AveragePagesPerMinute, "average-pages-per-minute")                 \
  F(U16Array, Capabilities, "capabilities")                                 \
  F(TextArray, CapabilityDescriptions, "capability-descriptions")           \
  F(Text, Caption, "caption")                                               \
  F(TextArray, CharSetsSupported, "char-sets-supported")                    \
  F(Text, Comment, "comment")                                               \
  F(U32, ConfigManagerErrorCode, "config-manager-error-code")               \
  F(Bool, ConfigManagerUserConfig, "config-manager-user-config")            \
  F(Text, CreationClassName, "creation-class-name")                         \
  F(U16Array, CurrentCapabilities, "current-capabilities")                  \
  F(Text, CurrentCharSet, "current-char-set")                               \
  F(U16, CurrentLanguage, "current-language")                               \
  F(Text, CurrentMimeType, "current-mime-type")                             \
  F(Text, CurrentNaturalLanguage, "current-natural-language")               \
  F(Text, CurrentPaperType, "current-paper-type")                           \
  F(Bool, Default, "default")                                               \
  F(U16Array, DefaultCapabilities, "default-capabilities")                  \
  F(U32, DefaultCopies, "default-copies")                                   \
  F(U16, DefaultLanguage, "default-language")                               \
  F(Text, DefaultMimeType, "default-mime-type")                             \
  F(U32, DefaultNumberUp, "default-number-up")                              \
  F(Text, DefaultPaperType, "default-paper-type")                           \
  F(U32, DefaultPriority, "default-priority")                               \
  F(Text, Description, "description")                                       \
  F(U16, DetectedErrorState, "detected-error-state")                        \
  F(Text, DeviceID, "device-id")                                            \
  F(Bool, Direct, "direct")                                                 \
  F(Bool, DoCompleteFirst, "do-complete-first")                             \
  F(Text, DriverName, "driver-name")                                        \
  F(Bool, EnableBIDI, "enable-bidi")                                        \
  F(Bool, EnableDevQueryPrint, "enable-dev-query-print")                    \
  F(Bool, ErrorCleared, "error-cleared")                                    \
  F(Text, ErrorDescription, "error-description")                            \
  F(TextArray, ErrorInformation, "error-information")                       \
  F(U16, ExtendedDetectedErrorState, "extended-detected-error-state")       \
  F(U16, ExtendedPrinterStatus, "extended-printer-status")                  \
  F(Bool, Hidden, "hidden")                                                 \
  F(U32, HorizontalResolution, "horizontal-resolution")                     \
  F(Date, InstallDate, "install-date")                                      \
  F(U32, JobCountSinceLastReset, "job-count-since-last-reset")              \
  F(Bool, KeepPrintedJobs, "keep-printed-jobs")                             \
  F(U16Array, LanguagesSupported, "languages-supported")                    \
  F(U32, LastErrorCode, "last-error-code")                                  \
  F(Bool, Local, "local")                                                   \
  F(Text, Location, "location")                                             \
  F(U16, MarkingTechnology, "marking-technology")                           \
  F(U32, MaxCopies, "max-copies")                                           \
  F(U32, MaxNumberUp, "max-number-up")                                      \
  F(U32, MaxSizeSupported, "max-size-supported")                            \
  F(TextArray, MimeTypesSupported, "mime-types-supported")                  \
  F(Text, Name, "name")                                                     \
  F(TextArray, NaturalLanguagesSupported, "natural-languages-supported")    \
  F(Bool, Network, "network")                                               \
  F(U16Array, PaperSizesSupported, "paper-sizes-supported")                 \
  F(TextArray, PaperTypesAvailable, "paper-types-available")                \
  F(Text, Parameters, "parameters")                                         \
  F(Text, PNPDeviceID, "pnp-device-id")                                     \
  F(Text, PortName, "port-name")                                            \
  F(U16Array, PowerManagementCapabilities, "power-management-capabilities") \
  F(Bool, PowerManagementSupported, "power-management-supported")           \
  F(TextArray, PrinterPaperNames, "printer-paper-names")                    \
  F(U32, PrinterState, "printer-state")                                     \
  F(U16, PrinterStatus, "printer-status")                                   \
  F(Text, PrintJobDataType, "print-job-data-type")                          \
  F(Text, PrintProcessor, "print-processor")                                \
  F(U32, Priority, "priority")                                              \
  F(Bool, Queued, "queued")                                                 \
  F(Bool, RawOnly, "raw-only")                                              \
  F(Text, SeparatorFile, "separator-file")                                  \
  F(Text, ServerName, "server-name")                                        \
  F(Bool, Shared, "shared")                                                 \
  F(Text, ShareName, "share-name")                                          \
  F(Bool, SpoolEnabled, "spool-enabled")                                    \
  F(Date, StartTime, "start-time")                                          \
  F(Text, Status, "status")                                                 \
  F(U16, StatusInfo, "status-info")                                         \
  F(Text, SystemCreationClassName, "system-creation-class-name")            \
  F(Text, SystemName, "system-name")                                        \
  F(Date, TimeOfLastReset, "time-of-last-reset")                            \
  F(Date, UntilTime, "until-time")                                          \
  F(U32, VerticalResolution, "vertical-resolution")                         \
  F(Bool, WorkOffline, "work-offline ")

// Every field starts without value; arrays start empty. Status is never filled.
struct TExtendedInfoPrinter {
// Kind is pasted onto TNullable to name one of the aliases above, so the row for Availability, of
// kind U16, becomes a member of type TNullableU16, and a TextArray row becomes a
// TNullableTextArray. The key plays no part in the declaration. A new kind needs an alias spelled
// exactly TNullable plus the kind, and also a ToJson and a Text overload in KorTypes.cpp that
// accept its type, or the expansions there do not compile. The semicolon belongs to this macro,
// which is why the rows carry none.
#define ZELVIO_PRINTER_FIELD(Kind, Name, Key) TNullable##Kind Name;
  // Declares the members in row order. The helper macro is undefined straight after, because
  // KorTypes.cpp defines the same name again with other bodies, and a differing redefinition
  // without that would be an error. The second part of a row is both the C++ member name and the
  // name PrinterPropertyText accepts, so renaming a member also changes which lookups succeed,
  // while changing a key affects only the JSON. Since each member is a nullable or a vector, a
  // default-constructed record is written as nulls and empty arrays.
  ZELVIO_PRINTER_FIELDS(ZELVIO_PRINTER_FIELD)
#undef ZELVIO_PRINTER_FIELD
};

// All 85 keys in order, each present: null for a scalar without value, an
// array of the elements that have one.
nlohmann::ordered_json PrinterInfoToJSON(const TExtendedInfoPrinter& Info);

// The property as text, the way the management query shows it: "<null>"
// without value, "True"/"False", numbers in decimal, dates as CIM date-times,
// arrays as "[a,b]". Empty optional when the property does not exist.
std::optional<std::string> PrinterPropertyText(const TExtendedInfoPrinter& Info,
                                               const std::string& Property);

}  // namespace zelvio
