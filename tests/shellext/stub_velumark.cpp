// The stand-in of the desktop program for the shell tests: records how it was started (its
// arguments, working directory, process id and open descriptors) in the file that
// VELUMARK_STUB_RECORD names, whole (written beside it and renamed), and ends at once.
//
// A record is a list of fields "<name> <byte count>\n<bytes>\n": "pid", "cwd", "fds" (the open
// descriptors, comma-separated) and one "arg" per argument, argv[0] first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

namespace
{

void field(std::string &record, const char *name, const std::string &value)
{
    record += std::string(name) + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

std::string open_descriptors()
{
    std::string list;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return list;
    }
    while (const struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) {
            continue;
        }
        list += (list.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    const char *const out = std::getenv("VELUMARK_STUB_RECORD");
    if (out == nullptr || out[0] == '\0') {
        return 3;
    }
    std::string record;
    field(record, "pid", std::to_string(getpid()));
    char cwd[PATH_MAX];
    field(record, "cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
    field(record, "fds", open_descriptors());
    for (int i = 0; i < argc; ++i) {
        field(record, "arg", argv[i]);
    }
    const std::string temp = std::string(out) + ".part";
    FILE *f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        return 4;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), f) == record.size();
    if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), out) != 0) {
        return 4;
    }
    return 0;
}
