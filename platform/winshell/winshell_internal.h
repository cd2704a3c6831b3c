// What the layer's files share: the registry store's key operations that the registrar needs
// beyond the Windows functions, and the file helpers of the store.
#ifndef WINSHELL_WINSHELL_INTERNAL_H
#define WINSHELL_WINSHELL_INTERNAL_H

#include "winshell.h"

#include <string>

namespace winshell_internal
{

// Removes the key below root when no subkey is left in it (its values go with it). A key that is
// missing is no failure. Returns a system error code, also set as the last error on failure.
LSTATUS delete_key_if_leaf(HKEY root, const char *path);

// Writes data to path through a temporary file in the same folder and a rename, so that readers see
// the old content or the new, never a part; every write and the close are checked and the data is
// flushed to disk before the rename. Returns 0 or an errno.
int write_file_atomically(const std::string &path, const std::string &data);

// Reads the regular file at path (not through a symbolic link, without blocking) whole into data
// when it holds at most max_size bytes. Returns 0, or an errno (EFBIG for a larger file, EINVAL for
// something that is not a regular file).
int read_regular_file(const std::string &path, size_t max_size, std::string &data);

} // namespace winshell_internal

#endif
