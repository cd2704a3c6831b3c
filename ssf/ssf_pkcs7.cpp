/*
 * PKCS#7 messages as the workers read and write them (see ssf_pkcs7.h): DER messages decoded from
 * the caller's memory, a large content left where it lies, the data wrapping written straight into
 * its output, and the output buffers.
 */
#include "ssf_pkcs7.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "base/kvt_ptr.h"
#include "kvt_common.h"
#include "openssl_for_csp.h"
#include "trace_log.h"

namespace
{

/*
 * Whether the bytes begin as a ContentInfo of signedData or envelopedData: SEQUENCE, its length,
 * and the content type. Other data is not handed to the message decoder at all, so that large
 * documents are not parsed in vain.
 */
bool looks_like_message(const SsfOctetString *data)
{
    static const unsigned char kOidPrefix[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    const auto n = static_cast<size_t>(data->length);
    if (n < 2 || data->data[0] != 0x30) {
        return false;
    }
    size_t pos = 2;
    if ((data->data[1] & 0x80) != 0) {
        pos += data->data[1] & 0x7Fu;
    }
    if (n < pos + sizeof kOidPrefix + 1 ||
        std::memcmp(data->data + pos, kOidPrefix, sizeof kOidPrefix) != 0) {
        return false;
    }
    const unsigned char type = data->data[pos + sizeof kOidPrefix];
    return type == 0x02 || type == 0x03;
}

/* 1 for a signed or enveloped message, which the data wrapping leaves as it is. */
bool is_signed_or_enveloped(const SsfOctetString *data)
{
    if (!looks_like_message(data)) {
        return false;
    }
    const auto n = static_cast<size_t>(data->length);
    return IsMessageType(CMSG_SIGNED, data->data, n) == 1 ||
           IsMessageType(CMSG_ENVELOPED, data->data, n) == 1;
}

SsfResult copy_message(const char *func, const SsfOctetString *data, SsfOctetString *out)
{
    unsigned char *copy = ssf_alloc_output(static_cast<size_t>(data->length));
    if (copy == nullptr) {
        log_error("%s() 1 : OPENSSL_malloc( %d ) failed", func, data->length);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    std::memcpy(copy, data->data, static_cast<size_t>(data->length));
    out->data = copy;
    out->length = data->length;
    return 0;
}

/* The DER of the object id data, 1.2.840.113549.1.7.1. */
constexpr unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

/* The number of DER length octets for a content of n bytes. */
size_t der_length_size(size_t n)
{
    size_t size = 1;
    if (n >= 0x80) {
        for (size_t v = n; v != 0; v >>= 8) {
            ++size;
        }
    }
    return size;
}

unsigned char *put_der_length(unsigned char *p, size_t n)
{
    if (n < 0x80) {
        *p++ = static_cast<unsigned char>(n);
        return p;
    }
    const size_t octets = der_length_size(n) - 1;
    *p++ = static_cast<unsigned char>(0x80 | octets);
    for (size_t i = octets; i > 0; --i) {
        *p++ = static_cast<unsigned char>((n >> (8 * (i - 1))) & 0xFF);
    }
    return p;
}

/*
 * The size of what precedes n content bytes in the DER ContentInfo of type data:
 * SEQUENCE { OID data, [0] EXPLICIT OCTET STRING }. Written to out when out is not NULL.
 */
size_t data_header(size_t n, unsigned char *out)
{
    const size_t octets = 1 + der_length_size(n) + n;
    const size_t explicit_tag = 1 + der_length_size(octets) + octets;
    const size_t body = sizeof kDataOid + explicit_tag;
    const size_t header =
        1 + der_length_size(body) + sizeof kDataOid + 1 + der_length_size(octets) + 1 + der_length_size(n);
    if (out != nullptr) {
        unsigned char *p = out;
        *p++ = 0x30;
        p = put_der_length(p, body);
        std::memcpy(p, kDataOid, sizeof kDataOid);
        p += sizeof kDataOid;
        *p++ = 0xA0;
        p = put_der_length(p, octets);
        *p++ = 0x04;
        put_der_length(p, n);
    }
    return header;
}

/* Reads a DER length (minimal form, at most 4 octets) at p and moves p past it. */
bool read_der_length(const unsigned char *&p, const unsigned char *end, size_t *n)
{
    if (p >= end) {
        return false;
    }
    const unsigned char first = *p++;
    if (first < 0x80) {
        *n = first;
        return true;
    }
    const size_t octets = first & 0x7Fu;
    if (octets == 0 || octets > 4 || static_cast<size_t>(end - p) < octets || *p == 0) {
        return false;
    }
    size_t v = 0;
    for (size_t i = 0; i < octets; ++i) {
        v = (v << 8) | *p++;
    }
    if (v < 0x80) {
        return false;
    }
    *n = v;
    return true;
}

/* Reads the tag and length of a value that ends exactly at end. */
bool read_whole(const unsigned char *&p, const unsigned char *end, unsigned char tag)
{
    size_t n = 0;
    if (p >= end || *p++ != tag || !read_der_length(p, end, &n)) {
        return false;
    }
    return n == static_cast<size_t>(end - p);
}

/*
 * Finds the octets of a DER ContentInfo of type data (SEQUENCE { OID data, [0] { OCTET STRING } },
 * DER lengths, nothing after it) inside in itself, so that a large content is read where it lies.
 * Every input this takes decodes to the same octets by the message decoders; other forms give
 * false and go the decoders' way.
 */
bool data_in_place(const SsfOctetString *in, const unsigned char **data, size_t *length)
{
    if (in->data == nullptr || in->length <= 0) {
        return false;
    }
    const unsigned char *p = in->data;
    const unsigned char *const end = in->data + in->length;
    if (!read_whole(p, end, 0x30) || static_cast<size_t>(end - p) < sizeof kDataOid ||
        std::memcmp(p, kDataOid, sizeof kDataOid) != 0) {
        return false;
    }
    p += sizeof kDataOid;
    if (!read_whole(p, end, 0xA0) || !read_whole(p, end, 0x04)) {
        return false;
    }
    *data = p;
    *length = static_cast<size_t>(end - p);
    return true;
}

/*
 * The type of a ContentInfo the object decoder has read is data: the only wrapper the toolkit
 * writes. Signed and enveloped messages are taken whole before it gets here; the same types
 * around an OCTET STRING are no wrapper.
 */
bool content_info_is_data(const SsfOctetString *in)
{
    const unsigned char *p = in->data;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, in->length);
    if ((info & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
        return false;
    }
    const kvt_ptr<ASN1_OBJECT> type(
        d2i_ASN1_OBJECT(nullptr, &p, in->length - static_cast<long>(p - in->data)));
    ERR_clear_error();
    return type && OBJ_obj2nid(type.get()) == NID_pkcs7_data;
}

/* One value of a DER message: where it starts, its header and content sizes. */
struct Tlv {
    size_t off = 0;
    size_t header = 0;
    size_t length = 0;
    size_t end() const { return off + header + length; }
};

/* Reads the DER header of the value at pos (within limit) with the given tag. */
bool read_tlv_at(const unsigned char *p, size_t pos, size_t limit, unsigned char tag, Tlv *tlv)
{
    if (pos >= limit || p[pos] != tag) {
        return false;
    }
    const unsigned char *q = p + pos + 1;
    size_t n = 0;
    if (!read_der_length(q, p + limit, &n)) {
        return false;
    }
    tlv->off = pos;
    tlv->header = static_cast<size_t>(q - (p + pos));
    tlv->length = n;
    return n <= limit - pos - tlv->header;
}

/* A step from a message's outer SEQUENCE down to its content: into a value, past one, or at it. */
enum class Step : unsigned char { Enter, Skip, Content };
struct PathStep {
    Step step;
    unsigned char tag;
};

/* SignedData with data content: the content OCTET STRING. */
constexpr PathStep kSignedContent[] = {{Step::Enter, 0x30},  {Step::Skip, 0x06}, {Step::Enter, 0xA0},
                                       {Step::Enter, 0x30},  {Step::Skip, 0x02}, {Step::Skip, 0x31},
                                       {Step::Enter, 0x30},  {Step::Skip, 0x06}, {Step::Enter, 0xA0},
                                       {Step::Content, 0x04}};
/* EnvelopedData: encryptedContent, [0] IMPLICIT OCTET STRING. */
constexpr PathStep kEnvelopedContent[] = {{Step::Enter, 0x30},  {Step::Skip, 0x06}, {Step::Enter, 0xA0},
                                          {Step::Enter, 0x30},  {Step::Skip, 0x02}, {Step::Skip, 0x31},
                                          {Step::Enter, 0x30},  {Step::Skip, 0x06}, {Step::Skip, 0x30},
                                          {Step::Content, 0x80}};
constexpr size_t kMaxDepth = 8;

/* Where a message's content lies: the values around it, outermost first, and the content itself. */
struct ContentPlace {
    Tlv around[kMaxDepth];
    size_t depth = 0;
    Tlv content;
};

/*
 * Follows path through the DER message at p (n bytes; what follows the message does not count),
 * checking the message type (the first object id) and, for signed data, that the content is data.
 */
template <size_t N>
bool find_content(const unsigned char *p, size_t n, const PathStep (&path)[N], unsigned char type,
                  ContentPlace *place)
{
    size_t pos = 0;
    size_t limit = n;
    size_t oids = 0;
    for (const PathStep &step : path) {
        Tlv tlv;
        if (!read_tlv_at(p, pos, limit, step.tag, &tlv)) {
            return false;
        }
        /* The message type, and for signed data the content type (data). */
        if (step.tag == 0x06 && (oids++ == 0 || type == 0x02)) {
            const unsigned char want = oids == 1 ? type : 0x01;
            if (tlv.length != sizeof kDataOid - 2 ||
                std::memcmp(p + pos, kDataOid, sizeof kDataOid - 1) != 0 ||
                p[pos + sizeof kDataOid - 1] != want) {
                return false;
            }
        }
        switch (step.step) {
        case Step::Enter:
            if (place->depth == kMaxDepth) {
                return false;
            }
            place->around[place->depth++] = tlv;
            pos += tlv.header;
            limit = tlv.end();
            break;
        case Step::Skip:
            pos = tlv.end();
            break;
        case Step::Content:
            place->content = tlv;
            return true;
        }
    }
    return false;
}

/*
 * Lays out the message at p with its content resized to n bytes: the values around the content get
 * their lengths (headers included, from the inside out), all else stays byte for byte. Returns the
 * size of the new message; with out, writes it there, all but the n content bytes, which start at
 * *content_at.
 */
size_t resize_content(const unsigned char *p, const ContentPlace &place, size_t n, unsigned char *out,
                      size_t *content_at)
{
    size_t lengths[kMaxDepth] = {0};
    size_t inner_old = place.content.header + place.content.length;
    size_t inner_new = 1 + der_length_size(n) + n;
    for (size_t i = place.depth; i > 0; --i) {
        const Tlv &t = place.around[i - 1];
        lengths[i - 1] = t.length - inner_old + inner_new;
        inner_old = t.header + t.length;
        inner_new = 1 + der_length_size(lengths[i - 1]) + lengths[i - 1];
    }
    if (out == nullptr) {
        return inner_new;
    }
    unsigned char *q = out;
    for (size_t i = 0; i < place.depth; ++i) {
        const Tlv &t = place.around[i];
        *q++ = p[t.off];
        q = put_der_length(q, lengths[i]);
        const size_t next = i + 1 < place.depth ? place.around[i + 1].off : place.content.off;
        std::memcpy(q, p + t.off + t.header, next - (t.off + t.header));
        q += next - (t.off + t.header);
    }
    *q++ = p[place.content.off];
    q = put_der_length(q, n);
    *content_at = static_cast<size_t>(q - out);
    q += n;
    std::memcpy(q, p + place.content.end(), place.around[0].end() - place.content.end());
    return inner_new;
}

/* The message at p with its content cut out (left empty) into skeleton. */
void cut_content(const unsigned char *p, const ContentPlace &place, std::vector<unsigned char> &skeleton)
{
    size_t content_at = 0;
    skeleton.resize(resize_content(p, place, 0, nullptr, &content_at));
    resize_content(p, place, 0, skeleton.data(), &content_at);
}

/*
 * Finishes encode_data's output in buffer, whose n content bytes start at room (the size of
 * data_header for at least n): a signed or enveloped content is moved to the start as it is, other
 * content gets the ContentInfo header in front of it. Takes buffer over into out.
 */
SsfResult wrap_in_place(unsigned char *buffer, size_t room, size_t n, SsfOctetString *out)
{
    const SsfOctetString content = {static_cast<int32_t>(n), buffer + room};
    size_t total = n;
    if (n > 0 && is_signed_or_enveloped(&content)) {
        log_write("%s() 0 : message is signed or enveloped, encoding skipped", "encode_data");
        std::memmove(buffer, buffer + room, n);
    } else {
        const size_t header = data_header(n, nullptr);
        if (header < room) {
            std::memmove(buffer + header, buffer + room, n);
        }
        data_header(n, buffer);
        total = header + n;
    }
    out->data = buffer;
    out->length = static_cast<int32_t>(total);
    return 0;
}

} // namespace

extern "C" SsfResult encode_data(SsfOctetString *out, const SsfOctetString *data)
{
    static const char *const func = "encode_data";
    if (out == nullptr || data == nullptr || data->data == nullptr || data->length < 0) {
        log_error("%s() 0 : bad args", func);
        return SSF_API_INPUT_DATA_LENGTH_ZERO;
    }
    if (data->length > 0 && is_signed_or_enveloped(data)) {
        log_write("%s() 0 : message is signed or enveloped, encoding skipped", func);
        return copy_message(func, data, out);
    }
    /* The ContentInfo is written once, straight into the output: large content is copied once. */
    const auto n = static_cast<size_t>(data->length);
    const size_t header = data_header(n, nullptr);
    if (n > static_cast<size_t>(INT32_MAX) - header) {
        log_error("%s() 3 : encode_pkcs7_content_info() failed", func);
        return SSF_API_ENCODE_FAILED;
    }
    unsigned char *buffer = ssf_alloc_output(header + n);
    if (buffer == nullptr) {
        log_error("%s() 2 : encode_octet_string() failed", func);
        log_crypto_errors();
        return SSF_API_INSUFFICIENT_MEMORY;
    }
    if (n > 0) {
        std::memcpy(buffer + header, data->data, n);
    }
    data_header(n, buffer);
    out->data = buffer;
    out->length = static_cast<int32_t>(header + n);
    return 0;
}

extern "C" SsfResult decode_data(SsfOctetString *out, const SsfOctetString *data)
{
    static const char *const func = "decode_data";
    if (out == nullptr || data == nullptr || data->data == nullptr || data->length <= 0) {
        log_error("%s() 0 : bad args", func);
        return SSF_API_INPUT_DATA_LENGTH_ZERO;
    }
    if (is_signed_or_enveloped(data)) {
        log_write("%s() 0 : message is signed or enveloped, decoding skipped", func);
        return copy_message(func, data, out);
    }
    const unsigned char *octets = nullptr;
    size_t n = 0;
    if (data_in_place(data, &octets, &n)) {
        /* One copy of the octets, where the object decoders would make two. */
        unsigned char *copy = ssf_alloc_output(n);
        if (copy == nullptr) {
            log_error("%s() 1 : OPENSSL_malloc( %d ) failed", func, static_cast<int>(n));
            log_crypto_errors();
            return SSF_API_INSUFFICIENT_MEMORY;
        }
        if (n > 0) {
            std::memcpy(copy, octets, n);
        }
        out->data = copy;
        out->length = static_cast<int32_t>(n);
        return 0;
    }
    SsfOctetString content = {0, nullptr};
    SsfResult rc = decode_object(data, PKCS_CONTENT_INFO, &content);
    if (rc != 0) {
        log_error("%s() 2 : decode_object( PKCS_CONTENT_INFO ) failed", func);
        return rc;
    }
    if (!content_info_is_data(data)) {
        OPENSSL_free(content.data);
        log_error("%s() 2.1 : content type is not data", func);
        return SSF_API_DECODE_FAILED;
    }
    rc = decode_object(&content, X509_OCTET_STRING, out);
    OPENSSL_free(content.data);
    if (rc != 0) {
        log_error("%s() 3 : decode_object( X509_OCTET_STRING ) failed", func);
    }
    return rc;
}

extern "C" SsfResult ssf_read_pkcs7(const char *func, const SsfOctetString *in, PKCS7 **p7, size_t *used)
{
    const unsigned char *p = in->data;
    *p7 = d2i_PKCS7(nullptr, &p, in->length);
    if (*p7 == nullptr) {
        log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
        log_crypto_errors();
        return SSF_API_DECODE_FAILED;
    }
    if (used != nullptr) {
        *used = static_cast<size_t>(p - in->data);
    }
    return 0;
}

extern "C" SsfResult ssf_check_pkcs7_content(const char *func, const PKCS7 *p7)
{
    if (p7->d.ptr != nullptr) {
        return 0;
    }
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
    log_error("%s() 2 : d2i_PKCS7_bio() failed", func);
    log_crypto_errors();
    return SSF_API_DECODE_FAILED;
}

extern "C" SsfResult ssf_read_pkcs7_content_apart(const char *func, const SsfOctetString *in, int type,
                                                  PKCS7 **p7, size_t *used, const unsigned char **content,
                                                  size_t *content_len)
{
    const unsigned char message_type = type == NID_pkcs7_signed ? 0x02 : 0x03;
    ContentPlace place;
    const bool found = in->data != nullptr && in->length > 0 &&
                       (message_type == 0x02 ? find_content(in->data, static_cast<size_t>(in->length),
                                                            kSignedContent, message_type, &place)
                                             : find_content(in->data, static_cast<size_t>(in->length),
                                                            kEnvelopedContent, message_type, &place));
    if (found) {
        std::vector<unsigned char> skeleton;
        cut_content(in->data, place, skeleton);
        const unsigned char *p = skeleton.data();
        ERR_set_mark();
        *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(skeleton.size()));
        if (*p7 != nullptr && p == skeleton.data() + skeleton.size()) {
            *used = place.around[0].end();
            *content = in->data + place.content.off + place.content.header;
            *content_len = place.content.length;
            ERR_clear_last_mark();
            return 0;
        }
        PKCS7_free(*p7);
        *p7 = nullptr;
        ERR_pop_to_mark();
    }
    *content = nullptr;
    *content_len = 0;
    return ssf_read_pkcs7(func, in, p7, used);
}

extern "C" size_t ssf_data_header_size(size_t n)
{
    return data_header(n, nullptr);
}

extern "C" SsfResult ssf_encode_data_in_place(unsigned char *buffer, size_t room, size_t n,
                                              SsfOctetString *out)
{
    return wrap_in_place(buffer, room, n, out);
}

extern "C" unsigned char *ssf_alloc_output(size_t n)
{
    auto *p = static_cast<unsigned char *>(OPENSSL_malloc(n > 0 ? n : 1));
    kvt_advise_large_buffer(p, n);
    return p;
}

extern "C" ASN1_OCTET_STRING *ssf_PKCS7_get_octet_string(PKCS7 *p7)
{
    if (p7 == nullptr) {
        return nullptr;
    }
    if (PKCS7_type_is_data(p7)) {
        return p7->d.data;
    }
    if (PKCS7_type_is_signed(p7) || PKCS7_type_is_enveloped(p7) || PKCS7_type_is_signedAndEnveloped(p7) ||
        PKCS7_type_is_digest(p7) || PKCS7_type_is_encrypted(p7)) {
        return nullptr;
    }
    if (p7->d.other != nullptr && p7->d.other->type == V_ASN1_OCTET_STRING) {
        return p7->d.other->value.octet_string;
    }
    return nullptr;
}

extern "C" int ssf_data_in_place(const SsfOctetString *in, const unsigned char **data, size_t *length)
{
    return data_in_place(in, data, length) ? 1 : 0;
}

extern "C" unsigned char *ssf_enveloped_with_room(const unsigned char *frame, size_t frame_len, size_t n,
                                                  size_t *total, size_t *content_at)
{
    ContentPlace place;
    if (!find_content(frame, frame_len, kEnvelopedContent, 0x03, &place) || place.content.length != 0) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_CIPHER_NOT_INITIALIZED);
        return nullptr;
    }
    *total = resize_content(frame, place, n, nullptr, content_at);
    if (*total > static_cast<size_t>(INT32_MAX)) {
        ERR_raise(ERR_LIB_PKCS7, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    unsigned char *message = ssf_alloc_output(*total);
    if (message != nullptr) {
        resize_content(frame, place, n, message, content_at);
    }
    return message;
}
