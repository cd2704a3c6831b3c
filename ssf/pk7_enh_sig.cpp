/*
 * Enhanced-signature attribute identifiers (see pk7_enh_sig.h).
 */
#include "pk7_enh_sig.h"

#include <atomic>

#include <openssl/objects.h>

#include "kvt_ptr.h"
#include "trace_log.h"

namespace
{

std::atomic<int> g_nNID_id_smime_aa_ets_SigCertV2{NID_undef};
std::atomic<int> g_nNID_id_smime_aa_ets_ArchTsV2{NID_undef};

struct AttributeOid {
    const char *oid;
    const char *what; /* as the log names it */
    const char *nid_name;
    std::atomic<int> *nid;
};

/* The NID of the object with this dotted identifier (names are not looked at), or NID_undef. */
int nid_by_oid(const char *oid)
{
    const kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    return obj != nullptr ? OBJ_obj2nid(obj.get()) : NID_undef;
}

} // namespace

extern "C" int SSF_register_additional_OIDS(void)
{
    static const char *const kFunc = "SSF_register_additional_OIDS";
    const AttributeOid oids[] = {
        {"1.2.840.113549.1.9.16.2.47", "SigningCertificateV2OID", "g_nNID_id_smime_aa_ets_SigCertV2",
         &g_nNID_id_smime_aa_ets_SigCertV2},
        {"1.2.840.113549.1.9.16.2.48", "ArchiveTimestampV2OID", "g_nNID_id_smime_aa_ets_ArchTsV2",
         &g_nNID_id_smime_aa_ets_ArchTsV2},
    };
    for (const AttributeOid &a : oids) {
        const int nid = nid_by_oid(a.oid);
        if (nid == NID_undef) {
            log_error("%s() : OBJ_txt2obj( %s ) failed: %s is not in the object table", kFunc, a.what, a.oid);
            log_crypto_errors();
            return -1;
        }
        a.nid->store(nid, std::memory_order_release);
        log_write("%s() : %s = %d", kFunc, a.nid_name, nid);
    }
    return 0;
}

extern "C" int ssf_nid_signing_certificate_v2(void)
{
    return g_nNID_id_smime_aa_ets_SigCertV2.load(std::memory_order_acquire);
}

extern "C" int ssf_nid_archive_timestamp_v2(void)
{
    return g_nNID_id_smime_aa_ets_ArchTsV2.load(std::memory_order_acquire);
}
