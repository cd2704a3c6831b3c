/*
 * The system's error library: its code, allocated once per process, and its texts.
 */
#include "kvt_err.h"

namespace
{

/*
 * ERR_load_strings patches the library code into the entries, so the tables are writable. The
 * library keeps pointers to the entries and their texts for the rest of the process: they are
 * static data of the program or of the engine module, which stays mapped once loaded.
 */
ERR_STRING_DATA g_reasons[] = {
    {ERR_PACK(0, 0, KVT_R_NO_CONTENT), "no content"},
    {ERR_PACK(0, 0, KVT_R_SERVER_READ_ERROR), "server read error"},
    {ERR_PACK(0, 0, KVT_R_SERVER_RESPONSE_ERROR), "server response error"},
    {ERR_PACK(0, 0, KVT_R_SERVER_RESPONSE_PARSE_ERROR), "server response parse error"},
    {ERR_PACK(0, 0, KVT_R_SERVER_WRITE_ERROR), "server write error"},
    {ERR_PACK(0, 0, KVT_R_RESPONSE_TOO_LARGE), "response too large"},
    {ERR_PACK(0, 0, KVT_R_FAILED_TO_INITIALIZE_PRNG), "failed to initialize PRNG"},
    {ERR_PACK(0, 0, KVT_R_INVALID_STRINGS_NUMBER), "invalid strings number"},
    {ERR_PACK(0, 0, KVT_R_EMPTY_VALUE), "empty value"},
    {ERR_PACK(0, 0, KVT_R_UNKNOWN_OBJECT), "unknown object"},
    {0, nullptr},
};

/* The library's own entry has reason 0, which ends a table, so its code is set before loading. */
ERR_STRING_DATA g_lib_name[] = {
    {0, "Quennel additions"},
    {0, nullptr},
};

int load_strings()
{
    const int lib = kvt_err_lib();
    if (!ERR_load_strings(lib, g_reasons)) {
        return 0;
    }
    g_lib_name[0].error = ERR_PACK(lib, 0, 0);
    return ERR_load_strings(lib, g_lib_name);
}

} // namespace

extern "C" int kvt_err_lib(void)
{
    static const int lib = ERR_get_next_error_library();
    return lib;
}

extern "C" int kvt_err_load_strings(void)
{
    static const int loaded = load_strings();
    return loaded;
}
