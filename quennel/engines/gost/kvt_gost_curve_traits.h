/*
 * The two key sizes of GOST R 34.10-2012 (256-bit keys, also GOST R 34.10-2001, and 512-bit
 * keys) as one interface over the curve core (kvt/gostr3410.h), so that the engine's key code is
 * written once for both. C++ only; internal to the engine "gost".
 */
#ifndef KVT_GOST_CURVE_TRAITS_H
#define KVT_GOST_CURVE_TRAITS_H

#include <cstddef>
#include <cstdint>

#include "gostr3410.h"

namespace kvt_gost
{

// The 256-bit curve core, behind the same member names as Curve512. Templates such as
// agreement_inputs in the key-exchange code take either one as C. Each function forwards to the
// core and returns its code, with 0 meaning success.
struct Curve256 {
    using Par = GOSTR3410_2012_256_PAR;
    using Num = KVT_MPNUM;
    using Point = KVT_ECPOINT;
    // The byte size of one value. Public keys and signatures take two of them, 64 bytes, which is
    // why agreement_inputs demands a public key of 2 * kBytes.
    static constexpr size_t kBytes = 32; /* private key, digest, one coordinate */
    // Machine words in one Num, for code that works on the number directly.
    static constexpr size_t kWords = KVT_MPNUM_WORDS;
    static constexpr const char *kName = "GOSTR3410_2012_256";
    static constexpr const char *kKeyName = "GOSTR3410_2001"; /* private-key steps of unmasking */

    // Looks up the curve parameters by the DER of a publicKeyParamSet identifier. On success it
    // returns 0 and sets *par; callers treat any other value as an unknown identifier.
    static int find(const uint8_t *der, size_t len, const Par **par)
    {
        return GOSTR3410_2012_256_FindParByDerOid(der, len, par);
    }
    // Draws the private number into d through the rnd callback and writes the matching public
    // point to q.
    static int generate(const Par *par, RND_FUNC rnd, Num d, Point *q)
    {
        return GOSTR3410_2012_256_GenerateKeyPair(par, rnd, d, q);
    }
    static int public_key(const Par *par, const Num d, Point *q)
    {
        return GOSTR3410_2012_256_GeneratePublicKey(par, d, q);
    }
    static int check(const Par *par, const Point *q) { return GOSTR3410_2012_256_CheckPublicKey(par, q); }
    static int sign(const Par *par, const Num e, RND_FUNC rnd, const Num d, Point *sig)
    {
        return GOSTR3410_2012_256_Sign(par, e, rnd, d, sig);
    }
    static int verify(const Par *par, const Num e, const Point *q, const Point *sig)
    {
        return GOSTR3410_2012_256_Verify(par, e, q, sig);
    }
    // Reads kBytes bytes from in. Callers check the buffer length first, as agreement_inputs does
    // with priv_len.
    static int load_private(const uint8_t *in, Num d)
    {
        return GOSTR3410_2012_256_LoadPrivateKeyValue(in, d);
    }
    static int unload_private(const Num d, uint8_t *out)
    {
        return GOSTR3410_2012_256_UnloadPrivateKeyValue(d, out);
    }
    // Reads the 2 * kBytes encoded coordinates into the point. The unload functions write the same
    // layout back.
    static int load_public(const uint8_t *in, Point *q)
    {
        return GOSTR3410_2012_256_LoadPublicKeyValue(in, q);
    }
    static int unload_public(const Point *q, uint8_t *out)
    {
        return GOSTR3410_2012_256_UnloadPublicKeyValue(q, out);
    }
    static int load_signature(const uint8_t *in, Point *s)
    {
        return GOSTR3410_2012_256_LoadSignatureValue(in, s);
    }
    static int unload_signature(const Point *s, uint8_t *out)
    {
        return GOSTR3410_2012_256_UnloadSignatureValue(s, out);
    }
    // Turns a kBytes-byte digest into the number that sign and verify take.
    static int load_digest(const uint8_t *in, Num e) { return GOSTR3410_2012_256_LoadDigestValue(in, e); }
};

// The 512-bit counterpart: Num is KVT_DMPNUM, values are 64 bytes, and public keys and signatures
// are 128 bytes.
struct Curve512 {
    using Par = GOSTR3410_2012_512_PAR;
    using Num = KVT_DMPNUM;
    using Point = KVT_DECPOINT;
    static constexpr size_t kBytes = 64;
    static constexpr size_t kWords = KVT_DMPNUM_WORDS;
    static constexpr const char *kName = "GOSTR3410_2012_512";
    // Unlike Curve256, the key name is the same as the algorithm name.
    static constexpr const char *kKeyName = "GOSTR3410_2012_512";

    static int find(const uint8_t *der, size_t len, const Par **par)
    {
        return GOSTR3410_2012_512_FindParByDerOid(der, len, par);
    }
    static int generate(const Par *par, RND_FUNC rnd, Num d, Point *q)
    {
        return GOSTR3410_2012_512_GenerateKeyPair(par, rnd, d, q);
    }
    static int public_key(const Par *par, const Num d, Point *q)
    {
        return GOSTR3410_2012_512_GeneratePublicKey(par, d, q);
    }
    static int check(const Par *par, const Point *q) { return GOSTR3410_2012_512_CheckPublicKey(par, q); }
    static int sign(const Par *par, const Num e, RND_FUNC rnd, const Num d, Point *sig)
    {
        return GOSTR3410_2012_512_Sign(par, e, rnd, d, sig);
    }
    static int verify(const Par *par, const Num e, const Point *q, const Point *sig)
    {
        return GOSTR3410_2012_512_Verify(par, e, q, sig);
    }
    static int load_private(const uint8_t *in, Num d)
    {
        return GOSTR3410_2012_512_LoadPrivateKeyValue(in, d);
    }
    static int unload_private(const Num d, uint8_t *out)
    {
        return GOSTR3410_2012_512_UnloadPrivateKeyValue(d, out);
    }
    static int load_public(const uint8_t *in, Point *q)
    {
        return GOSTR3410_2012_512_LoadPublicKeyValue(in, q);
    }
    static int unload_public(const Point *q, uint8_t *out)
    {
        return GOSTR3410_2012_512_UnloadPublicKeyValue(q, out);
    }
    static int load_signature(const uint8_t *in, Point *s)
    {
        return GOSTR3410_2012_512_LoadSignatureValue(in, s);
    }
    static int unload_signature(const Point *s, uint8_t *out)
    {
        return GOSTR3410_2012_512_UnloadSignatureValue(s, out);
    }
    // Reads a 64-byte digest, the size of a GOST R 34.11-2012 512-bit result.
    static int load_digest(const uint8_t *in, Num e) { return GOSTR3410_2012_512_LoadDigestValue(in, e); }
};

} // namespace kvt_gost

#endif /* KVT_GOST_CURVE_TRAITS_H */
