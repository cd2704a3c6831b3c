/*
 * Version and revision texts of the system's crypto layer (the crypto library with the system's
 * additions and engines), as the toolkit and the desktop program log them at start.
 */
#ifndef KVT_VERSION_H
#define KVT_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * kvt_version_text returns the version text of the crypto layer, "Quennel-CSP 1.0.2h  3 May
 * 2016" (two blanks before the day). Static text; never null. The underlying library's own
 * version is OpenSSL_version(OPENSSL_VERSION).
 */
const char *kvt_version_text(void);

/*
 * toolkit_revision_text returns "Revision number: 1250 Repository URL: quennel/branches/1.0.2h"
 * from a static buffer that lives for the whole process; never null. Safe from any thread.
 */
const char *toolkit_revision_text(void);

#ifdef __cplusplus
}
#endif

#endif /* KVT_VERSION_H */
