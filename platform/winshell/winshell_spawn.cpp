// Starting a program with an argument vector: posix_spawn, never a shell; a detached thread reaps
// the child so that the host is not left with a zombie, and nothing waits for the program.
#include "winshell.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// The reaper runs code of this module: once it has started one, the module may no longer be
// unloaded under it (a host's dlclose would unmap the code the thread returns to). The module
// takes one more reference on itself that is never dropped, and marks itself not to be deleted.
void keep_module_loaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string self = winshell_module_path();
        if (!self.empty()) {
            // NULL for the program itself, which is never unloaded anyway.
            dlopen(self.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

void reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class SpawnSetup
{
  public:
    SpawnSetup()
    {
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup()
    {
        if (actions_ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
        if (attr_ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // 0 or the error of the first step that failed.
    int prepare(const std::string &cwd)
    {
        if (!actions_ok_ || !attr_ok_) {
            return ENOMEM;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        int e = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
        if (e == 0) {
            e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        }
        if (e == 0) {
            e = posix_spawnattr_setsigmask(&attr_, &none);
        }
        if (e == 0) {
            e = posix_spawnattr_setsigdefault(&attr_, &all);
        }
        if (e == 0) {
            e = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        return e;
    }
    const posix_spawn_file_actions_t *actions() const { return &actions_; }
    const posix_spawnattr_t *attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

} // namespace

int winshell_spawn(const std::string &path, const std::vector<std::string> &argv, const std::string &cwd)
{
    if (path.empty() || argv.empty()) {
        return EINVAL;
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    SpawnSetup setup;
    int e = setup.prepare(cwd);
    if (e != 0) {
        return e;
    }
    keep_module_loaded();
    pid_t pid = 0;
    e = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), environ);
    if (e != 0) {
        return e;
    }
    try {
        std::thread(reap, pid).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the child stays a zombie until the host ends, as for any host that
        // does not wait for its children; the program itself runs.
    }
    return 0;
}
