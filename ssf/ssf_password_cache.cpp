/*
 * The password cache of the toolkit (UserPasswordTable): key passwords by record id, in process
 * memory only, wiped when they leave it.
 */
#include "ssf_password_cache.h"

#include <cstring>
#include <deque>

#include "base/kvt_secret.h"
#include "trace_log.h"

namespace
{

constexpr size_t kMaxUsers = 200;
constexpr size_t kMaxUserText = 2048; /* ids and passwords of this length or more are not kept */

/* A text that is wiped when it dies. */
struct UserEntry {
    kvt_secret id;
    kvt_secret password;
};

/* UserPasswordTable: oldest first. Its destructor wipes every entry at exit. */
std::deque<UserEntry> &user_password_table()
{
    static std::deque<UserEntry> table;
    return table;
}

} // namespace

void ClearUsers(void)
{
    user_password_table().clear();
}

int AddUser(SigRcpSsfInfo *rec, const char *password)
{
    static const char *const func = "AddUser";
    if (rec == nullptr) {
        log_error("%s() : user_info is NULL", func);
        return -1;
    }
    if (password == nullptr) {
        log_write("%s() : password is NULL", func);
        return -1;
    }
    if (rec->strSigRcpId == nullptr || rec->strSigRcpIdL < 0) {
        log_error("%s() : get_sz_string_from_sap_string) failed", func);
        return -1;
    }
    const size_t id_len = static_cast<size_t>(rec->strSigRcpIdL);
    const size_t pw_len = std::strlen(password);
    if (id_len >= kMaxUserText || pw_len >= kMaxUserText) {
        log_write("%s() : id or password of %d bytes or more, not cached", func,
                  static_cast<int>(kMaxUserText));
        return -1;
    }
    std::deque<UserEntry> &table = user_password_table();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->id.equals(rec->strSigRcpId, id_len)) {
            table.erase(it);
            break;
        }
    }
    if (table.size() >= kMaxUsers) {
        table.pop_front();
    }
    table.push_back(UserEntry{kvt_secret(rec->strSigRcpId, id_len), kvt_secret(password, pw_len)});
    /* The id names a certificate, not a secret; it is logged as the record gives it, escaped. */
    log_info("%s() : added password for user '%s', total users: %d", func,
             loggable_text(rec->strSigRcpId, id_len).c_str(), static_cast<int>(table.size()));
    return 0;
}

const char *GetUserPassword(SigRcpSsfInfo *rec)
{
    static const char *const func = "GetUserPassword";
    if (rec == nullptr) {
        log_error("%s() : ptrSigRcp is NULL", func);
        return nullptr;
    }
    if (rec->strSigRcpId == nullptr || rec->strSigRcpIdL < 0) {
        log_error("%s() : get_sz_string_from_sap_string() failed", func);
        return nullptr;
    }
    const size_t id_len = static_cast<size_t>(rec->strSigRcpIdL);
    const std::deque<UserEntry> &table = user_password_table();
    for (const UserEntry &entry : table) {
        if (entry.id.equals(rec->strSigRcpId, id_len)) {
            return entry.password.c_str();
        }
    }
    log_error("%s() : no password found for user '%s', total users: %d", func,
              loggable_text(rec->strSigRcpId, id_len).c_str(), static_cast<int>(table.size()));
    return nullptr;
}
