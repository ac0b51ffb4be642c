// "/"-separated path texts, worked on as text only (nothing here looks at
// the disk).
#pragma once

#include <string>
#include <string_view>

namespace kavo {

std::string JoinPath(std::string_view a, std::string_view b);
// Lexical clean of a "/"-separated path: no "." segments, ".." resolved
// (never above the root), no repeated or trailing separators; "" is ".".
std::string CleanPath(std::string_view path);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace kavo
