/*
 * Defines an empty TLink after pulling in Boost.Asio's TCP header.
 */
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "core/Log.h"

namespace zelvio {
class TLink {};
}  // namespace zelvio
