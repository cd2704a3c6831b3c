/*
 * SsfResult: the one result type of the toolkit's functions that answer with a code, from the
 * entry points' workers down to the checks of a certificate's revocation status.
 *
 * The codes share one number space, so that a code found deep in a check can travel up unchanged
 * to an entry point's return value or to a record's uResult:
 * - 0 is success (SSF_API_OK, SSF_RC_SIGNATURE_VALID);
 * - SsfApiResults (ssf.h: 1-14, 51-54) are what the entry points return; SSF_API_INSUFFICIENT_MEMORY
 *   and SSF_API_UNKNOWN_SECTK_ERROR also reach a record for a failure inside a check;
 * - SigRcpResults (ssf.h: 22-28, 100-126) are the outcomes of one record;
 * - SsfInternalResults below name the two failures that have no code of their own in ssf.h.
 * The ranges do not overlap, so a value always says which it is. A function whose header gives
 * SsfResult lists the codes it can answer by these names; functions that answer in the crypto
 * library's manner (1 done, 0 or -1 not) keep int.
 */
#ifndef SSF_RESULT_H
#define SSF_RESULT_H

#include <stdint.h>

#include "ssf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The toolkit's internal result: 0, a code of SsfApiResults, SigRcpResults or SsfInternalResults. */
typedef int32_t SsfResult;

/* Failures without a code of their own in ssf.h; they reach a record's uResult as they are. */
typedef enum SsfInternalResults {
    /* A library object could not be made, an argument was missing, or a GOST R 34.10-2001
     * signature is dated after its cut-off (uResult 0xFFFFFFFF). */
    SSF_RESULT_FAILED = -1,
    /* The same in the OCSP exchange, in a certificate's revocation status and in the certificate
     * values of a new enhanced signature. */
    SSF_RESULT_LIBRARY_FAILED = 255
} SsfInternalResults;

#ifdef __cplusplus
}
#endif

#endif /* SSF_RESULT_H */
