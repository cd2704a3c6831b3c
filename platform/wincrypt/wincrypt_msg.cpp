// Messages over the crypto library's PKCS#7: enveloping (CryptEncryptMessage), decoding with
// recipient and signer queries, decryption with a provider's key, signature checks
// (CryptMsg*, CryptVerifyDetachedMessageSignature), and the DER coders of octet strings and
// ContentInfo (CryptEncodeObjectEx, CryptDecodeObjectEx).
#include "wincrypt_msg.h"

#include "wincrypt_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <sys/mman.h>

#include "kvt_common.h"
#include "engines/gost/kvt_gost28147.h"
#include "kvt_objects.h"

namespace
{

using wincrypt::fail;

// ---- DER reading, for the error a caller is told ----

// Reads one TLV at p (DER lengths, up to 4 length octets): the tag octet, the header and content
// sizes; 0 or the CRYPT_E_ASN1_ error.
DWORD read_tlv(const BYTE *p, size_t len, BYTE *tag, size_t *header, size_t *content)
{
    if (len < 2) {
        return CRYPT_E_ASN1_EOD;
    }
    *tag = p[0];
    if ((p[0] & 0x1F) == 0x1F) {
        return CRYPT_E_ASN1_BADTAG; // multi-octet tags are none of ours
    }
    size_t n = p[1];
    size_t h = 2;
    if ((n & 0x80) != 0) {
        const size_t octets = n & 0x7F;
        if (octets == 0 || octets > 4) {
            return CRYPT_E_ASN1_CORRUPT; // indefinite or absurd lengths
        }
        if (len < 2 + octets) {
            return CRYPT_E_ASN1_EOD;
        }
        n = 0;
        for (size_t i = 0; i < octets; ++i) {
            n = (n << 8) | p[2 + i];
        }
        h += octets;
    }
    if (n > len - h) {
        return CRYPT_E_ASN1_EOD;
    }
    *header = h;
    *content = n;
    return 0;
}

// The error for bytes that the library would not take as a message: a first tag that is no
// SEQUENCE, a message cut short, or something else wrong inside.
DWORD message_decode_error(const BYTE *p, size_t len)
{
    BYTE tag = 0;
    size_t header = 0;
    size_t content = 0;
    if (len > 0 && p[0] != 0x30) {
        return CRYPT_E_ASN1_BADTAG;
    }
    const DWORD e = read_tlv(p, len, &tag, &header, &content);
    return e != 0 ? e : CRYPT_E_ASN1_CORRUPT;
}

void put_length(std::vector<BYTE> &out, size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
        return;
    }
    BYTE octets[8];
    size_t count = 0;
    for (size_t v = n; v != 0; v >>= 8) {
        octets[count++] = static_cast<BYTE>(v & 0xFF);
    }
    out.push_back(static_cast<BYTE>(0x80 | count));
    while (count > 0) {
        out.push_back(octets[--count]);
    }
}

std::string oid_text(const ASN1_OBJECT *obj)
{
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                        : std::string();
}

// A CERT_INFO with Issuer and the little-endian SerialNumber, its bytes after it in one buffer,
// size then data.
BOOL issuer_serial_out(const X509_NAME *issuer, const ASN1_INTEGER *serial, void *out, DWORD *len)
{
    unsigned char *raw = nullptr;
    const int name_len = i2d_X509_NAME(issuer, &raw);
    const kvt_mem_ptr<> name(raw);
    std::vector<BYTE> serial_le;
    if (name_len <= 0 || serial == nullptr || !wincrypt::serial_le_of(serial, serial_le)) {
        return fail(CRYPT_E_ASN1_CORRUPT);
    }
    const size_t serial_len = serial_le.size();
    const size_t need = sizeof(CERT_INFO) + static_cast<size_t>(name_len) + serial_len;
    if (len == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (out == nullptr) {
        *len = static_cast<DWORD>(need);
        return TRUE;
    }
    if (*len < need) {
        *len = static_cast<DWORD>(need);
        return fail(ERROR_MORE_DATA);
    }
    auto *info = static_cast<CERT_INFO *>(out);
    std::memset(info, 0, sizeof(CERT_INFO));
    BYTE *p = static_cast<BYTE *>(out) + sizeof(CERT_INFO);
    std::memcpy(p, name.get(), static_cast<size_t>(name_len));
    info->Issuer.pbData = p;
    info->Issuer.cbData = static_cast<DWORD>(name_len);
    p += name_len;
    std::memcpy(p, serial_le.data(), serial_len);
    info->SerialNumber.pbData = p;
    info->SerialNumber.cbData = static_cast<DWORD>(serial_len);
    *len = static_cast<DWORD>(need);
    return TRUE;
}

DWORD pkcs7_type(const PKCS7 *p7)
{
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_data:
        return CMSG_DATA;
    case NID_pkcs7_signed:
        return CMSG_SIGNED;
    case NID_pkcs7_enveloped:
        return CMSG_ENVELOPED;
    case NID_pkcs7_signedAndEnveloped:
        return CMSG_SIGNED_AND_ENVELOPED;
    case NID_pkcs7_digest:
        return CMSG_HASHED;
    case NID_pkcs7_encrypted:
        return CMSG_ENCRYPTED;
    default:
        return 0;
    }
}

// Checks signer index of a signed message whose content goes through the BIO chain made by
// PKCS7_dataInit (the digests of the content already taken) with the signer's public key in x;
// 0 or the error: CRYPT_E_HASH_VALUE when the content is not the one signed, NTE_BAD_SIGNATURE
// when the signature is wrong.
DWORD verify_signer(PKCS7 *p7, BIO *chain, PKCS7_SIGNER_INFO *si, X509 *x)
{
    ERR_clear_error();
    if (PKCS7_signatureVerify(chain, p7, si, x) == 1) {
        return 0;
    }
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PKCS7 && ERR_GET_REASON(e) == PKCS7_R_DIGEST_FAILURE) {
        return CRYPT_E_HASH_VALUE;
    }
    return NTE_BAD_SIGNATURE;
}

// An X509 holding only a public key (for CMSG_VERIFY_SIGNER_PUBKEY): PKCS7_signatureVerify
// reads nothing else of it.
kvt_ptr<X509> holder_of(EVP_PKEY *key)
{
    kvt_ptr<X509> x(X509_new());
    if (!x || X509_set_pubkey(x.get(), key) != 1) {
        return nullptr;
    }
    return x;
}

// ---- Messages being decoded ----

// The message's own copy of its bytes. A large one is mapped with huge pages where the system
// allows them: touching fresh memory page by page costs as much as decrypting it.
class byte_buffer
{
  public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { release(); }

    // Holds the bytes of a followed by those of b; false when there is no memory.
    bool assign(const BYTE *a, size_t na, const BYTE *b, size_t nb)
    {
        release();
        const size_t n = na + nb;
        if (n >= large) {
            const size_t len = n + huge_page;
            void *base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) {
                return false;
            }
            base_ = base;
            mapped_ = len;
            const auto addr = reinterpret_cast<uintptr_t>(base);
            p_ = reinterpret_cast<BYTE *>((addr + huge_page - 1) & ~(uintptr_t{huge_page} - 1));
            kvt_advise_large_buffer(p_, n);
        } else {
            p_ = static_cast<BYTE *>(OPENSSL_malloc(n > 0 ? n : 1));
            if (p_ == nullptr) {
                return false;
            }
        }
        n_ = n;
        if (na > 0) {
            std::memcpy(p_, a, na);
        }
        if (nb > 0) {
            std::memcpy(p_ + na, b, nb);
        }
        return true;
    }

    BYTE *data() { return p_; }
    size_t size() const { return n_; }

  private:
    static constexpr size_t large = size_t{8} << 20;
    static constexpr size_t huge_page = size_t{2} << 20;

    void release()
    {
        if (base_ != nullptr) {
            munmap(base_, mapped_);
        } else {
            OPENSSL_free(p_);
        }
        base_ = nullptr;
        p_ = nullptr;
        n_ = 0;
        mapped_ = 0;
    }

    void *base_ = nullptr; // of a mapping
    size_t mapped_ = 0;
    BYTE *p_ = nullptr;
    size_t n_ = 0;
};

struct msg_obj {
    uint32_t magic = 0;
    DWORD expected_type = 0;
    bool detached = false;
    std::vector<BYTE> encoded; // updates before the final one
    kvt_ptr<PKCS7> p7;         // after the final update
    // An enveloped message is decoded without its ciphertext, which stays here, in the
    // message's own copy of the bytes, and is decrypted in place.
    byte_buffer body;
    size_t cipher_off = 0;
    size_t cipher_len = 0;
    bool split = false;
    // A signed message is decoded without its attached content, which stays here, in the
    // message's own copy of the bytes.
    bool content_apart = false;
    size_t content_off = 0;
    size_t content_len = 0;
    std::vector<BYTE> content; // a detached signature's content, or decrypted content
    bool decrypted = false;
    BYTE *plain = nullptr; // decrypted content: in content, or in place in the message's buffer
    size_t plain_len = 0;
    ~msg_obj()
    {
        if (plain != nullptr) {
            OPENSSL_cleanse(plain, plain_len);
        }
    }
};

constexpr uint32_t msg_magic = 0x4d534720; // "MSG "

msg_obj *msg_from(HCRYPTMSG h)
{
    auto *m = static_cast<msg_obj *>(h);
    return m != nullptr && m->magic == msg_magic ? m : nullptr;
}

// Decodes DER of a PKCS#7 ContentInfo, the whole of it; null with the error set.
kvt_ptr<PKCS7> decode_pkcs7(const BYTE *p, size_t len)
{
    if (len > static_cast<size_t>(std::numeric_limits<long>::max())) {
        SetLastError(CRYPT_E_ASN1_LARGE);
        return nullptr;
    }
    const unsigned char *q = p;
    kvt_ptr<PKCS7> p7(d2i_PKCS7(nullptr, &q, static_cast<long>(len)));
    ERR_clear_error();
    if (!p7 || q != p + len || pkcs7_type(p7.get()) == 0) {
        SetLastError(p7 && q == p + len ? CRYPT_E_INVALID_MSG_TYPE : message_decode_error(p, len));
        return nullptr;
    }
    // A ContentInfo that names a message type but carries no content ends before the message does.
    if (pkcs7_type(p7.get()) != CMSG_DATA && p7->d.ptr == nullptr) {
        SetLastError(CRYPT_E_ASN1_EOD);
        return nullptr;
    }
    return p7;
}

struct tlv {
    size_t off = 0;
    size_t hdr = 0;
    size_t len = 0;
    BYTE tag = 0;
    size_t end() const { return off + hdr + len; }
};

// Reads the TLV at pos within [pos, limit), of tag want, and moves pos past it.
bool next_tlv(const BYTE *p, size_t &pos, size_t limit, BYTE want, tlv &out)
{
    if (pos >= limit) {
        return false;
    }
    out.off = pos;
    if (read_tlv(p + pos, limit - pos, &out.tag, &out.hdr, &out.len) != 0 || out.tag != want) {
        return false;
    }
    pos = out.end();
    return true;
}

size_t length_size(size_t n)
{
    std::vector<BYTE> tmp;
    put_length(tmp, n);
    return tmp.size();
}

// The part both message layouts share: a ContentInfo of the content type whose DER OID is oid
// (a[0]), its [0] (a[1]), the SignedData or EnvelopedData SEQUENCE (a[2]) and, past its version
// and its SET, the SEQUENCE that holds the content (a[3]); pos is left at a[3]'s contents.
template <size_t N>
bool locate_content_holder(const BYTE *p, size_t in_len, const BYTE (&oid)[11], tlv (&a)[N], size_t &pos)
{
    static_assert(N >= 4, "four enclosing TLVs");
    tlv skip;
    pos = 0;
    if (!next_tlv(p, pos, in_len, 0x30, a[0]) || a[0].end() != in_len) {
        return false;
    }
    pos = a[0].off + a[0].hdr;
    if (a[0].len < sizeof oid || std::memcmp(p + pos, oid, sizeof oid) != 0) {
        return false;
    }
    pos += sizeof oid;
    if (!next_tlv(p, pos, a[0].end(), 0xA0, a[1])) {
        return false;
    }
    pos = a[1].off + a[1].hdr;
    if (!next_tlv(p, pos, a[1].end(), 0x30, a[2])) {
        return false;
    }
    pos = a[2].off + a[2].hdr;
    if (!next_tlv(p, pos, a[2].end(), 0x02, skip) || !next_tlv(p, pos, a[2].end(), 0x31, skip) ||
        !next_tlv(p, pos, a[2].end(), 0x30, a[3])) {
        return false;
    }
    pos = a[3].off + a[3].hdr;
    return true;
}

// The library's coders copy an octet string at well under the cipher's speed, so the ciphertext
// of an enveloped message is kept out of them. locate_enveloped finds, in the DER of an enveloped
// ContentInfo, the four TLVs that enclose the ciphertext (ContentInfo, its [0], EnvelopedData,
// EncryptedContentInfo) and the ciphertext's own [0] IMPLICIT OCTET STRING; false when the bytes
// are not laid out so.
bool locate_enveloped(const BYTE *p, size_t in_len, tlv (&a)[4], tlv &cipher)
{
    static const BYTE enveloped_oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
    tlv skip;
    size_t pos = 0;
    if (!locate_content_holder(p, in_len, enveloped_oid, a, pos)) {
        return false;
    }
    return next_tlv(p, pos, a[3].end(), 0x06, skip) && next_tlv(p, pos, a[3].end(), 0x30, skip) &&
           next_tlv(p, pos, a[3].end(), 0x80, cipher);
}

// The bytes before and after an inner TLV (of the same tag) of n content bytes in a message whose
// levels enclosing TLVs (outermost first) hold it, with the enclosing lengths made to fit n.
template <size_t levels>
void frame_inner(const BYTE *p, const tlv (&a)[levels], const tlv &inner, size_t n, std::vector<BYTE> &before,
                 std::vector<BYTE> &after)
{
    // New lengths from the inside out: each enclosing length changes by what its content does.
    size_t new_len[levels];
    size_t inner_old = inner.hdr + inner.len;
    size_t inner_new = 1 + length_size(n) + n;
    for (size_t k = levels; k-- > 0;) {
        new_len[k] = a[k].len - inner_old + inner_new;
        inner_old = a[k].hdr + a[k].len;
        inner_new = 1 + length_size(new_len[k]) + new_len[k];
    }
    before.clear();
    for (size_t k = 0; k < levels; ++k) {
        before.push_back(a[k].tag);
        put_length(before, new_len[k]);
        const size_t upto = k + 1 < levels ? a[k + 1].off : inner.off;
        before.insert(before.end(), p + a[k].off + a[k].hdr, p + upto);
    }
    before.push_back(inner.tag);
    put_length(before, n);
    after.assign(p + inner.end(), p + a[levels - 1].end());
    for (size_t k = levels - 1; k-- > 0;) {
        after.insert(after.end(), p + a[k + 1].end(), p + a[k].end());
    }
}

// The bytes before and after a ciphertext of n bytes in the message located by locate_enveloped,
// whose enclosing lengths are made to fit n.
void frame_enveloped(const BYTE *p, const tlv (&a)[4], const tlv &cipher, size_t n, std::vector<BYTE> &before,
                     std::vector<BYTE> &after)
{
    frame_inner(p, a, cipher, n, before, after);
}

// For the decoder: the DER of an enveloped message without its ciphertext (an empty
// encryptedContent), and where the ciphertext is; false when the bytes are not laid out as
// expected, and the whole message is then decoded as it is.
bool split_enveloped(const BYTE *p, size_t in_len, std::vector<BYTE> &out, tlv &cipher)
{
    tlv a[4];
    if (!locate_enveloped(p, in_len, a, cipher)) {
        return false;
    }
    std::vector<BYTE> after;
    frame_enveloped(p, a, cipher, 0, out, after);
    out.insert(out.end(), after.begin(), after.end());
    return true;
}

// Signed content is kept out of the library's coders as ciphertext is: locate_signed finds, in the
// DER of a signed ContentInfo with data content, the five TLVs that enclose the content
// (ContentInfo, its [0], SignedData, EncapsulatedContentInfo, its [0]) and the content's OCTET
// STRING; false when the bytes are not laid out so (detached, other content types, constructed
// octet strings), and the whole message is then decoded as it is.
bool locate_signed(const BYTE *p, size_t in_len, tlv (&a)[5], tlv &content)
{
    static const BYTE signed_oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    static const BYTE data_oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    size_t pos = 0;
    if (!locate_content_holder(p, in_len, signed_oid, a, pos)) {
        return false;
    }
    if (a[3].len < sizeof data_oid || std::memcmp(p + pos, data_oid, sizeof data_oid) != 0) {
        return false;
    }
    pos += sizeof data_oid;
    if (!next_tlv(p, pos, a[3].end(), 0xA0, a[4]) || a[4].end() != a[3].end()) {
        return false;
    }
    pos = a[4].off + a[4].hdr;
    return next_tlv(p, pos, a[4].end(), 0x04, content) && content.end() == a[4].end();
}

// For the decoder: the DER of a signed message with an empty content, and where the content is.
bool split_signed(const BYTE *p, size_t in_len, std::vector<BYTE> &out, tlv &content)
{
    tlv a[5];
    if (!locate_signed(p, in_len, a, content)) {
        return false;
    }
    std::vector<BYTE> after;
    frame_inner(p, a, content, 0, out, after);
    out.insert(out.end(), after.begin(), after.end());
    return true;
}

// The content of an attached signed or data message.
const ASN1_OCTET_STRING *inner_data(PKCS7 *p7)
{
    if (PKCS7_type_is_data(p7)) {
        return p7->d.data;
    }
    if (PKCS7_type_is_signed(p7) && p7->d.sign->contents != nullptr &&
        PKCS7_type_is_data(p7->d.sign->contents)) {
        return p7->d.sign->contents->d.data;
    }
    return nullptr;
}

BOOL decrypt(msg_obj *m, const CMSG_CTRL_DECRYPT_PARA *para)
{
    if (para == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (!PKCS7_type_is_enveloped(m->p7.get())) {
        return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
    if (m->decrypted) {
        return fail(CRYPT_E_ALREADY_DECRYPTED);
    }
    STACK_OF(PKCS7_RECIP_INFO) *ris = m->p7->d.enveloped->recipientinfo;
    if (para->dwRecipientIndex >= static_cast<DWORD>(sk_PKCS7_RECIP_INFO_num(ris))) {
        return fail(CRYPT_E_INVALID_INDEX);
    }
    wincrypt::prov_obj *prov = wincrypt::prov_from(para->hCryptProv);
    if (prov == nullptr) {
        return fail(NTE_BAD_UID);
    }
    if (prov->verify_only || !prov->has_key || para->dwKeySpec != prov->key_spec) {
        return fail(NTE_NO_KEY);
    }
    DWORD err = 0;
    kvt_ptr<EVP_PKEY> key = wincrypt::prov_private_key(prov, &err);
    if (!key) {
        return fail(err);
    }
    // The content-encryption key, opened by the key transport of this recipient info. Done here
    // rather than by PKCS7_dataDecode, which on a failed key transport goes on with a random key
    // and would hand back noise as content.
    PKCS7_RECIP_INFO *ri = sk_PKCS7_RECIP_INFO_value(ris, static_cast<int>(para->dwRecipientIndex));
    PKCS7_ENC_CONTENT *ec = m->p7->d.enveloped->enc_data;
    const EVP_CIPHER *cipher = EVP_get_cipherbyobj(ec->algorithm->algorithm);
    if (cipher == nullptr) {
        return fail(CRYPT_E_UNKNOWN_ALGO);
    }
    ERR_clear_error();
    kvt_ptr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t cek_len = 0;
    // The GOST key transport learns its recipient info through this control; RSA keys of the
    // library's own do not know it (-2) and need nothing.
    const int ri_ctrl =
        pctx && EVP_PKEY_decrypt_init(pctx.get()) > 0
            ? EVP_PKEY_CTX_ctrl(pctx.get(), -1, EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_PKCS7_DECRYPT, 0, ri)
            : 0;
    if ((ri_ctrl <= 0 && ri_ctrl != -2) ||
        EVP_PKEY_decrypt(pctx.get(), nullptr, &cek_len, ASN1_STRING_get0_data(ri->enc_key),
                         static_cast<size_t>(ASN1_STRING_length(ri->enc_key))) <= 0 ||
        cek_len == 0 || cek_len > 512) {
        ERR_clear_error();
        return fail(NTE_BAD_DATA);
    }
    std::vector<unsigned char> cek(cek_len);
    const bool opened = EVP_PKEY_decrypt(pctx.get(), cek.data(), &cek_len, ASN1_STRING_get0_data(ri->enc_key),
                                         static_cast<size_t>(ASN1_STRING_length(ri->enc_key))) > 0 &&
                        cek_len == static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    kvt_ptr<EVP_CIPHER_CTX> cctx(EVP_CIPHER_CTX_new());
    const bool ready = opened && cctx &&
                       EVP_CipherInit_ex(cctx.get(), cipher, nullptr, nullptr, nullptr, 0) == 1 &&
                       EVP_CIPHER_asn1_to_param(cctx.get(), ec->algorithm->parameter) > 0 &&
                       EVP_CipherInit_ex(cctx.get(), nullptr, nullptr, cek.data(), nullptr, 0) == 1;
    OPENSSL_cleanse(cek.data(), cek.size());
    if (!ready) {
        ERR_clear_error();
        // A key that is not the recipient's: the key transport does not open.
        return fail(opened ? CRYPT_E_UNKNOWN_ALGO : NTE_BAD_DATA);
    }
    // GOST 28147-89 in CFB keeps the content as long as the ciphertext: it is decrypted in place,
    // in the decoded message's own buffer, so that a large message costs no second copy here.
    ASN1_OCTET_STRING *enc = ec->enc_data;
    unsigned char *in = m->split ? m->body.data() + m->cipher_off : enc != nullptr ? enc->data : nullptr;
    size_t left = m->split         ? m->cipher_len
                  : enc != nullptr ? static_cast<size_t>(ASN1_STRING_length(enc))
                                   : 0;
    const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(cctx.get()));
    const bool in_place = block == 1;
    if (!in_place) {
        m->content.resize(left + block);
    }
    unsigned char *out = in_place ? in : m->content.data();
    size_t done = 0;
    bool ok = true;
    while (ok && left > 0) {
        const int n = static_cast<int>(std::min<size_t>(left, 1u << 20));
        int out_len = 0;
        ok = EVP_CipherUpdate(cctx.get(), out + done, &out_len, in, n) == 1;
        done += static_cast<size_t>(out_len);
        in += n;
        left -= static_cast<size_t>(n);
    }
    int final_len = 0;
    ok = ok && EVP_CipherFinal_ex(cctx.get(), out + done, &final_len) == 1;
    done += static_cast<size_t>(final_len);
    ERR_clear_error();
    if (!ok) {
        OPENSSL_cleanse(out, done);
        m->content.clear();
        return fail(NTE_BAD_DATA);
    }
    m->plain = out;
    m->plain_len = done;
    m->decrypted = true;
    return TRUE;
}

BOOL verify_signature(msg_obj *m, const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *para)
{
    if (para == nullptr || para->pvSigner == nullptr) {
        return fail(E_INVALIDARG);
    }
    PKCS7 *p7 = m->p7.get();
    if (!PKCS7_type_is_signed(p7)) {
        return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7);
    if (para->dwSignerIndex >= static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(sis))) {
        return fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    X509 *signer = nullptr;
    kvt_ptr<X509> key_holder;
    if (para->dwSignerType == CMSG_VERIFY_SIGNER_CERT) {
        signer = wincrypt::cert_x509(static_cast<PCCERT_CONTEXT>(para->pvSigner));
    } else if (para->dwSignerType == CMSG_VERIFY_SIGNER_PUBKEY) {
        kvt_ptr<EVP_PKEY> key =
            wincrypt::pubkey_from_info(static_cast<const CERT_PUBLIC_KEY_INFO *>(para->pvSigner));
        key_holder = key ? holder_of(key.get()) : nullptr;
        signer = key_holder.get();
    }
    if (signer == nullptr) {
        return fail(para->dwSignerType == CMSG_VERIFY_SIGNER_CERT ? E_INVALIDARG : NTE_BAD_PUBLIC_KEY);
    }
    const bool detached = PKCS7_get_detached(p7) != 0 || inner_data(p7) == nullptr;
    if (detached && !m->detached) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    ERR_clear_error();
    static const BYTE no_content = 0;
    if (m->content.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return fail(CRYPT_E_ASN1_LARGE);
    }
    // Attached content is read where the message holds it (its own copy of the bytes, or the
    // decoded message): the library's own data path would copy it into a memory BIO first.
    const ASN1_OCTET_STRING *attached = detached || m->content_apart ? nullptr : inner_data(p7);
    const BYTE *attached_data = m->content_apart      ? m->body.data() + m->content_off
                                : attached != nullptr ? ASN1_STRING_get0_data(attached)
                                                      : nullptr;
    const size_t attached_len = m->content_apart      ? m->content_len
                                : attached != nullptr ? static_cast<size_t>(ASN1_STRING_length(attached))
                                                      : 0;
    if (attached_len > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return fail(CRYPT_E_ASN1_LARGE);
    }
    // The content is written through the digests into a sink, where reading it would copy it.
    const BYTE *p = detached ? (m->content.empty() ? &no_content : m->content.data()) : attached_data;
    size_t left = detached ? m->content.size() : attached_len;
    kvt_ptr<BIO> sink(BIO_new(BIO_s_null()));
    kvt_ptr<BIO> chain(sink ? PKCS7_dataInit(p7, sink.get()) : nullptr);
    if (!chain) {
        ERR_clear_error();
        return fail(NTE_BAD_ALGID);
    }
    sink.release(); // now part of the chain
    while (left > 0) {
        const int n = static_cast<int>(std::min<size_t>(left, size_t{1} << 20));
        if (BIO_write(chain.get(), p, n) != n) {
            ERR_clear_error();
            return fail(CRYPT_E_MSG_ERROR);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    const DWORD e = verify_signer(
        p7, chain.get(), sk_PKCS7_SIGNER_INFO_value(sis, static_cast<int>(para->dwSignerIndex)), signer);
    return e == 0 ? TRUE : fail(e);
}

// A store in memory holding the certificates carried by a signed message.
HCERTSTORE message_cert_store(PKCS7 *p7)
{
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (s == nullptr) {
        return nullptr;
    }
    STACK_OF(X509) *certs = p7->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char *raw = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, i), &raw);
        const kvt_mem_ptr<> der(raw);
        if (n > 0) {
            CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.get(),
                                             static_cast<DWORD>(n), CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
    }
    return s;
}

} // namespace

extern "C" {

BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE *pbToBeEncrypted,
                         DWORD cbToBeEncrypted, BYTE *pbEncryptedBlob, DWORD *pcbEncryptedBlob)
{
    if (pEncryptPara == nullptr || pcbEncryptedBlob == nullptr || cRecipientCert == 0 ||
        rgpRecipientCert == nullptr || (pbToBeEncrypted == nullptr && cbToBeEncrypted != 0) ||
        cbToBeEncrypted > static_cast<DWORD>(std::numeric_limits<int>::max() / 2)) {
        return fail(E_INVALIDARG);
    }
    const char *alg = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
    if (!wincrypt::crypto_ready()) {
        return fail(NTE_FAIL);
    }
    // The CryptoPro-A parameter set's identifier names the cipher under that set.
    const bool paramset_a = alg != nullptr && std::strcmp(alg, szOID_Gost28147_89_CryptoPro_A_ParamSet) == 0;
    if (!paramset_a && (alg == nullptr || std::strcmp(alg, szOID_CP_GOST_28147) != 0)) {
        return fail(CRYPT_E_UNKNOWN_ALGO);
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(SN_id_Gost28147_89);
    if (cipher == nullptr) {
        return fail(CRYPT_E_UNKNOWN_ALGO);
    }
    kvt_ptr<STACK_OF(X509)> recipients(sk_X509_new_null());
    if (!recipients) {
        return fail(E_OUTOFMEMORY);
    }
    for (DWORD i = 0; i < cRecipientCert; ++i) {
        X509 *x = wincrypt::cert_x509(rgpRecipientCert[i]);
        if (x == nullptr) {
            return fail(E_INVALIDARG);
        }
        if (X509_up_ref(x) != 1 || sk_X509_push(recipients.get(), x) == 0) {
            return fail(E_OUTOFMEMORY);
        }
    }

    // The recipient infos and the algorithm's parameters come from the library (PKCS7_dataInit
    // makes the content key and IV and wraps the key for each recipient); the content is encrypted
    // here, straight into the caller's buffer, between the bytes the library encodes around it.
    ERR_clear_error();
    kvt_ptr<PKCS7> p7(PKCS7_new());
    bool ok =
        p7 && PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) == 1 && PKCS7_set_cipher(p7.get(), cipher) == 1;
    for (int i = 0; ok && i < sk_X509_num(recipients.get()); ++i) {
        ok = PKCS7_add_recipient(p7.get(), sk_X509_value(recipients.get(), i)) != nullptr;
    }
    kvt_ptr<BIO> chain(ok ? PKCS7_dataInit(p7.get(), nullptr) : nullptr);
    EVP_CIPHER_CTX *cctx = nullptr;
    if (!chain || BIO_get_cipher_ctx(chain.get(), &cctx) != 1 || cctx == nullptr) {
        ERR_clear_error();
        // A recipient key the key transport cannot take.
        return fail(NTE_BAD_PUBLIC_KEY);
    }
    PKCS7_ENC_CONTENT *ec = p7->d.enveloped->enc_data;
    // The library keyed the cipher under the default set and wrote its parameters; nothing is
    // encrypted yet, so the key is set again under the set asked for and the parameters rewritten.
    if (paramset_a &&
        (EVP_CIPHER_CTX_ctrl(cctx, KVT_CTRL_PARAMSET, KVT_NID_GOST89_CRYPTOPRO_A, nullptr) != 1 ||
         EVP_CIPHER_param_to_asn1(cctx, ec->algorithm->parameter) <= 0)) {
        ERR_clear_error();
        return fail(NTE_BAD_ALGID);
    }
    if (ec->enc_data == nullptr) {
        ec->enc_data = ASN1_OCTET_STRING_new();
    }
    unsigned char *raw = nullptr;
    const int frame_len = ec->enc_data != nullptr ? i2d_PKCS7(p7.get(), &raw) : 0;
    const kvt_mem_ptr<> frame(raw);
    tlv a[4];
    tlv empty;
    if (frame_len <= 0 || !locate_enveloped(frame.get(), static_cast<size_t>(frame_len), a, empty)) {
        return fail(CRYPT_E_BAD_ENCODE);
    }
    // GOST 28147-89 in CFB: the ciphertext is as long as the content.
    const size_t n = cbToBeEncrypted;
    std::vector<BYTE> before;
    std::vector<BYTE> after;
    frame_enveloped(frame.get(), a, empty, n, before, after);
    const size_t need = before.size() + n + after.size();
    if (need > 0xFFFFFFFFu) {
        return fail(E_INVALIDARG);
    }
    if (pbEncryptedBlob == nullptr) {
        *pcbEncryptedBlob = static_cast<DWORD>(need);
        return TRUE;
    }
    if (*pcbEncryptedBlob < need) {
        *pcbEncryptedBlob = static_cast<DWORD>(need);
        return fail(ERROR_MORE_DATA);
    }
    BYTE *out = pbEncryptedBlob;
    std::memcpy(out, before.data(), before.size());
    out += before.size();
    const BYTE *in = pbToBeEncrypted;
    size_t left = n;
    size_t done = 0;
    while (left > 0) {
        const int step = static_cast<int>(std::min<size_t>(left, 1u << 20));
        int out_len = 0;
        if (EVP_CipherUpdate(cctx, out + done, &out_len, in, step) != 1) {
            OPENSSL_cleanse(pbEncryptedBlob, need);
            return fail(NTE_FAIL);
        }
        done += static_cast<size_t>(out_len);
        in += step;
        left -= static_cast<size_t>(step);
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(cctx, out + done, &final_len) != 1 || done + static_cast<size_t>(final_len) != n) {
        OPENSSL_cleanse(pbEncryptedBlob, need);
        return fail(NTE_FAIL);
    }
    if (!after.empty()) {
        std::memcpy(out + n, after.data(), after.size());
    }
    *pcbEncryptedBlob = static_cast<DWORD>(need);
    return TRUE;
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo)
{
    (void)hCryptProv;
    (void)pRecipientInfo;
    if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0 || pStreamInfo != nullptr ||
        dwMsgType > CMSG_ENCRYPTED) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    if (!wincrypt::crypto_ready()) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    auto *m = new msg_obj();
    m->magic = msg_magic;
    m->expected_type = dwMsgType;
    m->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
    return m;
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal)
{
    msg_obj *m = msg_from(hCryptMsg);
    if (m == nullptr || (pbData == nullptr && cbData != 0)) {
        return fail(E_INVALIDARG);
    }
    if (m->p7) {
        // Once decoded, only a detached signature's content may follow.
        if (!m->detached) {
            return fail(CRYPT_E_MSG_ERROR);
        }
        m->content.insert(m->content.end(), pbData, pbData + cbData);
        return TRUE;
    }
    if (!fFinal) {
        m->encoded.insert(m->encoded.end(), pbData, pbData + cbData);
        return TRUE;
    }
    if (!m->body.assign(m->encoded.data(), m->encoded.size(), pbData, cbData)) {
        return fail(E_OUTOFMEMORY);
    }
    std::vector<BYTE>().swap(m->encoded);
    kvt_ptr<PKCS7> p7;
    std::vector<BYTE> small;
    tlv cipher;
    if (split_enveloped(m->body.data(), m->body.size(), small, cipher)) {
        p7 = decode_pkcs7(small.data(), small.size());
        if (p7 && PKCS7_type_is_enveloped(p7.get())) {
            m->split = true;
            m->cipher_off = cipher.off + cipher.hdr;
            m->cipher_len = cipher.len;
        } else {
            p7.reset();
        }
    }
    if (!p7 && split_signed(m->body.data(), m->body.size(), small, cipher)) {
        p7 = decode_pkcs7(small.data(), small.size());
        if (p7 && PKCS7_type_is_signed(p7.get()) && inner_data(p7.get()) != nullptr) {
            m->content_apart = true;
            m->content_off = cipher.off + cipher.hdr;
            m->content_len = cipher.len;
        } else {
            p7.reset();
        }
    }
    if (!p7) {
        p7 = decode_pkcs7(m->body.data(), m->body.size());
        m->body.assign(nullptr, 0, nullptr, 0);
    }
    if (!p7) {
        return FALSE;
    }
    if (m->expected_type != 0 && pkcs7_type(p7.get()) != m->expected_type) {
        return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
    m->p7 = std::move(p7);
    return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData)
{
    msg_obj *m = msg_from(hCryptMsg);
    if (m == nullptr || pcbData == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (!m->p7) {
        return fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    PKCS7 *p7 = m->p7.get();
    auto *out = static_cast<BYTE *>(pvData);
    switch (dwParamType) {
    case CMSG_TYPE_PARAM: {
        const DWORD type = pkcs7_type(p7);
        return wincrypt::copy_out(&type, sizeof type, out, pcbData);
    }
    case CMSG_CONTENT_PARAM: {
        if (PKCS7_type_is_enveloped(p7)) {
            if (!m->decrypted) {
                return fail(CRYPT_E_NOT_DECRYPTED);
            }
            return wincrypt::copy_out(m->plain, m->plain_len, out, pcbData);
        }
        if (m->content_apart) {
            return wincrypt::copy_out(m->body.data() + m->content_off, m->content_len, out, pcbData);
        }
        const ASN1_OCTET_STRING *data = inner_data(p7);
        if (data == nullptr) {
            if (PKCS7_type_is_signed(p7)) {
                return wincrypt::copy_out(nullptr, 0, out, pcbData); // detached: no content
            }
            return fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        return wincrypt::copy_out(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)),
                                  out, pcbData);
    }
    case CMSG_RECIPIENT_COUNT_PARAM:
    case CMSG_RECIPIENT_INFO_PARAM: {
        if (!PKCS7_type_is_enveloped(p7)) {
            return fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        STACK_OF(PKCS7_RECIP_INFO) *ris = p7->d.enveloped->recipientinfo;
        const auto count = static_cast<DWORD>(sk_PKCS7_RECIP_INFO_num(ris));
        if (dwParamType == CMSG_RECIPIENT_COUNT_PARAM) {
            return wincrypt::copy_out(&count, sizeof count, out, pcbData);
        }
        if (dwIndex >= count) {
            return fail(CRYPT_E_INVALID_INDEX);
        }
        const PKCS7_RECIP_INFO *ri = sk_PKCS7_RECIP_INFO_value(ris, static_cast<int>(dwIndex));
        return issuer_serial_out(ri->issuer_and_serial->issuer, ri->issuer_and_serial->serial, pvData,
                                 pcbData);
    }
    case CMSG_SIGNER_COUNT_PARAM:
    case CMSG_SIGNER_CERT_INFO_PARAM: {
        if (!PKCS7_type_is_signed(p7)) {
            return fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7);
        const auto count = static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(sis));
        if (dwParamType == CMSG_SIGNER_COUNT_PARAM) {
            return wincrypt::copy_out(&count, sizeof count, out, pcbData);
        }
        if (dwIndex >= count) {
            return fail(CRYPT_E_INVALID_INDEX);
        }
        const PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(sis, static_cast<int>(dwIndex));
        return issuer_serial_out(si->issuer_and_serial->issuer, si->issuer_and_serial->serial, pvData,
                                 pcbData);
    }
    case CMSG_CERT_COUNT_PARAM:
    case CMSG_CERT_PARAM: {
        if (!PKCS7_type_is_signed(p7)) {
            return fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        STACK_OF(X509) *certs = p7->d.sign->cert;
        const auto count = static_cast<DWORD>(sk_X509_num(certs));
        if (dwParamType == CMSG_CERT_COUNT_PARAM) {
            return wincrypt::copy_out(&count, sizeof count, out, pcbData);
        }
        if (dwIndex >= count) {
            return fail(CRYPT_E_INVALID_INDEX);
        }
        unsigned char *raw = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, static_cast<int>(dwIndex)), &raw);
        const kvt_mem_ptr<> der(raw);
        if (n <= 0) {
            return fail(CRYPT_E_ASN1_CORRUPT);
        }
        return wincrypt::copy_out(der.get(), static_cast<size_t>(n), out, pcbData);
    }
    default:
        return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara)
{
    (void)dwFlags;
    msg_obj *m = msg_from(hCryptMsg);
    if (m == nullptr) {
        return fail(E_INVALIDARG);
    }
    if (!m->p7) {
        return fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    switch (dwCtrlType) {
    case CMSG_CTRL_DECRYPT:
        return decrypt(m, static_cast<const CMSG_CTRL_DECRYPT_PARA *>(pvCtrlPara));
    case CMSG_CTRL_VERIFY_SIGNATURE_EX:
        return verify_signature(m, static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *>(pvCtrlPara));
    default:
        return fail(CRYPT_E_CONTROL_TYPE);
    }
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg)
{
    msg_obj *m = msg_from(hCryptMsg);
    if (m == nullptr) {
        return hCryptMsg == nullptr ? TRUE : fail(E_INVALIDARG);
    }
    m->magic = 0;
    delete m;
    return TRUE;
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE *pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE *rgpbToBeSigned[],
                                         DWORD rgcbToBeSigned[], PCCERT_CONTEXT *ppSignerCert)
{
    if (ppSignerCert != nullptr) {
        *ppSignerCert = nullptr;
    }
    if (pVerifyPara == nullptr || pbDetachedSignBlob == nullptr ||
        (cToBeSigned > 0 && (rgpbToBeSigned == nullptr || rgcbToBeSigned == nullptr))) {
        return fail(E_INVALIDARG);
    }
    if (!wincrypt::crypto_ready()) {
        return fail(NTE_FAIL);
    }
    kvt_ptr<PKCS7> p7 = decode_pkcs7(pbDetachedSignBlob, cbDetachedSignBlob);
    if (!p7) {
        return FALSE;
    }
    if (!PKCS7_type_is_signed(p7.get())) {
        return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
    }
    STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7.get());
    if (dwSignerIndex >= static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(sis))) {
        return fail(CRYPT_E_NO_SIGNER);
    }
    PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(sis, static_cast<int>(dwSignerIndex));

    // The signer's certificate: the callback's (its reference is handed over to us), or the
    // message's own certificate with the signer's issuer and serial number.
    std::vector<BYTE> id_buf;
    DWORD id_len = 0;
    if (!issuer_serial_out(si->issuer_and_serial->issuer, si->issuer_and_serial->serial, nullptr, &id_len)) {
        return FALSE;
    }
    id_buf.resize(id_len);
    if (!issuer_serial_out(si->issuer_and_serial->issuer, si->issuer_and_serial->serial, id_buf.data(),
                           &id_len)) {
        return FALSE;
    }
    auto *signer_id = reinterpret_cast<CERT_INFO *>(id_buf.data());
    HCERTSTORE msg_store = message_cert_store(p7.get());
    PCCERT_CONTEXT signer = nullptr;
    SetLastError(0);
    if (pVerifyPara->pfnGetSignerCertificate != nullptr) {
        signer = pVerifyPara->pfnGetSignerCertificate(
            pVerifyPara->pvGetArg, pVerifyPara->dwMsgAndCertEncodingType, signer_id, msg_store);
    } else if (msg_store != nullptr) {
        signer = CertFindCertificateInStore(msg_store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                            CERT_FIND_SUBJECT_CERT, signer_id, nullptr);
    }
    const DWORD find_error = GetLastError();
    CertCloseStore(msg_store, 0);
    X509 *x = wincrypt::cert_x509(signer);
    if (x == nullptr) {
        CertFreeCertificateContext(signer);
        return fail(find_error != 0 ? find_error : CRYPT_E_NOT_FOUND);
    }

    DWORD e = 0;
    ERR_clear_error();
    // The content passes through the digests on its way to a sink.
    kvt_ptr<BIO> sink(BIO_new(BIO_s_null()));
    kvt_ptr<BIO> chain(sink ? PKCS7_dataInit(p7.get(), sink.get()) : nullptr);
    if (chain) {
        sink.release(); // now part of the chain
    } else {
        e = NTE_BAD_ALGID;
    }
    for (DWORD i = 0; e == 0 && i < cToBeSigned; ++i) {
        const BYTE *p = rgpbToBeSigned[i];
        size_t left = rgcbToBeSigned[i];
        if (p == nullptr && left != 0) {
            e = E_INVALIDARG;
        }
        while (e == 0 && left > 0) {
            const int n = static_cast<int>(std::min<size_t>(left, 1u << 20));
            if (BIO_write(chain.get(), p, n) != n) {
                e = CRYPT_E_MSG_ERROR;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (e == 0) {
        e = verify_signer(p7.get(), chain.get(), si, x);
    }
    ERR_clear_error();
    // As on Windows: the certificate goes to the caller when asked for, and is released otherwise.
    if (ppSignerCert != nullptr && e == 0) {
        *ppSignerCert = signer;
    } else {
        CertFreeCertificateContext(signer);
    }
    return e == 0 ? TRUE : fail(e);
}

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded)
{
    (void)dwCertEncodingType;
    if (pvStructInfo == nullptr || pcbEncoded == nullptr || dwFlags != 0 || pEncodePara != nullptr) {
        return fail(E_INVALIDARG);
    }
    std::vector<BYTE> der;
    if (lpszStructType == X509_OCTET_STRING) {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(pvStructInfo);
        if (blob->pbData == nullptr && blob->cbData != 0) {
            return fail(E_INVALIDARG);
        }
        der.push_back(0x04);
        put_length(der, blob->cbData);
        der.insert(der.end(), blob->pbData, blob->pbData + blob->cbData);
    } else if (lpszStructType == PKCS_CONTENT_INFO) {
        const auto *ci = static_cast<const CRYPT_CONTENT_INFO *>(pvStructInfo);
        if (ci->pszObjId == nullptr || (ci->Content.pbData == nullptr && ci->Content.cbData != 0)) {
            return fail(E_INVALIDARG);
        }
        if (std::strspn(ci->pszObjId, "0123456789.") != std::strlen(ci->pszObjId)) {
            return fail(CRYPT_E_OID_FORMAT);
        }
        kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(ci->pszObjId, 1));
        unsigned char *raw = nullptr;
        const int oid_len = obj ? i2d_ASN1_OBJECT(obj.get(), &raw) : 0;
        const kvt_mem_ptr<> oid(raw);
        ERR_clear_error();
        if (oid_len <= 0) {
            return fail(CRYPT_E_OID_FORMAT);
        }
        // The content must be one whole DER value.
        if (ci->Content.cbData > 0) {
            BYTE tag = 0;
            size_t header = 0;
            size_t content = 0;
            const DWORD e = read_tlv(ci->Content.pbData, ci->Content.cbData, &tag, &header, &content);
            if (e != 0 || header + content != ci->Content.cbData) {
                return fail(e != 0 ? e : CRYPT_E_ASN1_CORRUPT);
            }
        }
        std::vector<BYTE> body(oid.get(), oid.get() + oid_len);
        if (ci->Content.cbData > 0) {
            body.push_back(0xA0);
            put_length(body, ci->Content.cbData);
            body.insert(body.end(), ci->Content.pbData, ci->Content.pbData + ci->Content.cbData);
        }
        der.push_back(0x30);
        put_length(der, body.size());
        der.insert(der.end(), body.begin(), body.end());
    } else {
        return fail(ERROR_FILE_NOT_FOUND); // what Windows says for a structure type it has no coder for
    }
    return wincrypt::copy_out(der.data(), der.size(), static_cast<BYTE *>(pvEncoded), pcbEncoded);
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo,
                         DWORD *pcbStructInfo)
{
    (void)dwCertEncodingType;
    if (pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded != 0) ||
        (dwFlags & ~CRYPT_DECODE_NOCOPY_FLAG) != 0 || pDecodePara != nullptr) {
        return fail(E_INVALIDARG);
    }
    const bool nocopy = (dwFlags & CRYPT_DECODE_NOCOPY_FLAG) != 0;
    BYTE tag = 0;
    size_t header = 0;
    size_t content = 0;
    if (lpszStructType != X509_OCTET_STRING && lpszStructType != PKCS_CONTENT_INFO) {
        return fail(ERROR_FILE_NOT_FOUND);
    }
    const BYTE expected_tag = lpszStructType == X509_OCTET_STRING ? 0x04 : 0x30;
    if (cbEncoded > 0 && pbEncoded[0] != expected_tag) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    DWORD e = read_tlv(pbEncoded, cbEncoded, &tag, &header, &content);
    if (e != 0) {
        return fail(e);
    }
    if (header + content != cbEncoded) {
        return fail(CRYPT_E_ASN1_CORRUPT);
    }
    const BYTE *body = pbEncoded + header;
    if (lpszStructType == X509_OCTET_STRING) {
        if (tag != 0x04) {
            return fail(CRYPT_E_ASN1_BADTAG);
        }
        const size_t need = sizeof(CRYPT_DATA_BLOB) + (nocopy ? 0 : content);
        if (pvStructInfo == nullptr) {
            *pcbStructInfo = static_cast<DWORD>(need);
            return TRUE;
        }
        if (*pcbStructInfo < need) {
            *pcbStructInfo = static_cast<DWORD>(need);
            return fail(ERROR_MORE_DATA);
        }
        auto *blob = static_cast<CRYPT_DATA_BLOB *>(pvStructInfo);
        BYTE *data = static_cast<BYTE *>(pvStructInfo) + sizeof(CRYPT_DATA_BLOB);
        if (nocopy) {
            data = const_cast<BYTE *>(body);
        } else if (content > 0) {
            std::memcpy(data, body, content);
        }
        blob->cbData = static_cast<DWORD>(content);
        blob->pbData = content > 0 ? data : nullptr;
        *pcbStructInfo = static_cast<DWORD>(need);
        return TRUE;
    }

    // ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY OPTIONAL }
    if (tag != 0x30) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    BYTE oid_tag = 0;
    size_t oid_header = 0;
    size_t oid_content = 0;
    e = read_tlv(body, content, &oid_tag, &oid_header, &oid_content);
    if (e != 0) {
        return fail(e);
    }
    if (oid_tag != 0x06) {
        return fail(CRYPT_E_ASN1_BADTAG);
    }
    const unsigned char *q = body;
    kvt_ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(oid_header + oid_content)));
    ERR_clear_error();
    const std::string oid = obj ? oid_text(obj.get()) : std::string();
    if (oid.empty()) {
        return fail(CRYPT_E_ASN1_CORRUPT);
    }
    const BYTE *rest = body + oid_header + oid_content;
    const size_t rest_len = content - oid_header - oid_content;
    const BYTE *inner = nullptr;
    size_t inner_len = 0;
    if (rest_len > 0) {
        BYTE ctx_tag = 0;
        size_t ctx_header = 0;
        size_t ctx_content = 0;
        e = read_tlv(rest, rest_len, &ctx_tag, &ctx_header, &ctx_content);
        if (e != 0) {
            return fail(e);
        }
        if (ctx_tag != 0xA0) {
            return fail(CRYPT_E_ASN1_BADTAG);
        }
        if (ctx_header + ctx_content != rest_len) {
            return fail(CRYPT_E_ASN1_CORRUPT);
        }
        BYTE v_tag = 0;
        size_t v_header = 0;
        size_t v_content = 0;
        e = read_tlv(rest + ctx_header, ctx_content, &v_tag, &v_header, &v_content);
        if (e != 0) {
            return fail(e);
        }
        if (v_header + v_content != ctx_content) {
            return fail(CRYPT_E_ASN1_CORRUPT);
        }
        inner = rest + ctx_header;
        inner_len = ctx_content;
    }
    const size_t need = sizeof(CRYPT_CONTENT_INFO) + oid.size() + 1 + (nocopy ? 0 : inner_len);
    if (pvStructInfo == nullptr) {
        *pcbStructInfo = static_cast<DWORD>(need);
        return TRUE;
    }
    if (*pcbStructInfo < need) {
        *pcbStructInfo = static_cast<DWORD>(need);
        return fail(ERROR_MORE_DATA);
    }
    auto *ci = static_cast<CRYPT_CONTENT_INFO *>(pvStructInfo);
    BYTE *p = static_cast<BYTE *>(pvStructInfo) + sizeof(CRYPT_CONTENT_INFO);
    std::memcpy(p, oid.c_str(), oid.size() + 1);
    ci->pszObjId = reinterpret_cast<LPSTR>(p);
    p += oid.size() + 1;
    if (inner_len == 0) {
        ci->Content.pbData = nullptr;
    } else if (nocopy) {
        ci->Content.pbData = const_cast<BYTE *>(inner);
    } else {
        std::memcpy(p, inner, inner_len);
        ci->Content.pbData = p;
    }
    ci->Content.cbData = static_cast<DWORD>(inner_len);
    *pcbStructInfo = static_cast<DWORD>(need);
    return TRUE;
}

} // extern "C"
