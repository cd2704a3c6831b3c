// The toolkit's reader of "WinSSF.cfg": the input is the file's text, parsed by the library the
// toolkit uses and read into a configuration by the toolkit's own reader (every key, its value
// rules, the proxy address, the CRL protocol list, the secrets). init_lib reads the file once per
// process, so the reader is compiled in here and run on each input; the input reaches it through
// a memory file, never through the disk.
#include "../ssf/ssf_init.cpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = [] {
        if (log_open("/dev/null", "fuzz", 0) < 0 || kvt_OPENSSL_add_all_algorithms_noconf() != 1) {
            std::abort();
        }
        iniparser_set_error_callback(ini_error_callback);
        const int f = memfd_create("WinSSF.cfg", MFD_CLOEXEC);
        if (f < 0) {
            std::abort();
        }
        return f;
    }();
    if (size > (1u << 16)) {
        return 0;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const DictionaryPtr dict(iniparser_load(path.c_str()));
    if (dict != nullptr) {
        SsfConfig config;
        read_config(dict.get(), &config);
    }
    return 0;
}
