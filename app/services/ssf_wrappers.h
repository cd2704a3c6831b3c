// The toolkit's operations on one file each, as the batch operations call them,
// and the texts of the toolkit's codes. The wrappers fix the format, algorithm
// and store names the program passes
// ("PKCS7", "PKCS7_CADES", "PKCS7_ANY", "GOST-R-34.11-94", "GOST-28147-89",
// "My") and return the SsfApiResults code of the last entry point they called
// (0 for success). They go through the table of ssf_interface.h, show no dialog
// and use no QObject: the desktop program runs them on a worker thread.
// Records, lists and output strings belong to the caller; each output string is
// emptied before the call that fills it. Passwords are UTF-8 bytes in the
// caller's secrets, lent to the toolkit without copies.
#ifndef VELUMARK_SERVICES_SSF_WRAPPERS_H
#define VELUMARK_SERVICES_SSF_WRAPPERS_H

#include "services/ssf_interface.h"

#include "base/kvt_secret.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The one rule for content as the toolkit's calls take and give it, PKCS#7 data
// ("PKCS7"), used by the wrappers below and by the tasks of batch_tasks.h alike.
// Empty content is content too: SsfEncode and SsfDecode refuse empty data (3),
// so WrapAsData makes PKCS#7 data with an empty octet string itself and
// UnwrapData gives such data back as empty content; anything else goes through
// SsfEncode and SsfDecode.
//
// WrapAsData wraps data into wrapped (emptied first): 0, the code of SsfEncode,
// or 4 for data longer than the toolkit's 32-bit lengths.
int WrapAsData(const QByteArray &data, SsfString &wrapped);
// UnwrapData takes the content out of wrapped into content (emptied first) and
// releases wrapped as soon as it is read: 0 or the code of SsfDecode.
int UnwrapData(SsfString &wrapped, SsfString &content);

// vl_sign wraps data as PKCS#7 data (WrapAsData) and signs it for every record
// of the list (SsfSign, "PKCS7_CADES" when enhanced, else "PKCS7"); a failed
// wrapping is returned without signing.
int vl_sign(bool enhanced, int bIncCerts, int bDetached, const QByteArray &data, SigRcpSsfInfoList signers,
            SsfString &signedData);

// vl_sign_wrapped is vl_sign's second step for callers that wrap the content themselves:
// wrappedLength bytes of PKCS#7 data signed for every record of the list.
int vl_sign_wrapped(bool enhanced, int bIncCerts, int bDetached, const unsigned char *wrapped,
                    int32_t wrappedLength, SigRcpSsfInfoList signers, SsfString &signedData);

// vl_add_sign adds the signer's signature to DER signed data (SsfAddSign) over
// the content inside.
int vl_add_sign(bool enhanced, int bIncCerts, const QByteArray &signedData, SigRcpSsfInfo *signer,
                SsfString &updatedSignedData);

// vl_verify_one_level verifies signed data ("PKCS7_ANY"; detached: the signed
// document as WrapAsData gave it, else empty) against the address book; one
// result record per signer is appended to results, and the content comes back
// unwrapped (UnwrapData), also for a failed verification (a file counts as
// verified only when the code is 0 and every record's uResult is 0). Content
// that does not unwrap is logged; with a verification code of 0 the call then
// returns 12.
int vl_verify_one_level(int bUseCerts, const SsfString &signedData, const SsfString &detachedContent,
                        const QString &pabName, const kvt_secret &pabPassword, SsfSigRcpList &results,
                        SsfString &content);

// vl_verify_wrapped is vl_verify_one_level's first step on bytes the caller holds: SsfVerify of
// signedLength bytes (detached: the signed document wrapped as PKCS#7 data, else null and 0); the
// content comes back wrapped as PKCS#7 data, as SsfVerify gives it, for the caller to unwrap.
int vl_verify_wrapped(int bUseCerts, const unsigned char *signedData, int32_t signedLength,
                      const unsigned char *detachedContent, int32_t detachedLength, const QString &pabName,
                      const kvt_secret &pabPassword, SsfSigRcpList &results, SsfString &wrappedContent);

// vl_envelope wraps data as PKCS#7 data (WrapAsData) and envelopes it
// ("GOST-28147-89") for the recipients, found in the address book.
int vl_envelope(const QByteArray &data, const QString &pabName, SigRcpSsfInfoList recipients,
                SsfString &envelopedData);

// vl_envelope_wrapped is vl_envelope's second step on content the caller has wrapped.
int vl_envelope_wrapped(const unsigned char *wrapped, int32_t wrappedLength, const QString &pabName,
                        SigRcpSsfInfoList recipients, SsfString &envelopedData);

// vl_develope_for_recipient decrypts with the recipient record's key
// (SsfDevelope, "PKCS7"); a non-empty password is lent to the record for the
// call and taken back after it (the record's own fields are restored). The
// output is the wrapped content as SsfDevelope gives it.
int vl_develope_for_recipient(const QByteArray &envelopedData, const kvt_secret &password,
                              SigRcpSsfInfo *recipient, SsfString &content);

// vl_develop decrypts enveloped data for the user: the caller's record once
// (with password), then each recipient of the message whose certificate is in
// the current user's "My" store (a record without password: the provider asks
// for the container's PIN itself). Returns the last code with the content
// unwrapped (UnwrapData) on success; result explains a failure (26 when no
// recipient's certificate is found, 27 when the data is no message, 25 or 124
// when the caller's record failed so). Message errors are mapped by
// translate_error.
int vl_develop(const QByteArray &envelopedData, SigRcpSsfInfo *signer, const kvt_secret &password,
               SsfString &content, int &result);
// vl_develop_wrapped is vl_develop without the last unwrapping: the content comes back wrapped as
// PKCS#7 data, as SsfDevelope gives it.
int vl_develop_wrapped(const QByteArray &envelopedData, SigRcpSsfInfo *signer, const kvt_secret &password,
                       SsfString &wrapped, int &result);

// The translated texts (context "@default") of an entry point's code, a signer
// record's and a recipient record's uResult; codes the tables do not name give
// "Unknown result".
QString SsfResultText(int code);
QString SignerResultText(int code);
QString RecipientResultText(int code);

#endif
