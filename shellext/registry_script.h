// The extension's registry script: the class, its ProgIDs and the context-menu handler of every
// file type; the type library's keys; and the approval of the extension.
#ifndef SHELLEXT_REGISTRY_SCRIPT_H
#define SHELLEXT_REGISTRY_SCRIPT_H

#include "winshell/winshell.h"

#include <vector>

// The class's script: what the registrar applies at registration and removes at unregistration.
const std::vector<WinshellScriptKey> &classRegistryScript();

// The type library's keys (the library itself does not exist: only the keys that name it, its
// module and the interface it describes).
const std::vector<WinshellScriptKey> &typeLibraryRegistryScript();

#endif
