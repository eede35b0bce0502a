/*
 * Collects the JSON messages a test page receives for its print requests and picks out what a test
 * wants to check. ReadRequest and ReadRequests take messages off the page until "last" is true;
 * the functions after them work on the collected messages alone. IsResult and IsStatus tell two
 * forms of the "data" object apart, and EndedWith, Statuses and SpoolerJobs build on them.
 * SolidPng is separate and draws pictures to print.
 */
#include "support/JobMessages.h"

#include <cairo.h>

#include <algorithm>

namespace zelvio::test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds Left(Clock::time_point Deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
}

}  // namespace

// Messages of other requests are taken off the page and lost, so requests that run side by side
// need ReadRequests, followed by OfRequest for each.
std::vector<json> ReadRequest(TWsTestClient& Page, const std::string& Id,
                              std::chrono::milliseconds Timeout) {
  std::vector<json> Messages;
  const auto Deadline = Clock::now() + Timeout;
  while (Clock::now() < Deadline) {
    const auto M = Page.Read(Left(Deadline));
    // Anything but text ends the reading, and what came so far is returned. A short result is
    // therefore no error here; EndedWith shows whether the request finished.
    if (M.Kind != TWsKind::wkText) break;
    json Message = json::parse(M.Data);
    if (Message.value("id", "") != Id) continue;
    Messages.push_back(Message);
    if (Message.value("last", false)) break;
  }
  return Messages;
}

// Ids is a copy used as a checklist: each last message strikes out its id. Messages with an id
// outside the set are kept too, and an empty set returns without reading.
std::vector<json> ReadRequests(TWsTestClient& Page, std::set<std::string> Ids,
                               std::chrono::milliseconds Timeout) {
  std::vector<json> Messages;
  const auto Deadline = Clock::now() + Timeout;
  while (!Ids.empty() && Clock::now() < Deadline) {
    const auto M = Page.Read(Left(Deadline));
    if (M.Kind != TWsKind::wkText) break;
    json Message = json::parse(M.Data);
    Messages.push_back(Message);
    if (Message.value("last", false)) Ids.erase(Message.value("id", ""));
  }
  return Messages;
}

std::vector<json> OfRequest(const std::vector<json>& Messages, const std::string& Id) {
  std::vector<json> Out;
  for (const auto& M : Messages)
    if (M.value("id", "") == Id) Out.push_back(M);
  return Out;
}

bool IsResult(const json& M, const std::string& Text) {
  // The order of the tests matters: [] on a const object needs the key to exist, and value()
  // throws on anything but an object.
  return M.contains("data") && M["data"].is_object() && M["data"].value("result", "") == Text;
}

// The result is the last message but one: a status, then {"data":{"result":"ok"}}, then
// {"last":true} ends with "ok". The size check keeps the index from going below zero.
bool EndedWith(const std::vector<json>& Messages, const std::string& Text) {
  return Messages.size() >= 2 && Messages.back().value("last", false) &&
         IsResult(Messages[Messages.size() - 2], Text);
}

bool IsStatus(const json& M) {
  return M.contains("data") && M["data"].is_object() && M["data"].contains("state-description");
}

std::vector<json> Statuses(const std::vector<json>& Messages) {
  std::vector<json> Out;
  for (const auto& M : Messages)
    if (IsStatus(M)) Out.push_back(M["data"]);
  return Out;
}

std::vector<std::string> Errors(const std::vector<json>& Messages) {
  std::vector<std::string> Out;
  for (const auto& M : Messages)
    if (M.value("type", "") == "error") Out.push_back(M.value("data", ""));
  return Out;
}

std::string ErrorOf(const std::vector<json>& Messages) {
  for (const auto& M : Messages)
    if (M.value("type", "") == "error" && M["data"].is_string()) return M["data"];
  return {};
}

// Colour parts run from 0 to 1. RGB24 has no transparency, so the picture is opaque.
std::string SolidPng(int Width, int Height, double Red, double Green, double Blue) {
  cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_RGB24, Width, Height);
  cairo_t* Cr = cairo_create(S);
  cairo_set_source_rgb(Cr, Red, Green, Blue);
  cairo_paint(Cr);
  cairo_destroy(Cr);
  std::string Out;
  // cairo hands over the PNG in pieces, which are appended in turn. Its callback is a plain C
  // function, so the lambda captures nothing and reaches Out through the closure pointer.
  cairo_surface_write_to_png_stream(
      S,
      [](void* Closure, const unsigned char* Data, unsigned int Length) {
        static_cast<std::string*>(Closure)->append(reinterpret_cast<const char*>(Data), Length);
        return CAIRO_STATUS_SUCCESS;
      },
      &Out);
  cairo_surface_destroy(S);
  return Out;
}

// Jobs reported as 7, 8, 7 give 7, 8: the search drops repeats and keeps the order, which a set
// would sort.
std::vector<int> SpoolerJobs(const std::vector<json>& Messages) {
  std::vector<int> Ids;
  for (const auto& S : Statuses(Messages))
    if (std::find(Ids.begin(), Ids.end(), S["id"].get<int>()) == Ids.end())
      Ids.push_back(S["id"].get<int>());
  return Ids;
}

}  // namespace zelvio::test
