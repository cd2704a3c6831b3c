// The toolkit's surroundings for its fuzz targets and the seed maker: a private temporary home
// (HOME, the provider layer's data, an empty WinSSF.cfg: no revocation checks, no network), the
// toolkit log sent to a path of the caller's choice, and init_lib run once in it. The working
// directory is restored afterwards (libFuzzer's corpus paths are relative to it).
#ifndef VELUMARK_FUZZ_SSF_FUZZ_ENV_H
#define VELUMARK_FUZZ_SSF_FUZZ_ENV_H

#include "ssf_init.h"
#include "trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ssf_fuzz
{

inline std::string &home_dir()
{
    static std::string dir;
    return dir;
}

inline void remove_home()
{
    std::error_code ignored;
    std::filesystem::remove_all(home_dir(), ignored);
}

// Sets up the home and initialises the toolkit with the log at log_path (VELUMARK_FUZZ_LOG, when
// set, names another: a run by hand can read what the toolkit did); aborts on failure, so that a
// broken set-up is never mistaken for inputs that do nothing.
inline void setup(const char *log_path)
{
    if (const char *chosen = std::getenv("VELUMARK_FUZZ_LOG")) {
        log_path = chosen;
    }
    char templ[] = "/tmp/velumark-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    home_dir() = templ;
    std::atexit(remove_home);
    setenv("HOME", templ, 1);
    setenv("XDG_DATA_HOME", (home_dir() + "/data").c_str(), 1);
    setenv("VELUMARK_CAPI_ROOT", (home_dir() + "/capi").c_str(), 1);

    const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || chdir(templ) != 0) {
        std::abort();
    }
    FILE *cfg = std::fopen("WinSSF.cfg", "w");
    if (cfg == nullptr || std::fclose(cfg) != 0) {
        std::abort();
    }
    if (log_open(log_path, "fuzz", 0) < 0 || init_lib() != 0) {
        std::fprintf(stderr, "ssf_fuzz: init_lib() failed\n");
        std::abort();
    }
    if (fchdir(cwd) != 0 || close(cwd) != 0) {
        std::abort();
    }
}

} // namespace ssf_fuzz

#endif
