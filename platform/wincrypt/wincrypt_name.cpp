// Names as text and back: CertNameToStrA, CertGetNameStringA, CertStrToNameA.
#include "wincrypt_name.h"

#include "wincrypt_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace
{

using wincrypt::fail;

// How CertStrToNameA encodes the values of an attribute.
enum class value_kind { directory, printable, ia5, numeric };

// Pairs a key of the text form with the dotted OID it stands for and the string type
// CertStrToNameA gives that attribute's values; the same table serves writing keys (by OID) and
// reading them (by key).
struct name_key {
    const char *key;
    const char *oid;
    value_kind kind;
};

// The keys of the text form, in the order they are looked up.
const name_key name_keys[] = {
    {"CN", "2.5.4.3", value_kind::directory},          {"O", "2.5.4.10", value_kind::directory},
    {"OU", "2.5.4.11", value_kind::directory},         {"L", "2.5.4.7", value_kind::directory},
    {"S", "2.5.4.8", value_kind::directory},           {"C", "2.5.4.6", value_kind::printable},
    {"STREET", "2.5.4.9", value_kind::directory},      {"T", "2.5.4.12", value_kind::directory},
    {"G", "2.5.4.42", value_kind::directory},          {"I", "2.5.4.43", value_kind::directory},
    {"SN", "2.5.4.4", value_kind::directory},          {"SERIALNUMBER", "2.5.4.5", value_kind::printable},
    {"E", "1.2.840.113549.1.9.1", value_kind::ia5},    {"DC", "0.9.2342.19200300.100.1.25", value_kind::ia5},
    {"INN", "1.2.643.3.131.1.1", value_kind::numeric}, {"OGRN", "1.2.643.100.1", value_kind::numeric},
    {"SNILS", "1.2.643.100.3", value_kind::numeric},   {"OGRNIP", "1.2.643.100.5", value_kind::numeric},
};

// Linear search with an exact string match on the dotted OID; the first entry wins. nullptr means
// the OID has no key, so format_name writes "OID." and the dotted form, and read_key falls back to
// value_kind::directory.
const name_key *key_by_oid(const std::string &oid)
{
    for (const name_key &k : name_keys) {
        if (oid == k.oid) {
            return &k;
        }
    }
    return nullptr;
}

// Compared with strcasecmp, so "cn", "Cn" and "CN" all find the common name entry.
const name_key *key_by_name(const std::string &key)
{
    for (const name_key &k : name_keys) {
        if (strcasecmp(key.c_str(), k.key) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// The last argument 1 makes OBJ_obj2txt always write the dotted numbers, never a short name. It
// returns the full length even when that did not fit, so n of 128 or more means a cut text: the
// empty string returned then is what format_name reports as CRYPT_E_ASN1_CORRUPT.
std::string oid_text(const ASN1_OBJECT *obj)
{
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

// "#" and the hex of the value's DER encoding.
bool hex_value(const ASN1_STRING *value, std::string &out)
{
    // Wrapping the string in an ASN1_TYPE with its own tag makes i2d write tag, length and
    // content. Example: a PrintableString "AB" encodes as 13 02 41 42 and is written "#13024142".
    kvt_ptr<ASN1_TYPE> t(ASN1_TYPE_new());
    if (!t || ASN1_TYPE_set1(t.get(), ASN1_STRING_type(value), value) != 1) {
        return false;
    }
    unsigned char *raw = nullptr;
    const int n = i2d_ASN1_TYPE(t.get(), &raw);
    const kvt_mem_ptr<> der(raw);
    if (n <= 0) {
        return false;
    }
    static const char digits[] = "0123456789ABCDEF";
    out = "#";
    for (int i = 0; i < n; ++i) {
        // High nibble first, upper-case digits, so byte 0x0C becomes "0C".
        out.push_back(digits[der.get()[i] >> 4]);
        out.push_back(digits[der.get()[i] & 0xF]);
    }
    return true;
}

// Only these tags are turned into text; any other tag (an OCTET STRING, a BIT STRING) is written
// as "#" and hex.
bool is_char_string(int type)
{
    switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
        return true;
    default:
        return false;
    }
}

// The value as UTF-8 text; values that are not character strings (or do not decode as one) as
// "#" and hex. *is_hex tells which.
bool value_text(const ASN1_STRING *value, std::string &out, bool *is_hex)
{
    *is_hex = false;
    // ASN1_STRING_to_UTF8 converts BMP, Universal and the other listed types to UTF-8. A negative
    // result, as for bytes that do not decode in their declared type, falls through to the hex
    // form.
    if (is_char_string(ASN1_STRING_type(value))) {
        unsigned char *raw = nullptr;
        const int n = ASN1_STRING_to_UTF8(&raw, value);
        const kvt_mem_ptr<> utf8(raw);
        if (n >= 0) {
            out.assign(reinterpret_cast<const char *>(utf8.get()), static_cast<size_t>(n));
            // A NUL inside would cut the text short: write such a value as hex.
            if (out.find('\0') == std::string::npos) {
                return true;
            }
        }
    }
    *is_hex = true;
    return hex_value(value, out);
}

// Quotes are needed for an empty value, a value with a leading or trailing space, or one holding
// any character the reader treats as a separator or marker. Example: "a, b" is written as "\"a,
// b\"".
bool needs_quotes(const std::string &v)
{
    if (v.empty() || v.front() == ' ' || v.back() == ' ') {
        return true;
    }
    return v.find_first_of(",+=\"\r\n<>#;") != std::string::npos;
}

// Writes the name in the text form of str_type (with its flags).
bool format_name(const X509_NAME *name, DWORD str_type, std::string &out)
{
    // The low 16 bits pick the form (values only, dotted OID keys, or X.500 keys); the bits above
    // are flags. Any other form fails with E_INVALIDARG before anything is written.
    const DWORD form = str_type & 0xFFFFu;
    if (form != CERT_SIMPLE_NAME_STR && form != CERT_OID_NAME_STR && form != CERT_X500_NAME_STR) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    // When both separator flags are set, the semicolon flag wins over CRLF; with neither, RDNs are
    // joined by ", ".
    const char *rdn_sep = ", ";
    if ((str_type & CERT_NAME_STR_SEMICOLON_FLAG) != 0) {
        rdn_sep = "; ";
    } else if ((str_type & CERT_NAME_STR_CRLF_FLAG) != 0) {
        rdn_sep = "\r\n";
    }
    // With CERT_NAME_STR_NO_PLUS_FLAG the attributes of a multi-valued RDN are joined by a single
    // space instead of " + ".
    const char *plus_sep = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) != 0 ? " " : " + ";
    const bool quote = (str_type & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;

    // The entries grouped by RDN, in the order of the encoding.
    std::vector<std::vector<const X509_NAME_ENTRY *>> rdns;
    // Entries of one RDN carry the same set number and sit next to each other. Example: set
    // numbers 0, 1, 1, 2 give three RDNs, the second holding two attributes.
    const int count = X509_NAME_entry_count(name);
    int last_set = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(e);
        if (rdns.empty() || set != last_set) {
            rdns.emplace_back();
            last_set = set;
        }
        rdns.back().push_back(e);
    }
    // The reverse flag reverses the order of the RDNs only; attributes inside a multi-valued RDN
    // keep their encoded order.
    if ((str_type & CERT_NAME_STR_REVERSE_FLAG) != 0) {
        std::reverse(rdns.begin(), rdns.end());
    }

    out.clear();
    for (size_t r = 0; r < rdns.size(); ++r) {
        if (r > 0) {
            out += rdn_sep;
        }
        for (size_t a = 0; a < rdns[r].size(); ++a) {
            const X509_NAME_ENTRY *e = rdns[r][a];
            if (a > 0) {
                out += plus_sep;
            }
            const std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
            if (oid.empty()) {
                SetLastError(CRYPT_E_ASN1_CORRUPT);
                return false;
            }
            if (form == CERT_OID_NAME_STR) {
                out += oid + "=";
            } else if (form == CERT_X500_NAME_STR) {
                const name_key *k = key_by_oid(oid);
                // An OID without a table key is written with the "OID." prefix, e.g. "OID.1.2.3=",
                // which read_key accepts back.
                out += k != nullptr ? std::string(k->key) : "OID." + oid;
                out += "=";
            }
            std::string v;
            bool is_hex = false;
            if (!value_text(X509_NAME_ENTRY_get_data(e), v, &is_hex)) {
                SetLastError(CRYPT_E_ASN1_CORRUPT);
                return false;
            }
            // Hex values are never quoted. Inside quotes each '"' is doubled, so a"b becomes
            // "a""b", the same escape read_attr undoes.
            if (quote && !is_hex && needs_quotes(v)) {
                out += '"';
                for (const char c : v) {
                    out += c;
                    if (c == '"') {
                        out += '"';
                    }
                }
                out += '"';
            } else {
                out += v;
            }
        }
    }
    return true;
}

// Hands a text to the caller: psz NULL or csz 0 asks for the size; a buffer too short gets an
// empty text, 1 and ERROR_MORE_DATA, so that a caller never takes a cut name for the whole.
DWORD text_out(const std::string &text, LPSTR psz, DWORD csz)
{
    // The count includes the terminating NUL, so an empty text needs 1.
    const size_t need = text.size() + 1;
    // A length that cannot be told in a DWORD is reported as ERROR_MORE_DATA with the usual return
    // of 1.
    if (need > 0xFFFFFFFFu) {
        SetLastError(ERROR_MORE_DATA);
        return 1;
    }
    // A size query returns the needed count and writes nothing.
    if (psz == nullptr || csz == 0) {
        return static_cast<DWORD>(need);
    }
    if (csz < need) {
        psz[0] = '\0';
        SetLastError(ERROR_MORE_DATA);
        return 1;
    }
    std::memcpy(psz, text.c_str(), need);
    return static_cast<DWORD>(need);
}

// An empty text with the error set.
DWORD empty_out(DWORD error, LPSTR psz, DWORD csz)
{
    // Returns 1 like a successful empty text, so callers tell failure only by the error code.
    if (psz != nullptr && csz > 0) {
        psz[0] = '\0';
    }
    SetLastError(error);
    return 1;
}

// The first value of the attribute oid in the name, as text without quotes.
bool attr_value(const X509_NAME *name, const char *oid, std::string &out)
{
    // OBJ_txt2obj with 1 takes only dotted numbers, which is what the callers pass.
    kvt_ptr<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    if (!obj) {
        return false;
    }
    // The search starts after index -1, so the first occurrence in encoded order is used. A
    // missing attribute returns false and leaves out untouched.
    const int i = X509_NAME_get_index_by_OBJ(name, obj.get(), -1);
    if (i < 0) {
        return false;
    }
    bool is_hex = false;
    // A value that is not a character string comes back in its "#" and hex form.
    return value_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)), out, &is_hex);
}

// The first alternative name of the given kind, as text.
bool alt_name(X509 *x, bool issuer, int kind, std::string &out)
{
    // The extension is decoded on each call; a certificate without it, or one that does not
    // decode, gives false.
    kvt_ptr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(x, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        return false;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names.get(), i);
        if (g->type == kind) {
            // For the kinds used here (email, DNS, URI) the union holds an IA5String.
            const ASN1_IA5STRING *s = g->d.ia5;
            out.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
            // A value with an embedded NUL reports false so a cut text is not taken for the whole.
            return out.find('\0') == std::string::npos;
        }
    }
    return false;
}

// ---- Reading the text form ----

struct parsed_attr {
    // The attribute's OID, set by read_key.
    kvt_ptr<ASN1_OBJECT> obj;
    // The kind from the name table, or directory for an OID without a key.
    value_kind kind = value_kind::directory;
    std::string value;   // UTF-8 text
    bool is_der = false; // value holds DER bytes ("#" and hex)
};

// Called only on characters already checked by isxdigit; OR with 0x20 lower-cases 'A' to 'F'.
// Example: 'B' becomes 'b', giving 11.
int hex_digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The PrintableString set: letters, digits, space and the listed punctuation.
bool is_printable_char(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", static_cast<int>(c)) != nullptr;
}

// Encodes one value as the string type its attribute takes; fails with the error to report.
kvt_ptr<X509_NAME_ENTRY> make_entry(const parsed_attr &a, DWORD str_type, DWORD &error)
{
    // Errors not set below are reported as an invalid X.500 string.
    error = CRYPT_E_INVALID_X500_STRING;
    // A "#" value must be exactly one DER value with no bytes after it. BOOLEAN, NULL and OBJECT
    // are refused because their value is not held as an ASN1_STRING; any other tag is kept as
    // given. Example: "#0C026869" makes a UTF8String "hi".
    if (a.is_der) {
        const auto *p = reinterpret_cast<const unsigned char *>(a.value.data());
        kvt_ptr<ASN1_TYPE> t(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(a.value.size())));
        if (!t || p != reinterpret_cast<const unsigned char *>(a.value.data()) + a.value.size() ||
            t->type == V_ASN1_BOOLEAN || t->type == V_ASN1_NULL || t->type == V_ASN1_OBJECT) {
            return nullptr;
        }
        const ASN1_STRING *s = t->value.asn1_string;
        return kvt_ptr<X509_NAME_ENTRY>(X509_NAME_ENTRY_create_by_OBJ(
            nullptr, a.obj.get(), t->type, ASN1_STRING_get0_data(s), ASN1_STRING_length(s)));
    }
    // Values are classified by code point; text that does not convert fails with the default
    // error.
    std::wstring cps;
    if (!wincrypt::utf8_to_wide(a.value, cps)) {
        return nullptr;
    }
    bool printable = true;
    bool ascii = true;
    bool numeric = true;
    bool bmp = true;
    // Each flag stays true only if every code point passes, so an empty value passes all four and
    // a directory value becomes an empty PrintableString.
    for (const wchar_t w : cps) {
        const auto c = static_cast<uint32_t>(w);
        printable = printable && is_printable_char(c);
        ascii = ascii && c < 0x80;
        numeric = numeric && ((c >= '0' && c <= '9') || c == ' ');
        bmp = bmp && c <= 0xFFFF;
    }
    int type = V_ASN1_UTF8STRING;
    switch (a.kind) {
    case value_kind::printable:
        if (!printable) {
            error = CRYPT_E_INVALID_PRINTABLE_STRING;
            return nullptr;
        }
        type = V_ASN1_PRINTABLESTRING;
        break;
    case value_kind::ia5:
        if (!ascii) {
            error = CRYPT_E_INVALID_IA5_STRING;
            return nullptr;
        }
        type = V_ASN1_IA5STRING;
        break;
    case value_kind::numeric:
        if (!numeric) {
            error = CRYPT_E_INVALID_NUMERIC_STRING;
            return nullptr;
        }
        type = V_ASN1_NUMERICSTRING;
        break;
    // Choice order: FORCE_UTF8 first, then PrintableString when possible, then UTF8String when
    // enabled or when a code point lies outside the BMP, else BMPString. Example: Cyrillic text in
    // the BMP becomes a BMPString unless a UTF-8 flag is set.
    case value_kind::directory:
        if ((str_type & CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG) != 0) {
            type = V_ASN1_UTF8STRING;
        } else if (printable) {
            type = V_ASN1_PRINTABLESTRING;
        } else if ((str_type & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG) != 0 || !bmp) {
            type = V_ASN1_UTF8STRING;
        } else {
            type = V_ASN1_BMPSTRING;
        }
        break;
    }
    std::string bytes;
    // BMPString content is big-endian 16-bit units: U+0418 becomes 04 18. Printable, IA5 and
    // numeric values are pure ASCII, so their UTF-8 bytes are their content as they are.
    if (type == V_ASN1_BMPSTRING) {
        for (const wchar_t w : cps) {
            bytes.push_back(static_cast<char>((static_cast<uint32_t>(w) >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(static_cast<uint32_t>(w) & 0xFF));
        }
    } else {
        bytes = a.value;
    }
    // The length must fit the int that X509_NAME_ENTRY_create_by_OBJ takes.
    if (bytes.size() > 0x7FFFFFFF) {
        return nullptr;
    }
    return kvt_ptr<X509_NAME_ENTRY>(X509_NAME_ENTRY_create_by_OBJ(
        nullptr, a.obj.get(), type, reinterpret_cast<const unsigned char *>(bytes.data()),
        static_cast<int>(bytes.size())));
}

// Parses the text form left to right from pos_; after a failed read, position() tells where the
// fault lies.
class name_reader
{
  public:
    // Separators follow the flags: comma only, semicolon only, or CRLF only select that one; no
    // flag accepts both comma and semicolon; comma or semicolon together with CRLF accepts that
    // one and newlines. A '+' joins attributes unless NO_PLUS is set.
    name_reader(const char *text, DWORD str_type) : s_(text), len_(std::strlen(text))
    {
        const bool comma = (str_type & CERT_NAME_STR_COMMA_FLAG) != 0;
        const bool semicolon = (str_type & CERT_NAME_STR_SEMICOLON_FLAG) != 0;
        crlf_ = (str_type & CERT_NAME_STR_CRLF_FLAG) != 0;
        comma_ = comma || (!semicolon && !crlf_);
        semicolon_ = semicolon || (!comma && !crlf_);
        plus_ = (str_type & CERT_NAME_STR_NO_PLUS_FLAG) == 0;
    }

    // Reads the whole text into RDNs of attributes; false with the position of the fault.
    bool read(std::vector<std::vector<parsed_attr>> &rdns)
    {
        // Text that is empty or all blanks gives no RDNs, that is, an empty name, and succeeds.
        skip_blanks();
        if (pos_ == len_) {
            return true;
        }
        rdns.emplace_back();
        for (;;) {
            parsed_attr a;
            if (!read_attr(a)) {
                return false;
            }
            rdns.back().push_back(std::move(a));
            skip_blanks();
            if (pos_ == len_) {
                return true;
            }
            // A '+' adds the next attribute to the current RDN instead of starting a new one.
            if (plus_ && s_[pos_] == '+') {
                ++pos_;
                continue;
            }
            // Anything other than end, '+' or a separator after a value fails with pos_ on that
            // character.
            const size_t sep = rdn_separator(pos_);
            if (sep == 0) {
                return false;
            }
            pos_ += sep;
            skip_blanks();
            // A trailing separator is refused, so "CN=a," fails at its end.
            if (pos_ == len_) {
                return false; // a separator with nothing after it
            }
            rdns.emplace_back();
        }
    }

    // Points at the start of the faulty key, quote or hex value, or at the character where parsing
    // stopped.
    size_t position() const { return pos_; }

  private:
    // CR and LF count as blanks only when they are not RDN separators.
    bool is_blank(char c) const { return c == ' ' || c == '\t' || (!crlf_ && (c == '\r' || c == '\n')); }

    void skip_blanks()
    {
        while (pos_ < len_ && is_blank(s_[pos_])) {
            ++pos_;
        }
    }

    // The length of an RDN separator at i, 0 when there is none.
    size_t rdn_separator(size_t i) const
    {
        if (i >= len_) {
            return 0;
        }
        if ((comma_ && s_[i] == ',') || (semicolon_ && s_[i] == ';')) {
            return 1;
        }
        // A CR LF pair counts as one separator of length 2 and a lone LF as one of length 1; a
        // lone CR is not a separator in CRLF mode.
        if (crlf_ && s_[i] == '\r' && i + 1 < len_ && s_[i + 1] == '\n') {
            return 2;
        }
        if (crlf_ && s_[i] == '\n') {
            return 1;
        }
        return 0;
    }

    // Without the plus rule a '+' is an ordinary character of the value.
    bool ends_value(size_t i) const { return (plus_ && s_[i] == '+') || rdn_separator(i) != 0; }

    // Scans to '=' but stops at a separator or '+', so "CN a" with no '=' fails with pos_ reset to
    // the key's start.
    bool read_key(parsed_attr &a)
    {
        const size_t start = pos_;
        while (pos_ < len_ && s_[pos_] != '=' && !ends_value(pos_)) {
            ++pos_;
        }
        if (pos_ == len_ || s_[pos_] != '=') {
            pos_ = start;
            return false;
        }
        std::string key(s_ + start, pos_ - start);
        // Leading blanks were skipped by read_attr; trailing ones are trimmed here, so "CN =a"
        // reads the key "CN".
        while (!key.empty() && is_blank(key.back())) {
            key.pop_back();
        }
        std::string dotted;
        if (key.size() > 4 && strncasecmp(key.c_str(), "OID.", 4) == 0) {
            dotted = key.substr(4);
        } else if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
            dotted = key;
        }
        const name_key *k = nullptr;
        if (!dotted.empty()) {
            if (dotted.find_first_not_of("0123456789.") != std::string::npos || dotted.back() == '.' ||
                dotted.find("..") != std::string::npos) {
                pos_ = start;
                return false;
            }
            a.obj.reset(OBJ_txt2obj(dotted.c_str(), 1));
            k = key_by_oid(dotted);
        } else {
            k = key_by_name(key);
            if (k != nullptr) {
                a.obj.reset(OBJ_txt2obj(k->oid, 1));
            }
        }
        // An unknown key, or a dotted text the library refuses, fails here.
        if (!a.obj) {
            pos_ = start;
            return false;
        }
        a.kind = k != nullptr ? k->kind : value_kind::directory;
        ++pos_; // '='
        return true;
    }

    bool read_attr(parsed_attr &a)
    {
        skip_blanks();
        if (!read_key(a)) {
            return false;
        }
        skip_blanks();
        // A quoted value keeps its spaces, separators and '+'; a doubled quote stands for one
        // quote. An unclosed quote fails with pos_ on the opening quote.
        if (pos_ < len_ && s_[pos_] == '"') {
            const size_t open = pos_++;
            for (;;) {
                if (pos_ == len_) {
                    pos_ = open;
                    return false;
                }
                if (s_[pos_] == '"') {
                    if (pos_ + 1 < len_ && s_[pos_ + 1] == '"') {
                        a.value += '"';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                a.value += s_[pos_++];
            }
            skip_blanks();
            // After the closing quote only blanks may come before the end, a '+' or a separator,
            // so "CN=\"a\" b" fails.
            return pos_ == len_ || ends_value(pos_);
        }
        // Hex digits are read in pairs; a lone last digit or any other character stops the loop
        // and then fails because it does not end the value.
        if (pos_ < len_ && s_[pos_] == '#') {
            const size_t start = pos_++;
            std::string der;
            while (pos_ + 1 < len_ && std::isxdigit(static_cast<unsigned char>(s_[pos_])) != 0 &&
                   std::isxdigit(static_cast<unsigned char>(s_[pos_ + 1])) != 0) {
                der.push_back(static_cast<char>(hex_digit(s_[pos_]) << 4 | hex_digit(s_[pos_ + 1])));
                pos_ += 2;
            }
            skip_blanks();
            if (der.empty() || (pos_ < len_ && !ends_value(pos_))) {
                pos_ = start;
                return false;
            }
            a.value = std::move(der);
            a.is_der = true;
            return true;
        }
        // An unquoted value runs to the next separator or '+'; a '"' or '=' inside it fails with
        // pos_ on that character. Trailing blanks are dropped: "CN=a b  ,O=x" reads "a b".
        // "CN=,O=x" gives an empty value.
        const size_t start = pos_;
        while (pos_ < len_ && !ends_value(pos_)) {
            if (s_[pos_] == '"' || s_[pos_] == '=') {
                return false;
            }
            ++pos_;
        }
        size_t end = pos_;
        while (end > start && is_blank(s_[end - 1])) {
            --end;
        }
        a.value.assign(s_ + start, end - start);
        return true;
    }

    // The caller's text, not copied; it must stay valid while the reader is used.
    const char *s_;
    size_t len_;
    size_t pos_ = 0;
    bool comma_ = true;
    bool semicolon_ = true;
    bool crlf_ = false;
    bool plus_ = true;
};

} // namespace

extern "C" {

// The encoding type is not looked at. The blob must decode as one Name with no bytes left over; a
// blob starting with a SEQUENCE tag that still fails is reported as corrupt, any other as a wrong
// tag, and an empty blob as a wrong tag.
DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz)
{
    (void)dwCertEncodingType;
    if (pName == nullptr || (pName->pbData == nullptr && pName->cbData != 0)) {
        return empty_out(E_INVALIDARG, psz, csz);
    }
    const unsigned char *p = pName->pbData;
    kvt_ptr<X509_NAME> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(pName->cbData)));
    if (!name || p != pName->pbData + pName->cbData) {
        const bool sequence = pName->cbData > 0 && pName->pbData[0] == 0x30;
        return empty_out(sequence ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG, psz, csz);
    }
    std::string text;
    if (!format_name(name.get(), dwStrType, text)) {
        // format_name has set the error; it is passed on with the empty text.
        return empty_out(GetLastError(), psz, csz);
    }
    return text_out(text, psz, csz);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString)
{
    // A context from which no X509 is obtained fails with E_INVALIDARG.
    X509 *x = wincrypt::cert_x509(pCertContext);
    if (x == nullptr) {
        return empty_out(E_INVALIDARG, pszNameString, cchNameString);
    }
    // The issuer flag switches both the name and the alternative-name extension to the issuer's.
    const bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
    const X509_NAME *name = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
    std::string text;
    switch (dwType) {
    case CERT_NAME_RDN_TYPE: {
        // pvTypePara, when given, points at the str type for format_name; without it the simple
        // form is used.
        const DWORD str_type =
            pvTypePara != nullptr ? *static_cast<const DWORD *>(pvTypePara) : CERT_SIMPLE_NAME_STR;
        if (!format_name(name, str_type, text)) {
            return empty_out(GetLastError(), pszNameString, cchNameString);
        }
        break;
    }
    case CERT_NAME_ATTR_TYPE:
        if (pvTypePara == nullptr) {
            return empty_out(E_INVALIDARG, pszNameString, cchNameString);
        }
        // A missing attribute leaves the text empty: the return is 1 with no error set.
        attr_value(name, static_cast<const char *>(pvTypePara), text);
        break;
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
        // Display names take the first found of CN, OU, O and the e-mail attribute, then the first
        // entry of the name whatever its type, then the e-mail alternative name, else an empty
        // text.
        static const char *const display_oids[] = {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME,
                                                   szOID_ORGANIZATION_NAME, szOID_RSA_emailAddr};
        bool found = false;
        for (const char *oid : display_oids) {
            if (attr_value(name, oid, text)) {
                found = true;
                break;
            }
        }
        if (!found && X509_NAME_entry_count(name) > 0) {
            bool is_hex = false;
            found = value_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)), text, &is_hex);
        }
        if (!found) {
            alt_name(x, issuer, GEN_EMAIL, text);
        }
        break;
    }
    // The e-mail alternative name is preferred; the name's e-mail attribute is the fallback.
    case CERT_NAME_EMAIL_TYPE:
        if (!alt_name(x, issuer, GEN_EMAIL, text)) {
            attr_value(name, szOID_RSA_emailAddr, text);
        }
        break;
    // The DNS alternative name is preferred; the common name is the fallback.
    case CERT_NAME_DNS_TYPE:
        if (!alt_name(x, issuer, GEN_DNS, text)) {
            attr_value(name, szOID_COMMON_NAME, text);
        }
        break;
    case CERT_NAME_URL_TYPE:
        alt_name(x, issuer, GEN_URI, text);
        break;
    // An unknown type gives an empty text and a return of 1.
    default:
        break;
    }
    return text_out(text, pszNameString, cchNameString);
}

BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void *pvReserved,
                    BYTE *pbEncoded, DWORD *pcbEncoded, LPCSTR *ppszError)
{
    (void)pvReserved;
    if (ppszError != nullptr) {
        *ppszError = nullptr;
    }
    // The simple form is refused because its text carries no keys to read back.
    if (pszX500 == nullptr || pcbEncoded == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
        (dwStrType & 0xFFFFu) == CERT_SIMPLE_NAME_STR) {
        return fail(E_INVALIDARG);
    }
    if (!wincrypt::crypto_ready()) {
        return fail(NTE_FAIL);
    }
    std::vector<std::vector<parsed_attr>> rdns;
    name_reader reader(pszX500, dwStrType);
    if (!reader.read(rdns)) {
        // Only parse faults set ppszError, to the character where reading stopped; encoding faults
        // below leave it NULL.
        if (ppszError != nullptr) {
            *ppszError = pszX500 + reader.position();
        }
        return fail(CRYPT_E_INVALID_X500_STRING);
    }
    // With the reverse flag the last RDN in the text is encoded first: "CN=a, O=b" encodes O
    // before CN.
    if ((dwStrType & CERT_NAME_STR_REVERSE_FLAG) != 0) {
        std::reverse(rdns.begin(), rdns.end());
    }
    kvt_ptr<X509_NAME> name(X509_NAME_new());
    if (!name) {
        return fail(E_OUTOFMEMORY);
    }
    for (const auto &rdn : rdns) {
        for (size_t i = 0; i < rdn.size(); ++i) {
            DWORD error = 0;
            // make_entry reports the invalid X.500 string error or the error of the string type
            // the attribute takes, such as CRYPT_E_INVALID_PRINTABLE_STRING for a "C" value
            // outside that set.
            const kvt_ptr<X509_NAME_ENTRY> e = make_entry(rdn[i], dwStrType, error);
            if (!e) {
                return fail(error);
            }
            // Set 0 with position -1 appends a new RDN for the first attribute; -1 puts each
            // further attribute into the previous entry's RDN, making it multi-valued.
            if (X509_NAME_add_entry(name.get(), e.get(), -1, i == 0 ? 0 : -1) != 1) {
                return fail(E_OUTOFMEMORY);
            }
        }
    }
    unsigned char *raw = nullptr;
    const int n = i2d_X509_NAME(name.get(), &raw);
    const kvt_mem_ptr<> der(raw);
    if (n <= 0) {
        return fail(CRYPT_E_INVALID_X500_STRING);
    }
    return wincrypt::copy_out(der.get(), static_cast<size_t>(n), pbEncoded, pcbEncoded);
}

} // extern "C"
