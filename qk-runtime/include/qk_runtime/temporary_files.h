// Files written under a temporary name beside the file they become, and what a writer that
// was killed left of them. A writer holds an exclusive lock (flock) on its temporary file
// from the moment it creates it until it has given the file its name or removed it; a
// temporary file that nobody holds was left by a writer that died.
//
//   int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
//   if (!hold_temporary(fd)) { ::close(fd); /* removed meanwhile: make another */ }
//   ... write, fsync, rename or link, unlink the temporary name, close ...
//
//   remove_abandoned_temporaries(folder, ".device-cert.der.tmp-");  // at start
#pragma once

#include <filesystem>
#include <string_view>

namespace qk_runtime {

// Locks the temporary file just created as `fd` for its writer, waiting while a cleanup looks
// at it. False when a cleanup removed it between its creation and the lock: the writer then
// makes another.
bool hold_temporary(int fd);

// Removes each file of `folder` whose name begins with `prefix` and that no writer holds:
// what writers that died left there (one may be a second link to the file it became). Only
// regular files under such names are touched, symbolic links never followed, and failures
// are ignored.
void remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace qk_runtime
