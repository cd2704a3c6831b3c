// The console clients' readers of outside replies, run through the programs' own command lines:
// stampctl's time-stamp token reader and printer ("stampinfo"), statusctl's OCSP response reader
// and printer ("respinfo"). The input goes to a file that the verb reads; FUZZ_PROGRAM_MAIN is the
// program's main, renamed when the program's source is built into the target.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int FUZZ_PROGRAM_MAIN(int argc, char **argv);

namespace
{

const std::string &input_path()
{
    static const std::string path = [] {
        char name[] = "/tmp/velumark_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

int run(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return FUZZ_PROGRAM_MAIN(static_cast<int>(args.size()), argv.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = input_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
    for (const char *extra : FUZZ_VERB_FLAGS) {
        std::vector<std::string> args = {"fuzz", FUZZ_VERB, "-in", path};
        if (extra[0] != '\0') {
            args.push_back(extra);
        }
        run(args);
    }
    return 0;
}
