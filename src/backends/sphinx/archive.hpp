// Unpacks a downloaded model archive (tar with any compression, or zip) with
// libarchive, refusing anything that could write outside the target
// directory.
#pragma once

#include <filesystem>
#include <string>

#include "platform/status.hpp"

namespace ostrel::platform::sphinx {

// Whether an archive entry's path stays inside the directory it is unpacked
// into, relative to `base` (the entry's own directory for a link target, ""
// for an entry path): relative, not empty, never climbing above its start
// ("." itself is inside).
bool staysInside(const std::string& path, const std::string& base = {});

// Unpacks `archive` into the existing directory `dir`. Fails on an absolute
// path, a ".." that climbs out, a symbolic or hard link pointing out, a
// device or pipe entry, or a damaged archive; what was unpacked by then stays
// in `dir` for the caller to remove.
Failure unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& dir);

}  // namespace ostrel::platform::sphinx
