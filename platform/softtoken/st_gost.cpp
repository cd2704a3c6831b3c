// GOST R 34.10 helpers of the soft token: parameter sets by DER OID, public keys from private
// ones, the digest parameter OIDs, randomness and SHA-1 identifiers.
#include "st_internal.h"

#include <openssl/sha.h>

#include "gostr3410.h"

namespace st
{

const Bytes oid_hash_94_cryptopro = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes oid_hash_2012_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes oid_hash_2012_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// Returns 32 or 64 by trying the 256-bit table first, then the 512-bit one; a non-zero result from
// a lookup means the OID is not in that table. An empty OID returns 0 without any lookup, and so
// does any OID that is in neither table.
size_t gost_param_size(const Bytes &params_oid)
{
    const GOSTR3410_2012_256_PAR *p256 = nullptr;
    const GOSTR3410_2012_512_PAR *p512 = nullptr;
    if (params_oid.empty()) {
        return 0;
    }
    if (GOSTR3410_2012_256_FindParByDerOid(params_oid.data(), params_oid.size(), &p256) == 0) {
        return 32;
    }
    if (GOSTR3410_2012_512_FindParByDerOid(params_oid.data(), params_oid.size(), &p512) == 0) {
        return 64;
    }
    return 0;
}

bool gost_public_from_private(const Bytes &params_oid, const kvt_secret &d_bytes, Bytes *pub)
{
    // The single check covers both the parameter set and the exact length of the private key: a
    // 32-byte d given with a 512-bit set fails here, before any core call.
    const size_t n = gost_param_size(params_oid);
    if (n == 0 || d_bytes.size() != n) {
        return false;
    }
    // pub is sized to 2n (64 or 128 bytes) before the core unloads the point into its buffer.
    pub->assign(2 * n, 0);
    bool ok = false;
    if (n == 32) {
        const GOSTR3410_2012_256_PAR *par = nullptr;
        // The lookup result is not checked again, since gost_param_size has just found this OID in
        // the 256-bit table.
        GOSTR3410_2012_256_FindParByDerOid(params_oid.data(), params_oid.size(), &par);
        KVT_MPNUM d;
        KVT_ECPOINT q;
        ok = GOSTR3410_2012_256_LoadPrivateKeyValue(d_bytes.data(), d) == 0 &&
             GOSTR3410_2012_256_GeneratePublicKey(par, d, &q) == 0 &&
             GOSTR3410_2012_256_UnloadPublicKeyValue(&q, pub->data()) == 0;
        // The loaded scalar is wiped whether the chain succeeded or stopped early.
        kvt_wipe(d, sizeof(d));
    } else {
        const GOSTR3410_2012_512_PAR *par = nullptr;
        GOSTR3410_2012_512_FindParByDerOid(params_oid.data(), params_oid.size(), &par);
        KVT_DMPNUM d;
        KVT_DECPOINT q;
        ok = GOSTR3410_2012_512_LoadPrivateKeyValue(d_bytes.data(), d) == 0 &&
             GOSTR3410_2012_512_GeneratePublicKey(par, d, &q) == 0 &&
             GOSTR3410_2012_512_UnloadPublicKeyValue(&q, pub->data()) == 0;
        kvt_wipe(d, sizeof(d));
    }
    return ok;
}

Bytes sha1(const Bytes &data)
{
    // The 20-byte digest is the CKA_ID that certificates and their keys share.
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

} // namespace st
