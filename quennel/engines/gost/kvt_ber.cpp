/*
 * BER coder of GostR3410-KeyTransport (RFC 4490 4.2; RFC 4357 10.3), definite lengths (X.690
 * 8.1.3): short form up to 127, long forms 81, 82, 83.
 */
#include "kvt_ber.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "engines/common/engine_log.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
// Constructed context-specific [0]; the same byte tags both the transport parameters of the key
// transport and the ephemeral key inside those parameters.
constexpr uint8_t kTagContext0 = 0xa0;

/* Appends tag, length and content to out; false for a content too long to encode. */
bool append_tlv(Bytes &out, uint8_t tag, const uint8_t *content, size_t content_len,
                const uint8_t *prefix = nullptr, size_t prefix_len = 0)
{
    // The prefix bytes (the unused-bits octet of a BIT STRING) count toward the length but are
    // written ahead of the content.
    const size_t len = content_len + prefix_len;
    // lol is the whole length field in bytes, the 0x8n byte included; 0 means len_of_len refused
    // the length and already printed why.
    const size_t lol = len_of_len(len);
    if (lol == 0) {
        return false;
    }
    out.push_back(tag);
    if (lol > 1) {
        out.push_back(static_cast<uint8_t>(0x80 + lol - 1));
    }
    // Writes the length big-endian: lol-1 bytes in long form, or the single short-form byte. For a
    // length of 300, lol is 3 and the bytes are 82 01 2c.
    for (size_t i = lol > 1 ? lol - 1 : 1; i > 0; i--) {
        out.push_back(static_cast<uint8_t>(len >> (8 * (i - 1))));
    }
    out.insert(out.end(), prefix, prefix + prefix_len);
    out.insert(out.end(), content, content + content_len);
    return true;
}

/* Hands the encoding to the caller: its length, and with size_only unset a fresh copy. */
int deliver(const Bytes &enc, int size_only, uint8_t **out, size_t *out_len)
{
    // With size_only set, only *out_len is written and *out stays untouched; the encoding is never
    // empty, since it holds at least a tag and a length byte.
    if (!size_only) {
        // The copy comes from OPENSSL_malloc, so the caller releases it with OPENSSL_free.
        uint8_t *copy = static_cast<uint8_t *>(OPENSSL_malloc(enc.size()));
        if (copy == nullptr) {
            engine_log_line("%s:%d Not Enough Memory in Context", __FILE__, __LINE__);
            return 0;
        }
        std::memcpy(copy, enc.data(), enc.size());
        *out = copy;
    }
    *out_len = enc.size();
    return 1;
}

int encode_element(uint8_t tag, int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                   size_t content_len, const char *failed, const uint8_t *prefix = nullptr,
                   size_t prefix_len = 0)
{
    Bytes enc;
    // A null content is allowed only with a zero length, which encodes an empty element such as 04
    // 00; out may be null only when just the size is asked for.
    if (out_len == nullptr || (!size_only && out == nullptr) || (content == nullptr && content_len > 0) ||
        !append_tlv(enc, tag, content, content_len, prefix, prefix_len)) {
        engine_log_line("%s:%d %s", __FILE__, __LINE__, failed);
        return 0;
    }
    return deliver(enc, size_only, out, out_len);
}

/* Reads the element at in with the given tag; false when it is not there or not within in. */
bool read_tlv(const uint8_t *in, size_t in_len, uint8_t tag, const uint8_t **content, size_t *content_len,
              size_t *tlv_len)
{
    if (in == nullptr || in_len < 2 || in[0] != tag) {
        return false;
    }
    // Short form: a byte below 0x80 is the length itself.
    size_t len = in[1];
    size_t header = 2;
    // Long forms 81 to 83 read one to three big-endian length bytes; e.g. 04 82 01 00 gives 256
    // content bytes after a 4-byte header, a TLV of 260.
    if (len > 0x80 && len <= 0x83) {
        const size_t n = len - 0x80;
        if (in_len < 2 + n) {
            return false;
        }
        len = 0;
        for (size_t i = 0; i < n; i++) {
            len = (len << 8) | in[2 + i];
        }
        header += n;
    } else if (len >= 0x80) {
        // 0x80 (indefinite length) and long forms of more than three bytes are rejected.
        return false;
    }
    // header is at most in_len here, so the subtraction cannot wrap; the content must lie wholly
    // within in.
    if (len > in_len - header) {
        return false;
    }
    *content = in + header;
    *content_len = len;
    *tlv_len = header + len;
    return true;
}

/* A decoder of one element kind, printing "<name> Function Failed" when it fails. */
int decode_element(uint8_t tag, const char *name, const uint8_t *in, size_t in_len, const uint8_t **content,
                   size_t *content_len, size_t *tlv_len)
{
    // Same reading as read_tlv plus a check of the output pointers; any failure prints the one
    // line with the given name.
    if (content == nullptr || content_len == nullptr || tlv_len == nullptr ||
        !read_tlv(in, in_len, tag, content, content_len, tlv_len)) {
        engine_log_line("%s:%d %s Function Failed", __FILE__, __LINE__, name);
        return 0;
    }
    return 1;
}

/* A cursor over the content of one element: the elements inside are read in order. */
struct Cursor {
    // p is the next unread byte and left the bytes remaining in the enclosing content.
    const uint8_t *p;
    size_t left;

    // Advances past the whole element only on success, so a failed read leaves the position
    // unchanged.
    bool next(uint8_t tag, const uint8_t **content, size_t *content_len)
    {
        size_t tlv = 0;
        if (!read_tlv(p, left, tag, content, content_len, &tlv)) {
            return false;
        }
        p += tlv;
        left -= tlv;
        return true;
    }
    /* The next element as a whole TLV (object identifiers are kept that way). */
    bool next_tlv(uint8_t tag, const uint8_t **tlv_start, size_t *tlv_len)
    {
        const uint8_t *content = nullptr;
        size_t content_len = 0;
        // start is kept so the returned TLV includes its tag and length bytes, the form append_oid
        // writes back unchanged when encoding.
        const uint8_t *start = p;
        if (!next(tag, &content, &content_len)) {
            return false;
        }
        *tlv_start = start;
        *tlv_len = static_cast<size_t>(p - start);
        return true;
    }
    // Peeks at the next tag only, to tell whether an optional element is present; its length is
    // not checked here.
    bool at(uint8_t tag) const { return left > 0 && p[0] == tag; }
};

bool append_oid(Bytes &out, const uint8_t *tlv, size_t tlv_len)
{
    // The TLV is copied as given: only its first byte and a minimum of two bytes are checked, not
    // its inner length.
    if (tlv == nullptr || tlv_len < 2 || tlv[0] != kTagOid) {
        return false;
    }
    out.insert(out.end(), tlv, tlv + tlv_len);
    return true;
}

// Builds SEQUENCE { OCTET STRING encrypted key, OCTET STRING mac } and appends it after whatever
// out already holds.
bool build_encrypted_key(const KVT_KEY_TRANSPORT_PARTS *kt, Bytes &out)
{
    Bytes inner;
    // Each && stops at the first failed append; partial bytes left behind are dropped, because
    // encode_part discards its buffer when a builder returns false.
    return append_tlv(inner, kTagOctetString, kt->encrypted_key, kt->encrypted_key_len) &&
           append_tlv(inner, kTagOctetString, kt->mac, kt->mac_len) &&
           append_tlv(out, kTagSequence, inner.data(), inner.size());
}

// Builds [0] { SEQUENCE { OID algorithm, SEQUENCE { OID key parameters, OID digest parameters when
// set } }, BIT STRING holding a DER OCTET STRING of the public key }.
bool build_ephemeral_key(const KVT_KEY_TRANSPORT_PARTS *kt, Bytes &out)
{
    Bytes params, alg, key, spki;
    // The BIT STRING's unused-bits octet, zero here; read_ephemeral_key accepts only that zero.
    const uint8_t unused_bits = 0;
    // The key parameter OID is required; the digest parameter OID is written only when its pointer
    // is set, so a null pointer omits it.
    if (!append_oid(params, kt->eph_key_param_oid, kt->eph_key_param_oid_len) ||
        (kt->eph_digest_param_oid != nullptr &&
         !append_oid(params, kt->eph_digest_param_oid, kt->eph_digest_param_oid_len)) ||
        !append_oid(alg, kt->eph_algorithm_oid, kt->eph_algorithm_oid_len) ||
        !append_tlv(alg, kTagSequence, params.data(), params.size()) ||
        !append_tlv(key, kTagOctetString, kt->eph_public_key, kt->eph_public_key_len) ||
        !append_tlv(spki, kTagSequence, alg.data(), alg.size()) ||
        !append_tlv(spki, kTagBitString, key.data(), key.size(), &unused_bits, 1)) {
        return false;
    }
    return append_tlv(out, kTagContext0, spki.data(), spki.size());
}

// Builds [0] { OID cipher parameters, ephemeral key when eph_public_key is set, OCTET STRING ukm
// }; a null eph_public_key matches the zeroed field a decode leaves when the key is absent.
bool build_transport_parameters(const KVT_KEY_TRANSPORT_PARTS *kt, Bytes &out)
{
    Bytes inner;
    return append_oid(inner, kt->cipher_param_oid, kt->cipher_param_oid_len) &&
           (kt->eph_public_key == nullptr || build_ephemeral_key(kt, inner)) &&
           append_tlv(inner, kTagOctetString, kt->ukm, kt->ukm_len) &&
           append_tlv(out, kTagContext0, inner.data(), inner.size());
}

// Builds SEQUENCE { encrypted key, transport parameters } in one pass; a size-only call builds the
// whole encoding too.
bool build_key_transport(const KVT_KEY_TRANSPORT_PARTS *kt, Bytes &out)
{
    Bytes inner;
    return build_encrypted_key(kt, inner) && build_transport_parameters(kt, inner) &&
           append_tlv(out, kTagSequence, inner.data(), inner.size());
}

// Shared by the four structure encoders: build runs into a fresh buffer, and a null kt or out_len,
// a missing out or a failed build prints the given message and returns 0.
int encode_part(bool (*build)(const KVT_KEY_TRANSPORT_PARTS *, Bytes &), const char *failed, int size_only,
                uint8_t **out, size_t *out_len, const KVT_KEY_TRANSPORT_PARTS *kt)
{
    Bytes enc;
    if (kt == nullptr || out_len == nullptr || (!size_only && out == nullptr) || !build(kt, enc)) {
        engine_log_line("%s:%d %s", __FILE__, __LINE__, failed);
        return 0;
    }
    return deliver(enc, size_only, out, out_len);
}

/* The ephemeral key: [0] { AlgorithmIdentifier { OID, SEQUENCE { OID, OID? ... } }, BIT STRING }. */
bool read_ephemeral_key(const uint8_t *content, size_t len, KVT_KEY_TRANSPORT_PARTS *kt)
{
    // content is the inside of the [0] element; the SEQUENCE and the BIT STRING must fill it
    // exactly.
    Cursor spki{content, len};
    const uint8_t *alg = nullptr;
    size_t alg_len = 0;
    const uint8_t *bits = nullptr;
    size_t bits_len = 0;
    if (!spki.next(kTagSequence, &alg, &alg_len) || !spki.next(kTagBitString, &bits, &bits_len) ||
        spki.left != 0) {
        return false;
    }
    Cursor a{alg, alg_len};
    const uint8_t *params = nullptr;
    size_t params_len = 0;
    // Elements after the parameter SEQUENCE in the AlgorithmIdentifier are not examined.
    if (!a.next_tlv(kTagOid, &kt->eph_algorithm_oid, &kt->eph_algorithm_oid_len) ||
        !a.next(kTagSequence, &params, &params_len)) {
        return false;
    }
    Cursor p{params, params_len};
    if (!p.next_tlv(kTagOid, &kt->eph_key_param_oid, &kt->eph_key_param_oid_len)) {
        return false;
    }
    // The digest parameter OID is optional; when absent its fields keep the zeros set by the
    // caller's memset. Elements after it are not examined.
    if (p.at(kTagOid) && !p.next_tlv(kTagOid, &kt->eph_digest_param_oid, &kt->eph_digest_param_oid_len)) {
        return false;
    }
    // Only zero unused bits are accepted; the rest must be one OCTET STRING with nothing after it.
    if (bits_len < 1 || bits[0] != 0) {
        return false;
    }
    // The outputs are pointers into the input buffer, not copies.
    Cursor key{bits + 1, bits_len - 1};
    return key.next(kTagOctetString, &kt->eph_public_key, &kt->eph_public_key_len) && key.left == 0;
}

} // namespace

// Size of the DER length field, the 0x8n byte included: up to 127 gives 1, up to 255 gives 2, up
// to 65535 gives 3.
extern "C" size_t len_of_len(size_t length)
{
    if (length <= 0x7f) {
        return 1;
    }
    if (length <= 0xff) {
        return 2;
    }
    if (length <= 0xffff) {
        return 3;
    }
    if (length <= KVT_BER_MAX_LENGTH) {
        return 4;
    }
    // Past KVT_BER_MAX_LENGTH the result is 0 after this line, which append_tlv treats as failure.
    engine_log_line("%s:%d %s Too large data length: %u", __FILE__, __LINE__, "len_of_len",
                    static_cast<unsigned>(length));
    return 0;
}

extern "C" int ber_encode_OCTET_STRING(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                                       size_t content_len)
{
    return encode_element(kTagOctetString, size_only, out, out_len, content, content_len,
                          "Encode Octet String Failed");
}

extern "C" int ber_encode_BIT_STRING(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                                     size_t content_len, uint8_t unused_bits)
{
    // The unused-bits byte goes in as a prefix, so the length is content_len + 1; e.g. 3 bytes
    // with 0 unused bits give 03 04 00 and then the bytes.
    return encode_element(kTagBitString, size_only, out, out_len, content, content_len,
                          "Encode Bit String Failed", &unused_bits, 1);
}

extern "C" int ber_encode_SEQUENCE(int size_only, uint8_t **out, size_t *out_len, const uint8_t *content,
                                   size_t content_len)
{
    return encode_element(kTagSequence, size_only, out, out_len, content, content_len,
                          "Encode Sequence Failed");
}

extern "C" int ber_encode_CONTEXT_SPECIFIC(int size_only, uint8_t **out, size_t *out_len,
                                           const uint8_t *content, size_t content_len)
{
    return encode_element(kTagContext0, size_only, out, out_len, content, content_len,
                          "Encode Context Specific Failed");
}

extern "C" int ber_decode_OCTET_STRING(const uint8_t *in, size_t in_len, const uint8_t **content,
                                       size_t *content_len, size_t *tlv_len)
{
    return decode_element(kTagOctetString, "ber_decode_OCTET_STRING", in, in_len, content, content_len,
                          tlv_len);
}

extern "C" int ber_decode_BIT_STRING(const uint8_t *in, size_t in_len, const uint8_t **content,
                                     size_t *content_len, size_t *tlv_len)
{
    if (!decode_element(kTagBitString, "ber_decode_BIT_STRING", in, in_len, content, content_len, tlv_len)) {
        return 0;
    }
    // Only zero unused bits are accepted; that byte is then stepped over, so content covers the
    // bit data alone. On this failure the outputs already hold the whole element content.
    if (*content_len < 1 || (*content)[0] != 0) {
        engine_log_line("%s:%d %s Function Failed", __FILE__, __LINE__, "ber_decode_BIT_STRING");
        return 0;
    }
    *content += 1;
    *content_len -= 1;
    return 1;
}

extern "C" int ber_decode_SEQUENCE(const uint8_t *in, size_t in_len, const uint8_t **content,
                                   size_t *content_len, size_t *tlv_len)
{
    return decode_element(kTagSequence, "ber_decode_SEQUENCE", in, in_len, content, content_len, tlv_len);
}

extern "C" int ber_decode_CONTEXT_SPECIFIC(const uint8_t *in, size_t in_len, const uint8_t **content,
                                           size_t *content_len, size_t *tlv_len)
{
    return decode_element(kTagContext0, "ber_decode_CONTEXT_SPECIFIC", in, in_len, content, content_len,
                          tlv_len);
}

extern "C" int ber_encode_Gost28147_89_EncryptedKey(int size_only, uint8_t **out, size_t *out_len,
                                                    const KVT_KEY_TRANSPORT_PARTS *parts)
{
    return encode_part(build_encrypted_key, "Encode Sequence Failed", size_only, out, out_len, parts);
}

extern "C" int ber_encode_ephemeral_public_key(int size_only, uint8_t **out, size_t *out_len,
                                               const KVT_KEY_TRANSPORT_PARTS *parts)
{
    return encode_part(build_ephemeral_key, "Encode Context Specific Failed", size_only, out, out_len, parts);
}

extern "C" int ber_encode_GostR3410_TransportParameters(int size_only, uint8_t **out, size_t *out_len,
                                                        const KVT_KEY_TRANSPORT_PARTS *parts)
{
    return encode_part(build_transport_parameters, "Encode Context Specific Failed", size_only, out, out_len,
                       parts);
}

extern "C" int ber_encode_GostR3410_KeyTransport(int size_only, uint8_t **out, size_t *out_len,
                                                 const KVT_KEY_TRANSPORT_PARTS *parts)
{
    return encode_part(build_key_transport, "Encode Sequence Failed", size_only, out, out_len, parts);
}

// Fills kt with pointers into in and copies nothing, so in must stay valid while kt is used.
extern "C" int ber_decode_GostR3410_KeyTransport(const uint8_t *in, size_t in_len,
                                                 KVT_KEY_TRANSPORT_PARTS *kt)
{
    if (in == nullptr || in_len == 0 || kt == nullptr) {
        engine_log_line("%s:%d Decode Sequence Failed", __FILE__, __LINE__);
        return 0;
    }
    // Zeroing first makes the optional ephemeral key and digest parameter fields read as absent
    // when the input lacks them.
    std::memset(kt, 0, sizeof *kt);
    const uint8_t *body = nullptr;
    size_t body_len = 0;
    size_t tlv = 0;
    // Bytes in in after the outer SEQUENCE are not examined.
    if (!read_tlv(in, in_len, kTagSequence, &body, &body_len, &tlv)) {
        engine_log_line("%s:%d Decode Sequence Failed", __FILE__, __LINE__);
        return 0;
    }
    Cursor outer{body, body_len};
    const uint8_t *enc = nullptr;
    size_t enc_len = 0;
    if (!outer.next(kTagSequence, &enc, &enc_len)) {
        engine_log_line("%s:%d Decode SEQUENCE Failed", __FILE__, __LINE__);
        return 0;
    }
    Cursor ek{enc, enc_len};
    // Reads the encrypted key, then the MAC; their lengths are not checked here and anything after
    // the MAC is ignored.
    if (!ek.next(kTagOctetString, &kt->encrypted_key, &kt->encrypted_key_len) ||
        !ek.next(kTagOctetString, &kt->mac, &kt->mac_len)) {
        engine_log_line("%s:%d Decode OCTET STRING Failed", __FILE__, __LINE__);
        return 0;
    }
    const uint8_t *tp = nullptr;
    size_t tp_len = 0;
    // The transport parameters carry the [0] tag where a SEQUENCE tag would otherwise stand.
    if (!outer.next(kTagContext0, &tp, &tp_len)) {
        engine_log_line("%s:%d Decode CONTEXT SPECIFIC Failed", __FILE__, __LINE__);
        return 0;
    }
    Cursor params{tp, tp_len};
    if (!params.next_tlv(kTagOid, &kt->cipher_param_oid, &kt->cipher_param_oid_len)) {
        engine_log_line("%s:%d Decode SEQUENCE Failed", __FILE__, __LINE__);
        return 0;
    }
    // The ephemeral key is optional and recognised by its own [0] tag right after the cipher
    // parameter OID; whichever part of it fails, the line printed reads Decode BIT STRING Failed.
    if (params.at(kTagContext0)) {
        const uint8_t *eph = nullptr;
        size_t eph_len = 0;
        if (!params.next(kTagContext0, &eph, &eph_len) || !read_ephemeral_key(eph, eph_len, kt)) {
            engine_log_line("%s:%d Decode BIT STRING Failed", __FILE__, __LINE__);
            return 0;
        }
    }
    // The ukm OCTET STRING is required; elements after it, and after the transport parameters, are
    // not examined.
    if (!params.next(kTagOctetString, &kt->ukm, &kt->ukm_len)) {
        engine_log_line("%s:%d Decode OCTET STRING Failed", __FILE__, __LINE__);
        return 0;
    }
    // On an earlier failure kt may already hold some of the fields read before it.
    return 1;
}
