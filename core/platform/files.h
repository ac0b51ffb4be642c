// Reading files that come from outside the program (plugin manifests,
// checksum lists, the token, settings): the path may name anything, so the
// kind of what was opened is checked and the read is bounded.
//
// Windows counterpart: CreateFileW with FILE_SHARE_READ, GetFileType ==
// FILE_TYPE_DISK and GetFileInformationByHandle (no directory), then ReadFile
// in a loop up to the bound.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/err.h"

namespace kavo::platform {

// Reads the whole of a regular file of at most `limit` bytes. The file is
// opened without waiting (a FIFO does not block the caller) and the opened
// file itself must be a regular file: a link to a device, a FIFO, a socket
// or a folder is refused with "<path>: not a regular file" and nothing is
// read. A file larger than `limit`, by its size or by what the read finds
// (a file that grows meanwhile), is refused with
// "file too large (<size> bytes > <limit>)" and *too_large set when given;
// no more than limit + 1 bytes are ever read. A missing file is the open's
// error with ErrKind::kNotExist.
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit, bool* too_large = nullptr);

}  // namespace kavo::platform
