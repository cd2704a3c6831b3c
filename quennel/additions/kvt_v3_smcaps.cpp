/*
 * SMIMECapabilities (1.2.840.113549.1.9.15, RFC 8551 2.5.2) as a certificate extension: a
 * SEQUENCE OF AlgorithmIdentifier, printed one capability a line and built from name/value lists.
 */
#include <string>

#include <openssl/objects.h>

#include "kvt_err.h"
#include "kvt_v3_signt.h"

namespace
{

/* The dotted form of obj, whatever its length; empty when it cannot be written. */
std::string dotted_oid(const ASN1_OBJECT *obj)
{
    const int len = OBJ_obj2txt(nullptr, 0, obj, 1);
    if (len <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(len) + 1, '\0');
    if (OBJ_obj2txt(&text[0], len + 1, obj, 1) != len) {
        return std::string();
    }
    text.resize(static_cast<size_t>(len));
    return text;
}

/* The capability's display name: long name, else short name, else the dotted identifier. */
std::string capability_name(const ASN1_OBJECT *obj, const std::string &dotted)
{
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        const char *ln = OBJ_nid2ln(nid);
        if (ln != nullptr) {
            return ln;
        }
        const char *sn = OBJ_nid2sn(nid);
        if (sn != nullptr) {
            return sn;
        }
    }
    return dotted;
}

void free_algors(X509_ALGORS *caps)
{
    sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
}

X509V3_EXT_METHOD g_smimecap_method = {
    NID_SMIMECapabilities,
    X509V3_EXT_MULTILINE,
    ASN1_ITEM_ref(X509_ALGORS),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    kvt_i2v_SMIMECAP,
    kvt_v2i_SMIMECAP,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

extern "C" STACK_OF(CONF_VALUE) *
    kvt_i2v_SMIMECAP(const X509V3_EXT_METHOD *, void *caps, STACK_OF(CONF_VALUE) * list)
{
    STACK_OF(CONF_VALUE) *out = list != nullptr ? list : sk_CONF_VALUE_new_null();
    if (out == nullptr) {
        KVT_ERR_RAISE(KVT_F_I2V_SMIMECAP, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    const X509_ALGORS *algs = static_cast<const X509_ALGORS *>(caps);
    for (int i = 0; i < sk_X509_ALGOR_num(algs); i++) {
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, sk_X509_ALGOR_value(algs, i));
        const std::string dotted = dotted_oid(obj);
        const std::string line = capability_name(obj, dotted) + " (" + dotted + ")";
        if (!X509V3_add_value(nullptr, line.c_str(), &out)) {
            KVT_ERR_RAISE(KVT_F_I2V_SMIMECAP, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
            if (list == nullptr) {
                sk_CONF_VALUE_pop_free(out, X509V3_conf_free);
            }
            return nullptr;
        }
    }
    return out;
}

extern "C" void *kvt_v2i_SMIMECAP(const X509V3_EXT_METHOD *, X509V3_CTX *, STACK_OF(CONF_VALUE) * values)
{
    X509_ALGORS *caps = sk_X509_ALGOR_new_null();
    if (caps == nullptr) {
        KVT_ERR_RAISE(KVT_F_V2I_SMIMECAP, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    for (int i = 0; i < sk_CONF_VALUE_num(values); i++) {
        const CONF_VALUE *val = sk_CONF_VALUE_value(values, i);
        /* Only the system's error stays on the queue for a name that names nothing. */
        ERR_set_mark();
        ASN1_OBJECT *obj = val->name != nullptr ? OBJ_txt2obj(val->name, 0) : nullptr;
        ERR_pop_to_mark();
        if (obj == nullptr) {
            KVT_ERR_RAISE(KVT_F_V2I_SMIMECAP, kvt_err_lib(), KVT_R_UNKNOWN_OBJECT);
            X509V3_conf_err(val);
            free_algors(caps);
            return nullptr;
        }
        X509_ALGOR *alg = X509_ALGOR_new();
        if (alg == nullptr || !X509_ALGOR_set0(alg, obj, V_ASN1_UNDEF, nullptr)) {
            ASN1_OBJECT_free(obj);
            X509_ALGOR_free(alg);
            KVT_ERR_RAISE(KVT_F_V2I_SMIMECAP, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
            free_algors(caps);
            return nullptr;
        }
        if (!sk_X509_ALGOR_push(caps, alg)) {
            X509_ALGOR_free(alg);
            KVT_ERR_RAISE(KVT_F_V2I_SMIMECAP, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
            free_algors(caps);
            return nullptr;
        }
    }
    return caps;
}

extern "C" int kvt_v3_ext_register(void)
{
    /*
     * The library keeps the method it is given, not a copy: it goes in as a heap copy that the
     * library owns (X509V3_EXT_DYNAMIC). A method already registered, by the program or by an
     * engine module (which stays mapped once loaded), keeps serving.
     */
    if (X509V3_EXT_get_nid(NID_SMIMECapabilities) != nullptr) {
        return 1;
    }
    auto *copy =
        static_cast<X509V3_EXT_METHOD *>(OPENSSL_memdup(&g_smimecap_method, sizeof g_smimecap_method));
    if (copy == nullptr) {
        return 0;
    }
    copy->ext_flags |= X509V3_EXT_DYNAMIC;
    if (!X509V3_EXT_add(copy)) {
        OPENSSL_free(copy);
        return 0;
    }
    return 1;
}
