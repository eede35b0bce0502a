#pragma once
// The machine's own IPv4 addresses, and the test for an IPv4 address text.
// Declared here, defined in the platform layer (platform/linux/LocalAddresses.cpp).
#include <string>
#include <vector>

namespace zelvio {

// The IPv4 addresses the resolver gives for the machine's host name, dotted,
// in its order, without repeats; empty when the name does not resolve.
std::vector<std::string> GetLocalIPAddresses();

// Four parts joined by ".", each of one or more digits 0-9 with a value up
// to 255 (leading zeros allowed).
bool IsIPv4Address(const std::string& Text);

}  // namespace zelvio
