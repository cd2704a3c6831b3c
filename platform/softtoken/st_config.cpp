// The soft token's configuration file: "[slot <id>]" sections with label, serial, dir, pin_file,
// max_tries, kdf_iter, present and import. The file is checked line by line first, so that a
// mistake is reported once with its line; iniparser then gives the values.
#include "st_internal.h"

#include <iniparser.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "keyseal/keyseal.h"

namespace st
{
namespace
{

struct ConfigError {
    std::string file;
    size_t line;
    std::string what;
};

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// ASCII-only lowering; bytes outside A–Z, including UTF-8, pass unchanged. It makes section and
// key names compare in the lower-case form iniparser keys them by.
std::string lower(std::string s)
{
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Requires a leading digit because strtoull would accept leading blanks and a sign. Examples:
// "12x" stops at 'x' and fails; "1000001" with max 1000000 fails; overflow fails through errno.
bool parse_ulong(const std::string &text, unsigned long long max, unsigned long long *out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Case-insensitive; any other text returns false and leaves *out unchanged.
bool parse_bool(const std::string &text, bool *out)
{
    const std::string t = lower(text);
    if (t == "yes" || t == "true" || t == "1") {
        *out = true;
        return true;
    }
    if (t == "no" || t == "false" || t == "0") {
        *out = false;
        return true;
    }
    return false;
}

// Examples: "a.conf" gives "."; "/a.conf" gives "/"; "/etc/v/a.conf" gives "/etc/v". Relative
// paths in the file resolve against this directory.
std::string dir_of(const std::string &file)
{
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : file.substr(0, slash);
}

// What the line scan learns: the sections in file order with their lines, and each key's line.
struct Scan {
    // keys maps each setting to the line it was written on. read_slots uses it to report a bad
    // value at its own line, or at the section header when the setting was defaulted.
    struct Section {
        std::string name; // as iniparser keys it: lower case
        CK_SLOT_ID id;
        size_t line;
        std::map<std::string, size_t> keys;
    };
    std::vector<Section> sections;
};

// The scan rejects every key not in this list.
const char *const known_keys[] = {"label",     "serial",   "dir",     "pin_file",
                                  "max_tries", "kdf_iter", "present", "import"};

// Checks the file's structure before iniparser reads it and throws at the first mistake, so only
// one error is reported.
void scan_file(const std::string &path, std::ifstream &in, Scan *scan)
{
    std::string raw;
    size_t line_no = 0;
    std::set<CK_SLOT_ID> ids;
    while (std::getline(in, raw)) {
        ++line_no;
        // The limit applies to the raw line, before trimming.
        if (raw.size() > 1000) {
            throw ConfigError{path, line_no, "line longer than 1000 bytes"};
        }
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // Only blanks may follow ']'; "[slot 1] x" is rejected.
            if (close == std::string::npos || !trim(line.substr(close + 1)).empty()) {
                throw ConfigError{path, line_no, "malformed section header"};
            }
            // Lowered so that "[Slot 2]" is stored as "slot 2", the form in which iniparser keys
            // it.
            const std::string name = lower(trim(line.substr(1, close - 1)));
            unsigned long long id = 0;
            // "slot 3" gives id 3. "slot", "slotx 3" and "slot -1" are rejected; the upper limit
            // is the largest CK_SLOT_ID.
            if (name.compare(0, 5, "slot ") != 0 ||
                !parse_ulong(trim(name.substr(5)), static_cast<CK_SLOT_ID>(-1), &id)) {
                throw ConfigError{path, line_no, "section must be [slot <number>]"};
            }
            // Duplicates are judged by number, so "[slot 1]" and "[slot 01]" clash although their
            // names differ.
            if (!ids.insert(id).second) {
                throw ConfigError{path, line_no, "slot " + std::to_string(id) + " given twice"};
            }
            scan->sections.push_back({name, static_cast<CK_SLOT_ID>(id), line_no, {}});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            throw ConfigError{path, line_no, "expected key = value"};
        }
        if (scan->sections.empty()) {
            throw ConfigError{path, line_no, "setting outside a [slot <number>] section"};
        }
        const std::string key = lower(trim(line.substr(0, eq)));
        bool known = false;
        for (const char *k : known_keys) {
            known = known || key == k;
        }
        if (!known) {
            throw ConfigError{path, line_no, "unknown setting '" + key + "'"};
        }
        // A setting may appear once per section; a second occurrence is reported at its own line.
        if (!scan->sections.back().keys.emplace(key, line_no).second) {
            throw ConfigError{path, line_no, "setting '" + key + "' given twice"};
        }
    }
}

// Splits on commas and drops empty items: "a, ,b," gives {"a","b"} and "" gives {}. The <= test
// lets a final item without a trailing comma be taken.
std::vector<std::string> split_list(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string item = trim(text.substr(start, comma - start));
        if (!item.empty()) {
            out.push_back(item);
        }
        start = comma + 1;
    }
    return out;
}

// The file is read twice: once by the stream for the scan, then by iniparser for the values. Slots
// come out in the order their sections appear.
void read_slots(const std::string &path, std::vector<SlotConfig> *slots)
{
    std::ifstream in(path);
    if (!in) {
        throw ConfigError{path, 0, std::string("cannot be read: ") + strerror(errno)};
    }
    Scan scan;
    scan_file(path, in, &scan);
    dictionary *ini = iniparser_load(path.c_str());
    if (ini == nullptr) {
        throw ConfigError{path, 0, "cannot be read"};
    }
    // Frees the dictionary on every throw below as well as on return.
    std::unique_ptr<dictionary, void (*)(dictionary *)> owner(ini, iniparser_freedict);
    const std::string base = dir_of(path);
    for (const Scan::Section &sec : scan.sections) {
        auto value = [&](const char *key, const char *fallback) {
            // iniparser keys a value as "section:key", e.g. "slot 1:label".
            const std::string entry = sec.name + ":" + key;
            return std::string(iniparser_getstring(ini, entry.c_str(), fallback));
        };
        auto line_of = [&](const char *key) {
            const auto it = sec.keys.find(key);
            return it == sec.keys.end() ? sec.line : it->second;
        };
        SlotConfig c;
        c.id = sec.id;
        c.label = value("label", "Velumark soft token");
        // The serial defaults to the slot id in decimal; slot 7 gives "7".
        c.serial = value("serial", std::to_string(sec.id).c_str());
        // These limits match the fixed 32-byte label and 16-byte serialNumber fields of PKCS#11's
        // CK_TOKEN_INFO.
        if (c.label.size() > 32) {
            throw ConfigError{path, line_of("label"), "label longer than 32 bytes"};
        }
        if (c.serial.size() > 16) {
            throw ConfigError{path, line_of("serial"), "serial longer than 16 bytes"};
        }
        const std::string dir = value("dir", "");
        if (dir.empty()) {
            throw ConfigError{path, line_of("dir"), "slot " + std::to_string(sec.id) + " has no dir"};
        }
        // A relative dir resolves against the config file's directory; an absolute one is kept.
        c.dir = path_join(base, dir);
        const std::string pin_file = value("pin_file", "");
        c.pin_file = pin_file.empty() ? "" : path_join(base, pin_file);
        unsigned long long n = 0;
        // Defaults to 10 and must be 1 to 1000000.
        if (!parse_ulong(value("max_tries", "10"), 1000000, &n) || n == 0) {
            throw ConfigError{path, line_of("max_tries"), "max_tries must be a number from 1"};
        }
        c.max_tries = static_cast<CK_ULONG>(n);
        // 0 is accepted separately from the KEYSEAL_MIN..KEYSEAL_MAX range.
        if (!parse_ulong(value("kdf_iter", "0"), KEYSEAL_MAX_ITERATIONS, &n) ||
            (n != 0 && n < KEYSEAL_MIN_ITERATIONS)) {
            throw ConfigError{path, line_of("kdf_iter"),
                              "kdf_iter must be 0 or from " + std::to_string(KEYSEAL_MIN_ITERATIONS) +
                                  " to " + std::to_string(KEYSEAL_MAX_ITERATIONS)};
        }
        c.kdf_iter = static_cast<uint32_t>(n);
        if (!parse_bool(value("present", "yes"), &c.present)) {
            throw ConfigError{path, line_of("present"), "present must be yes or no"};
        }
        // A comma-separated list; each entry is resolved against the file's directory.
        for (const std::string &item : split_list(value("import", ""))) {
            c.imports.push_back(path_join(base, item));
        }
        slots->push_back(c);
    }
}

} // namespace

// An absolute name is returned unchanged. Otherwise name is appended to dir with one slash; an
// empty name gives dir + "/".
std::string path_join(const std::string &dir, const std::string &name)
{
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return dir + "/" + name;
}

// The environment variable names the file explicitly; otherwise a fixed file under XDG_CONFIG_HOME
// is used. With neither variable set there are no slots and the result is CKR_OK.
CK_RV config_load(std::vector<SlotConfig> *slots)
{
    slots->clear();
    std::string path;
    bool named = false;
    if (const char *env = getenv("VELUMARK_SOFTTOKEN_CONF"); env != nullptr && env[0] != '\0') {
        path = env;
        named = true;
    } else if (const char *xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] != '\0') {
        path = std::string(xdg) + "/Velumark/softtoken.conf";
    } else {
        return CKR_OK;
    }
    struct stat st_buf;
    // Only the default location may be missing. A named file that cannot be read fails in
    // read_slots and gives CKR_GENERAL_ERROR.
    if (!named && stat(path.c_str(), &st_buf) != 0) {
        return CKR_OK; // no file of the user's: no slots
    }
    try {
        read_slots(path, slots);
    } catch (const ConfigError &e) {
        if (e.line > 0) {
            fprintf(stderr, "softtoken: %s:%zu: %s\n", e.file.c_str(), e.line, e.what.c_str());
        } else {
            fprintf(stderr, "softtoken: %s: %s\n", e.file.c_str(), e.what.c_str());
        }
        // Cleared so that slots from sections read before the error are not kept: either all slots
        // load or none do.
        slots->clear();
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

} // namespace st
