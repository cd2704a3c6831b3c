// Loads and unloads the context-menu module once, checking the trace log in between: after the
// load it holds the start line and no finish line, after the unload the finish line, and the module
// is then gone from the process. Exit 0 when all holds; otherwise a message and a non-zero status.
//   shellext_load_probe <module> <log file>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <dlfcn.h>

namespace
{

std::string read_log(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has(const std::string &text, const char *line)
{
    return text.find(line) != std::string::npos;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <module> <log file>\n", argv[0]);
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    const std::string loaded = read_log(argv[2]);
    if (!has(loaded, "Velumark Shell Extension started\n") ||
        has(loaded, "Velumark Shell Extension finished")) {
        std::fprintf(stderr, "after the load the log holds:\n%s", loaded.c_str());
        return 4;
    }
    if (dlclose(module) != 0 || dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "the module is still loaded after dlclose\n");
        return 5;
    }
    const std::string unloaded = read_log(argv[2]);
    if (!has(unloaded, "Velumark Shell Extension finished\n")) {
        std::fprintf(stderr, "after the unload the log holds:\n%s", unloaded.c_str());
        return 6;
    }
    return 0;
}
