/*
 * subjectSignTool (1.2.643.100.111) and issuerSignTool (1.2.643.100.112) certificate extensions
 * of Russian qualified certificates: values, text and name/value conversions, extension
 * encoding and decoding.
 */
#include "kvt_v3_signt.h"

#include <cstring>

#include "kvt_err.h"
#include "base/kvt_ptr.h"

// clang-format off
ASN1_ITEM_TEMPLATE(SIGN_TOOL_DESCR) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, SignTools, ASN1_UTF8STRING)
ASN1_ITEM_TEMPLATE_END(SIGN_TOOL_DESCR)

IMPLEMENT_ASN1_FUNCTIONS(SIGN_TOOL_DESCR)
// clang-format on

namespace
{

// The order of these names is the index each name's string is inserted at in
// kvt_v2i_SIGN_TOOL_DESCR.
constexpr const char *kSignToolNames[KVT_SIGN_TOOL_COUNT] = {"signTool", "cATool", "signToolCert",
                                                             "cAToolCert"};

// Gives the position of name in kSignToolNames, or -1 for null or an unknown name; the comparison
// is exact and case-sensitive.
int sign_tool_position(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < KVT_SIGN_TOOL_COUNT; i++) {
        if (std::strcmp(name, kSignToolNames[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// Raises under the v2i function's name, then X509V3_conf_err adds the offending entry to the error
// data.
void conf_error(int lib, int reason, const CONF_VALUE *val)
{
    KVT_ERR_RAISE(KVT_F_V2I_SIGN_TOOL_DESCR, lib, reason);
    X509V3_conf_err(val);
}

/* The ASN.1 type of a sign-tool extension's value, or null for another extension type. */
const ASN1_ITEM *sign_tool_item(int nid)
{
    if (nid == NID_subjectSignTool) {
        return ASN1_ITEM_rptr(ASN1_UTF8STRING);
    }
    if (nid == NID_issuerSignTool) {
        return ASN1_ITEM_rptr(SIGN_TOOL_DESCR);
    }
    return nullptr;
}

} // namespace

// Returns a NUL-terminated copy from OPENSSL_malloc that the caller frees; it is null for an
// absent or empty string and on allocation failure alike, so a caller tells these apart by the
// length.
extern "C" char *kvt_i2s_SUBJECT_SIGN_TOOL(const X509V3_EXT_METHOD *, ASN1_UTF8STRING *value)
{
    if (value == nullptr || ASN1_STRING_length(value) <= 0) {
        return nullptr;
    }
    const size_t len = static_cast<size_t>(ASN1_STRING_length(value));
    char *text = static_cast<char *>(OPENSSL_malloc(len + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, ASN1_STRING_get0_data(value), len);
    text[len] = '\0';
    return text;
}

// Copies strlen(text) bytes into a new UTF8String; the bytes are taken as they are, with no UTF-8
// check.
extern "C" ASN1_UTF8STRING *kvt_s2i_SUBJECT_SIGN_TOOL(const X509V3_EXT_METHOD *, X509V3_CTX *,
                                                      const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    kvt_ptr<ASN1_UTF8STRING> value(ASN1_UTF8STRING_new());
    if (value == nullptr || !ASN1_STRING_set(value.get(), text, static_cast<int>(std::strlen(text)))) {
        return nullptr;
    }
    return value.release();
}

extern "C" STACK_OF(CONF_VALUE) *
    kvt_i2v_SIGN_TOOL_DESCR(const X509V3_EXT_METHOD *, SIGN_TOOL_DESCR *value, STACK_OF(CONF_VALUE) * list)
{
    /* A list of the caller's gets the entries appended; a list made here dies on failure. */
    kvt_ptr<STACK_OF(CONF_VALUE)> made(list == nullptr ? sk_CONF_VALUE_new_null() : nullptr);
    STACK_OF(CONF_VALUE) *out = list != nullptr ? list : made.get();
    if (out == nullptr) {
        return nullptr;
    }
    // Each string becomes one CONF_VALUE with the string as its name and no value, in stack order.
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(value); i++) {
        const ASN1_UTF8STRING *str = sk_ASN1_UTF8STRING_value(value, i);
        const kvt_mem_ptr<char> name(kvt_i2s_SUBJECT_SIGN_TOOL(nullptr, const_cast<ASN1_UTF8STRING *>(str)));
        /* An empty string is an empty name, not a missing one: the library's printer
         * (X509V3_EXT_val_prn) writes the name of an entry without value and cannot take null. */
        if ((name == nullptr && ASN1_STRING_length(str) > 0) ||
            !X509V3_add_value(name != nullptr ? name.get() : "", nullptr, &out)) {
            // On failure a list made here is freed by made, while a caller's list keeps the
            // entries already appended.
            return nullptr;
        }
    }
    made.release();
    return out;
}

extern "C" SIGN_TOOL_DESCR *kvt_v2i_SIGN_TOOL_DESCR(const X509V3_EXT_METHOD *, X509V3_CTX *,
                                                    STACK_OF(CONF_VALUE) * values)
{
    kvt_ptr<SIGN_TOOL_DESCR> tools(sk_ASN1_UTF8STRING_new_null());
    if (tools == nullptr) {
        KVT_ERR_RAISE(KVT_F_V2I_SIGN_TOOL_DESCR, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    // The position is an index into the stack as built so far: with cATool first (position 1) it
    // lands at index 0 of the empty stack, then signTool (position 0) is inserted before it.
    for (int i = 0; i < sk_CONF_VALUE_num(values); i++) {
        const CONF_VALUE *val = sk_CONF_VALUE_value(values, i);
        const int pos = sign_tool_position(val->name);
        if (pos < 0) {
            conf_error(ERR_LIB_X509V3, X509V3_R_INVALID_NAME, val);
            return nullptr;
        }
        // A name present with no value or an empty one is refused, so no entry of the result is
        // empty.
        if (val->value == nullptr || val->value[0] == '\0') {
            conf_error(kvt_err_lib(), KVT_R_EMPTY_VALUE, val);
            return nullptr;
        }
        kvt_ptr<ASN1_UTF8STRING> str(kvt_s2i_SUBJECT_SIGN_TOOL(nullptr, nullptr, val->value));
        /* Inserting past the end of a stack appends. */
        if (str == nullptr || sk_ASN1_UTF8STRING_insert(tools.get(), str.get(), pos) == 0) {
            KVT_ERR_RAISE(KVT_F_V2I_SIGN_TOOL_DESCR, ERR_LIB_X509V3, ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        str.release();
    }
    // Only the count is checked: three names give 3 and are refused, as are five.
    if (sk_ASN1_UTF8STRING_num(tools.get()) != KVT_SIGN_TOOL_COUNT) {
        KVT_ERR_RAISE(KVT_F_V2I_SIGN_TOOL_DESCR, kvt_err_lib(), KVT_R_INVALID_STRINGS_NUMBER);
        return nullptr;
    }
    return tools.release();
}

// value must be of the type that sign_tool_item gives for nid: an ASN1_UTF8STRING for
// subjectSignTool, a SIGN_TOOL_DESCR for issuerSignTool.
extern "C" X509_EXTENSION *kvt_sign_tool_ext_create(int nid, int crit, const void *value)
{
    const ASN1_ITEM *item = sign_tool_item(nid);
    if (item == nullptr || value == nullptr) {
        return nullptr;
    }
    unsigned char *der = nullptr;
    const int der_len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(value), &der, item);
    // der_owner frees the encoding on every early return; on success ASN1_STRING_set0 hands it to
    // octets.
    kvt_mem_ptr<> der_owner(der);
    // A failed encoding (der_len <= 0) skips making octets and returns null.
    const kvt_ptr<ASN1_OCTET_STRING> octets(der_len > 0 ? ASN1_OCTET_STRING_new() : nullptr);
    if (octets == nullptr) {
        return nullptr;
    }
    ASN1_STRING_set0(octets.get(), der_owner.release(), der_len);
    return X509_EXTENSION_create_by_NID(nullptr, nid, crit, octets.get());
}

// Returns a new value of the type sign_tool_item gives for the extension's NID, which the caller
// frees with that item; null for another extension type or a failed decode.
extern "C" void *kvt_sign_tool_ext_d2i(const X509_EXTENSION *ext)
{
    if (ext == nullptr) {
        return nullptr;
    }
    const ASN1_ITEM *item =
        sign_tool_item(OBJ_obj2nid(X509_EXTENSION_get_object(const_cast<X509_EXTENSION *>(ext))));
    if (item == nullptr) {
        return nullptr;
    }
    const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION *>(ext));
    const unsigned char *p = ASN1_STRING_get0_data(data);
    const long len = ASN1_STRING_length(data);
    void *value = ASN1_item_d2i(nullptr, &p, len, item);
    if (value != nullptr && p != ASN1_STRING_get0_data(data) + len) {
        /* Bytes after the value: not a well-formed extension. */
        ASN1_item_free(static_cast<ASN1_VALUE *>(value), item);
        return nullptr;
    }
    return value;
}
