/*
 * The toolkit's password cache (ssf_password_cache.cpp), below everything that asks for, uses or
 * forgets key passwords: the initialization empties it, loaders and workers fill and read it.
 */
#ifndef SSF_PASSWORD_CACHE_H
#define SSF_PASSWORD_CACHE_H

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The password cache (process memory only): one entry per record id, at most 200 entries (a new
 * id evicts the oldest), ids and passwords of 2048 bytes or more are not kept. Removed entries
 * are wiped; so is the whole cache at ClearUsers and at exit. Callers hold the API mutex.
 * AddUser returns 0 when the password was stored (or replaced the id's older one), -1 for a NULL
 * record or password, an id or password too long, or a copy failure. GetUserPassword returns the
 * id's password (valid until the cache next changes) or NULL.
 */
void ClearUsers(void);
int AddUser(SigRcpSsfInfo *rec, const char *password);
const char *GetUserPassword(SigRcpSsfInfo *rec);

#ifdef __cplusplus
}
#endif

#endif /* SSF_PASSWORD_CACHE_H */
