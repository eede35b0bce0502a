#pragma once
// Reading a print request's messages over a test page: every message of
// one request up to its last, and what they say (results, statuses,
// errors, the spooler jobs they name).
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/WsTestClient.h"

namespace zelvio::test {

// Every message of request Id until its last one (or Timeout), as JSON;
// other requests' messages are skipped. A timeout closes the page (the
// client's stream gives up), so wait only for requests that end.
std::vector<nlohmann::json> ReadRequest(
    TWsTestClient& Page, const std::string& Id,
    std::chrono::milliseconds Timeout = std::chrono::seconds(30));
// Every message until each of Ids has had its last one (or Timeout).
std::vector<nlohmann::json> ReadRequests(
    TWsTestClient& Page, std::set<std::string> Ids,
    std::chrono::milliseconds Timeout = std::chrono::seconds(30));
// The messages of request Id among Messages.
std::vector<nlohmann::json> OfRequest(const std::vector<nlohmann::json>& Messages,
                                      const std::string& Id);

bool IsResult(const nlohmann::json& M, const std::string& Text);
// The request ended with Text: its result, then the last message.
bool EndedWith(const std::vector<nlohmann::json>& Messages, const std::string& Text);
bool IsStatus(const nlohmann::json& M);
// The job statuses' data, in order.
std::vector<nlohmann::json> Statuses(const std::vector<nlohmann::json>& Messages);
// The error replies' texts, in order; the first of them (empty when none).
std::vector<std::string> Errors(const std::vector<nlohmann::json>& Messages);
std::string ErrorOf(const std::vector<nlohmann::json>& Messages);
// The spooler jobs of a request, in the order their first status came.
std::vector<int> SpoolerJobs(const std::vector<nlohmann::json>& Messages);

// A PNG picture of Width x Height in one colour (black by default).
std::string SolidPng(int Width, int Height, double Red = 0, double Green = 0, double Blue = 0);

}  // namespace zelvio::test
