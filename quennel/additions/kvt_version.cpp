/*
 * Version and revision texts of the crypto layer.
 */
#include "kvt_version.h"

#include <cstdio>

namespace
{

constexpr const char kRevisionNumber[] = "1250";
constexpr const char kRepositoryUrl[] = "quennel/branches/1.0.2h";

struct RevisionText {
    char text[96];
    RevisionText()
    {
        std::snprintf(text, sizeof text, "Revision number: %s Repository URL: %s", kRevisionNumber,
                      kRepositoryUrl);
    }
};

} // namespace

extern "C" const char *kvt_version_text(void)
{
    return "Quennel-CSP 1.0.2h  3 May 2016";
}

extern "C" const char *toolkit_revision_text(void)
{
    /* Formatted once: a buffer rewritten on every call would race between threads. */
    static const RevisionText revision;
    return revision.text;
}
