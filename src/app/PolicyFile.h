#pragma once
// Reading the administrator's policy file.
#include <string>

#include "core/Policy.h"

namespace zelvio {

// /etc/zelvio/policy.json, or the file ZELVIO_POLICY names (tests, and an
// administrator trying a policy out).
std::string PolicyPath();

// The policy of the file at Path: none when the file does not exist; the
// safest choices, with the reason in Error, when it cannot be read or is
// not a valid policy.
TPolicy ReadPolicy(const std::string& Path);

// Any thread. The policy at PolicyPath(), read again only when the file
// changed (its modification time, size or inode) since the last call.
TPolicy CurrentPolicy();

}  // namespace zelvio
