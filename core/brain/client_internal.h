// Internal to the brain client's translation units.
#pragma once

#include <string>
#include <string_view>

#include "core/base/err.h"

namespace kavo::brain::internal {

// The client's failure form: code -32024, message "brain_failed: <reason>"
// plus " (<detail>)" when a detail exists, stage "brain".
Err BrainError(std::string_view reason, std::string_view detail, std::string user_message, bool retryable);

// The "bad_path" failure shared by every operation.
Err BadPathError(const std::string& path, const Err& why);

Err BadURLError(const Err& why);

}  // namespace kavo::brain::internal
