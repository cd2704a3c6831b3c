// The work the batch operations do on one file, as tasks: each takes plain inputs (bytes, options,
// the signer's record text and the run's secret, the recipients' thumbprints, the signed document
// of a detached signature) and returns one result value (the code, per-record codes and texts, the
// report lines of its step, the output bytes; for verify the result records and the content).
//
// A task runs entirely on the thread that calls it, which in the desktop program is the runs' one
// worker thread: the wrapping of the content, the toolkit records it needs, the toolkit calls, the
// unwrapping and every release. No toolkit object enters or leaves a task: the signer and the
// recipients come as texts and their records are made and freed inside, and the records of a
// verification come back as copies (VerifyResults). The tasks show nothing and touch no widget, so
// tests drive them without a window; their report lines are made of the result texts of
// ssf_wrappers.h, and their log lines keep the names the program has always logged them with.
//
// Empty content is a document too: the tasks wrap and unwrap content by the one rule of
// ssf_wrappers.h (WrapAsData, UnwrapData), which wraps empty content as PKCS#7 data with an empty
// octet string, so that a 0-byte file signs, verifies, envelopes and developes like any other.
//
// Large content is copied as little as the toolkit's calls allow: a task owns its input (pass it
// with std::move) and drops it as soon as the toolkit has read it.
#ifndef VELUMARK_SERVICES_BATCH_TASKS_H
#define VELUMARK_SERVICES_BATCH_TASKS_H

#include "services/document_model.h"

#include "base/kvt_secret.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The signer's record as the toolkit takes it: its id (CertificateThumbprint of the certificate)
// and its SecurityProfile text ("My", "pkcs12=<file>", "token=<module>").
struct TaskSigner {
    QByteArray id;
    QByteArray profile;
};

// A recipient of an envelope: the thumbprint that is its record's id, and its name in the report.
struct TaskRecipient {
    QString thumbprint;
    QString name;
};

// What a toolkit record reported: its name in the report (empty for the caller's own record) and
// its uResult (SigRcpResults).
struct RecordOutcome {
    QString name;
    int result = SSF_RC_INITIAL_VALUE;
};

// The one result of a task.
struct TaskResult {
    int code = SSF_API_OK;        // the SsfApiResults code of the call that decided
    QList<RecordOutcome> records; // per record, in list order
    QStringList lines;            // the report lines of the toolkit step, in order
    QByteArray output;            // sign, envelope, develope: what is saved; verify: the content
    // Sign and develope, when a record reported 25: the input in the form the next try takes
    // (SignRequest::wrapped), so that a caller that tries again with another password keeps no copy
    // of a large input meanwhile; empty otherwise.
    QByteArray retryInput;

    bool Ok() const { return code == SSF_API_OK; }
    // A record reported 25 ("Invalid password"): the secret used must not be used again.
    bool WrongPassword() const;
};

// Sign: a new attached or detached signature of the document, or (addSignature) the signer's
// signature added to the DER signed document.
struct SignRequest {
    QByteArray document;
    bool wrapped = false;  // the document is PKCS#7 data already (a retryInput handed back)
    bool enhanced = false; // "PKCS7_CADES", else "PKCS7"
    bool detached = false;
    bool addSignature = false;
    TaskSigner signer;
    kvt_secret password; // lent to the signer's record for the call; absent: none
};
// The line is SignerResultText of the signer's result, followed by ": " and SsfResultText of the
// code when the call failed; output: the signed document.
TaskResult SignTask(SignRequest request);

// What a signed file is, looked at before it is verified (the run asks for the signed document of
// a detached signature in between).
struct SignatureShape {
    QByteArray der;        // the file as DER PKCS#7 (PEM re-armoured), or its bytes as they are
    bool decoded = false;  // it decodes as signed data
    bool detached = false; // the signed data does not carry its content
};
// InspectSignature looks at a signed file's bytes.
SignatureShape InspectSignature(QByteArray bytes);

// Verify: the signed data against the address book.
struct VerifyRequest {
    QByteArray signedData; // SignatureShape::der
    bool detached = false;
    QByteArray original; // detached: the signed document
    QString pabName;     // the address book's store name
};
struct VerifyResult {
    TaskResult task;       // output: the content handed back (whatever the verdict)
    VerifyResults results; // copies of the result records, one per signer
    // The code is 0 and every signer's result is 0: only then is the content verified.
    bool Valid() const;
};
// The lines: SsfResultText of the code, then "%1 - %2" for each signer whose result is not 0 (its
// common name, SignerResultText of its result). Content that does not unwrap turns a code of 0
// into 12; a file that is no PKCS#7 at all gets the toolkit's 12 "Could not decode input". A
// detached signature whose signed document cannot be wrapped is not verified: the code is the
// wrapping's, and its text is followed by "The signed document could not be prepared for
// verification".
VerifyResult VerifyTask(VerifyRequest request);

// Envelope: the document enveloped for the recipients, found in the address book.
struct EnvelopeRequest {
    QByteArray document;
    QString pabName;
    QList<TaskRecipient> recipients;
};
// The line: SsfResultText of the code; when the call failed, followed by "\n" and "%1 - %2\n" for
// each recipient in order (its name, RecipientResultText of its result). A recipient whose record
// cannot be made fails the task before anything is enveloped: the code is 9, and the line names
// each such recipient with "Recipient record could not be made".
TaskResult EnvelopeTask(EnvelopeRequest request);

// Develope: the enveloped document decrypted with the signer's key or a key of "My".
struct DevelopeRequest {
    QByteArray enveloped; // DER or PEM
    TaskSigner signer;
    kvt_secret password; // lent to the signer's record; absent: none
};
// The line: SsfResultText of the code, followed by "\n" and RecipientResultText of the result that
// explains a failure (when not 0); records: that result; output: the content.
TaskResult DevelopeTask(DevelopeRequest request);

#endif
