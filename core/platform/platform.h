// Small desktop facilities: the default browser and the media type of a file
// extension. The user's home folder is in user.h.
#pragma once

#include <string>
#include <string_view>

#include "core/base/err.h"
#include "core/platform/user.h"

namespace kavo::platform {

// Opens `url` in the user's default browser without waiting for it (the
// opener is reaped by a background thread). A missing opener program is an
// ordinary error ("open browser: ...").
Err OpenBrowser(const std::string& url);

// The media type of a file extension, with or without its leading dot, in
// any letter case ("png", ".PNG" -> "image/png"); "" when unknown.
std::string MimeTypeByExtension(std::string_view ext);

}  // namespace kavo::platform
