// The desktop program's document model on outside signatures: the input goes to
// SignedDocument::Decode and to SignerInfo::Decode as it is, and, when it is a PKCS#7 signed
// document, each of its SignerInfos goes to SignerInfo::Decode again, so that one corpus of signed
// documents and bare SignerInfos reaches the signers' attributes (time stamps, certificate and
// revocation values, the COMMENT). Every reader of a decoded signer is then asked once. The
// toolkit runs in the fuzz home (no anchors in "Root": time stamps and responses never verify, and
// nothing goes to the network); the seeds are make_seeds' classic, detached and annotated
// signatures and an annotated SignerInfo.
#include "services/document_model.h"
#include "services/ssf_interface.h"

#include "ssf_fuzz_env.h"

#include "base/kvt_ptr.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace
{

bool set_up()
{
    ssf_fuzz::setup("/dev/null");
    if (!GlobalSsfInterface().load(QString())) {
        std::abort();
    }
    return true;
}

void read_signer(const unsigned char *der, int32_t length)
{
    SignerInfo signer;
    if (!signer.Decode(der, length)) {
        return;
    }
    QString signingTime, comment, resourceId, purpose;
    signer.GetAttributes(&signingTime, &comment, &resourceId, &purpose);
    for (const TimestampInfo &stamp : signer.GetTimestamps()) {
        (void)stamp.GetSerial();
    }
    (void)signer.GetOCSPRespInfo().IsCertStatusGood();
    (void)signer.HasTimestamps();
    (void)signer.HasCertValues();
    (void)signer.HasRevocationValues();
    (void)signer.IsEnhanced();
    const kvt_ptr<STACK_OF(X509)> values(signer.GetCertValues());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    (void)ready;
    if (size > (1u << 20)) {
        return 0;
    }
    const auto length = static_cast<int32_t>(size);
    SignedDocument document;
    if (document.Decode(QByteArray(reinterpret_cast<const char *>(data), length)) == 0) {
        (void)document.IsDetached();
    }
    read_signer(data, length);

    const unsigned char *p = data;
    const kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &p, length));
    STACK_OF(PKCS7_SIGNER_INFO) *signers = p7 ? PKCS7_get_signer_info(p7.get()) : nullptr;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        unsigned char *der = nullptr;
        const int n = i2d_PKCS7_SIGNER_INFO(sk_PKCS7_SIGNER_INFO_value(signers, i), &der);
        if (n > 0) {
            read_signer(der, n);
        }
        OPENSSL_free(der);
    }
    ERR_clear_error();
    return 0;
}
