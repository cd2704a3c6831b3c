/*
 * Decoding-time checks of GOST public keys (see kvt_pubkey_check.h).
 */
#include "kvt_pubkey_check.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "bigdigits/bigdigits.h"
#include "engines/common/engine_log.h"
#include "kvt_gost_curve_traits.h"
#include "kvt_objects.h"
#include "base/kvt_ptr.h"

namespace
{

using kvt_gost::Curve256;
using kvt_gost::Curve512;

// Room for the DER encoding of the key's parameter-set identifier that kvt_obj_der writes; a
// length of 0 from it is treated as a key without a parameter set.
constexpr size_t kDerSize = 32;

/* Reads one TLV header of the expected tag from p (at most len bytes); the content length. */
bool read_header(const unsigned char **p, long len, int want_tag, long *content_len)
{
    int tag = 0;
    int xclass = 0;
    const unsigned char *start = *p;
    // ASN1_get_object sets bit 0x80 of its result on a malformed header; the tag and class must
    // also match, and the declared content must fit in what is left of len after the header. For
    // example, a header of 2 bytes at len 10 allows at most 8 content bytes.
    const int ret = ASN1_get_object(p, content_len, &tag, &xclass, len);
    return (ret & 0x80) == 0 && tag == want_tag && xclass == V_ASN1_UNIVERSAL &&
           *content_len <= len - (*p - start);
}

// Checks run in a fixed order: decoding, then the neutral point, then both coordinates against p,
// then the curve equation. The first failure names the fault and returns 0.
template <typename C> int check_point(const typename C::Par *par, const uint8_t *pub, const char *fn)
{
    typename C::Point q;
    if (C::load_public(pub, &q) != 0) {
        engine_log_line("%s: invalid public key value", fn);
        return 0;
    }
    int ok = 0;
    // The neutral point is recognised as both coordinates being zero.
    if (mpIsZero(q.x, C::kWords) && mpIsZero(q.y, C::kWords)) {
        engine_log_line("%s: public key is the neutral point", fn);
    } else if (mpCompare(q.x, par->p, C::kWords) >= 0 || mpCompare(q.y, par->p, C::kWords) >= 0) {
        engine_log_line("%s: public key coordinate not below p", fn);
    } else if (C::check(par, &q) != 0) {
        engine_log_line("%s: public key point is not on the curve", fn);
    } else {
        ok = 1;
    }
    return ok;
}

} // namespace

// Re-encodes pub to DER and walks its headers to reach the subjectPublicKey BIT STRING, because
// the unused-bits octet is only visible in the encoding.
extern "C" int kvt_spki_unused_bits(const X509_PUBKEY *pub)
{
    unsigned char *der = nullptr;
    const int der_len = i2d_X509_PUBKEY(pub, &der);
    const kvt_mem_ptr<> owner(der);
    if (der_len <= 0) {
        return -1;
    }
    /* SEQUENCE { AlgorithmIdentifier SEQUENCE, BIT STRING }: the BIT STRING's first octet. */
    const unsigned char *p = der;
    long outer = 0;
    long alg = 0;
    long bits = 0;
    if (!read_header(&p, der_len, V_ASN1_SEQUENCE, &outer) ||
        !read_header(&p, outer, V_ASN1_SEQUENCE, &alg)) {
        return -1;
    }
    // Skips over the AlgorithmIdentifier's content so that p points at the BIT STRING header.
    p += alg;
    const long rest = der_len - (p - der);
    // A BIT STRING with no content has no unused-bits octet, so it is refused.
    if (!read_header(&p, rest, V_ASN1_BIT_STRING, &bits) || bits < 1) {
        return -1;
    }
    // The first content octet of a BIT STRING is its unused-bits count. It is returned as it
    // stands.
    return p[0] & 0xff;
}

extern "C" int kvt_check_public_key_point(const kvt_gost2012_key *key, const char *fn)
{
    uint8_t der[kDerSize];
    // A null key takes the same path as an unencodable parameter set.
    const size_t der_len = key != nullptr ? kvt_obj_der(key->param_nid, der, sizeof der) : 0;
    if (der_len == 0) {
        engine_log_line("%s: public key without parameter set", fn);
        return 0;
    }
    // The curve size is chosen by the length of the public key, which holds both coordinates. A
    // 256-bit key has 2 * Curve256::kBytes bytes.
    if (key->public_key_len == 2 * Curve256::kBytes) {
        const Curve256::Par *par = nullptr;
        if (Curve256::find(der, der_len, &par) != 0) {
            engine_log_line("%s: unknown curve of the public key", fn);
            return 0;
        }
        return check_point<Curve256>(par, key->public_key, fn);
    }
    if (key->public_key_len == 2 * Curve512::kBytes) {
        const Curve512::Par *par = nullptr;
        if (Curve512::find(der, der_len, &par) != 0) {
            engine_log_line("%s: unknown curve of the public key", fn);
            return 0;
        }
        return check_point<Curve512>(par, key->public_key, fn);
    }
    engine_log_line("%s: invalid public key length %u", fn, static_cast<unsigned>(key->public_key_len));
    return 0;
}

extern "C" int kvt_key_encryption_alg_ok(const X509_ALGOR *alg, const char *fn)
{
    const ASN1_OBJECT *obj = nullptr;
    if (alg != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    }
    // A null alg or a missing object both reach the NID check as NID_undef.
    const int nid = kvt_gost2012_base_key_nid(obj != nullptr ? OBJ_obj2nid(obj) : NID_undef);
    if (nid != KVT_NID_GOST2001 && nid != KVT_NID_GOST2012_256 && nid != KVT_NID_GOST2012_512) {
        engine_log_line("%s: keyEncryptionAlgorithm is not a GOST public-key algorithm", fn);
        return 0;
    }
    return 1;
}
