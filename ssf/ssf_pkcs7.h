/*
 * PKCS#7 messages as the toolkit's workers read and write them (ssf_pkcs7.cpp): DER messages
 * decoded straight from the caller's memory (a large content left where it lies), the data
 * wrapping of SsfEncode and SsfDecode, which the other workers use for their inputs and outputs,
 * and the output buffers handed to callers. Internal to the toolkit.
 */
#ifndef SSF_PKCS7_H
#define SSF_PKCS7_H

#include <stddef.h>

#include <openssl/pkcs7.h>

#include "ssf.h"
#include "ssf_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * encode_data wraps data as the DER ContentInfo of type data holding an OCTET STRING of it;
 * decode_data takes the octets back out. A signed or enveloped message is copied as it is by
 * both. The workers of SsfEncode and SsfDecode for every format but "BASE64": 0 with *out (from the
 * crypto library's allocator, handed to the caller as is), or an SsfApiResults code with *out
 * empty. data is the caller's and is not written.
 */
SsfResult encode_data(SsfOctetString *out, const SsfOctetString *data);
SsfResult decode_data(SsfOctetString *out, const SsfOctetString *data);

/*
 * ssf_read_pkcs7: decodes the DER PKCS#7 message in (a worker's input) straight from the caller's
 * memory into *p7 (freed by the caller); *used (when not NULL) gets the size of the message read,
 * which bytes after it do not count to. 0, or SSF_API_DECODE_FAILED with the ERROR record "<func>() 2 :
 * d2i_PKCS7_bio() failed" and the library's error queue.
 */
SsfResult ssf_read_pkcs7(const char *func, const SsfOctetString *in, PKCS7 **p7, size_t *used);

/*
 * ssf_check_pkcs7_content: 0 when the message read by ssf_read_pkcs7 carries its content; else (a
 * bare ContentInfo naming its type without content, which the decoder takes with the content
 * left NULL) SSF_API_DECODE_FAILED with the ERROR record "<func>() 2 : d2i_PKCS7_bio() failed": such a
 * message did not decode into anything the toolkit can work on. Called once the type is known to be the one
 * expected.
 */
SsfResult ssf_check_pkcs7_content(const char *func, const PKCS7 *p7);

/*
 * ssf_read_pkcs7_content_apart: ssf_read_pkcs7 for a message of type (NID_pkcs7_signed with data
 * content, or NID_pkcs7_enveloped) that leaves a large content where it lies: *p7 is then decoded
 * with an empty content and *content (content_len bytes) points to the content inside in. Forms it
 * cannot take apart are decoded whole, with *content NULL.
 */
SsfResult ssf_read_pkcs7_content_apart(const char *func, const SsfOctetString *in, int type, PKCS7 **p7,
                                       size_t *used, const unsigned char **content, size_t *content_len);

/*
 * ssf_data_header_size: the bytes encode_data puts before n content bytes. ssf_encode_data_in_place
 * finishes encode_data's output in buffer (from the crypto library's allocator), whose n content
 * bytes start at room (ssf_data_header_size of at least n), and takes buffer over into *out; 0.
 */
size_t ssf_data_header_size(size_t n);
SsfResult ssf_encode_data_in_place(unsigned char *buffer, size_t room, size_t n, SsfOctetString *out);

/*
 * ssf_alloc_output: n bytes (at least 1) from the crypto library's allocator, released with
 * OPENSSL_free, for an output that is written whole once; NULL when there is no memory. A large
 * one is asked to be backed by huge pages where the system allows them: faulting fresh memory in
 * page by page costs as much as digesting or encrypting it.
 */
unsigned char *ssf_alloc_output(size_t n);

/*
 * ssf_data_in_place: 1 when in is a DER ContentInfo of type data in the form encode_data writes
 * (DER lengths, nothing after it), with *data pointing to its octets inside in and *length their
 * count; else 0 (such input goes the decoders' way).
 */
int ssf_data_in_place(const SsfOctetString *in, const unsigned char **data, size_t *length);

/*
 * ssf_enveloped_with_room: the DER EnvelopedData frame (frame_len bytes, its encryptedContent
 * present and empty) laid out again with room for n content bytes, every other byte as it was, in
 * a new buffer from ssf_alloc_output whose size goes to *total; the content starts at *content_at.
 * NULL, with the library's error queue, when frame is no such message, the result would not fit a
 * 32-bit length or there is no memory.
 */
unsigned char *ssf_enveloped_with_room(const unsigned char *frame, size_t frame_len, size_t n, size_t *total,
                                       size_t *content_at);

/*
 * ssf_PKCS7_get_octet_string: the content octets of a data message or of a message of another
 * non-standard type holding an OCTET STRING; NULL for the standard types with structured content.
 */
ASN1_OCTET_STRING *ssf_PKCS7_get_octet_string(PKCS7 *p7);

#ifdef __cplusplus
}
#endif

#endif /* SSF_PKCS7_H */
