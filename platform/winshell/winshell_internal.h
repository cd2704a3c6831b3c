// What the layer's files share: the registry store's key operations that the registrar needs
// beyond the Windows functions.
#ifndef WINSHELL_WINSHELL_INTERNAL_H
#define WINSHELL_WINSHELL_INTERNAL_H

#include "winshell.h"

namespace winshell_internal
{

// Removes the key below root when no subkey is left in it (its values go with it). A key that is
// missing is no failure. Returns a system error code, also set as the last error on failure.
LSTATUS delete_key_if_leaf(HKEY root, const char *path);

} // namespace winshell_internal

#endif
