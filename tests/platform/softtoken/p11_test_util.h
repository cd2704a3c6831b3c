// PKCS#11 modules in tests: loaded by path with dlopen, as every host of a module loads it, with
// small helpers around the calls the tests repeat; the soft token's and softhsm2's token folders
// and configuration files set up in a temporary directory.
#ifndef VELUMARK_TESTS_P11_TEST_UTIL_H
#define VELUMARK_TESTS_P11_TEST_UTIL_H

#include "softtoken/pkcs11_vendor.h"

#include <memory>
#include <string>
#include <vector>

namespace p11test
{

using Bytes = std::vector<uint8_t>;

// A module loaded by path; the library is closed (not finalised) when the object dies.
class Module
{
  public:
    static std::unique_ptr<Module> load(const std::string &path);
    ~Module();
    CK_FUNCTION_LIST *f() const { return f_; }
    CK_FUNCTION_LIST *operator->() const { return f_; }

    // Slots with a token (or all), in the module's order.
    std::vector<CK_SLOT_ID> slots(bool token_present) const;
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool rw) const;
    // Handles of every object the template matches, in the module's order.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> templ) const;
    // One attribute's value; empty with *rv set when the call fails.
    Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, CK_RV *rv = nullptr) const;
    // C_SignInit and C_Sign in one; the signature, or empty with *rv set.
    Bytes sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes &data,
               CK_RV *rv = nullptr) const;

  private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
};

// Attribute helpers: the template entries point at values that the Attrs object keeps alive.
class Attrs
{
  public:
    Attrs &add(CK_ATTRIBUTE_TYPE type, const Bytes &value);
    Attrs &add_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Attrs &add_bool(CK_ATTRIBUTE_TYPE type, bool value);
    Attrs &add_text(CK_ATTRIBUTE_TYPE type, const std::string &value);
    std::vector<CK_ATTRIBUTE> list() const;

  private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::shared_ptr<Bytes>>> items_;
};

// The soft token's configuration for tests: one slot per entry, PIN files and folders under dir.
struct SlotSpec {
    std::string id = "1";
    std::string label = "Velumark test token";
    std::string serial = "0001";
    std::string dir;              // default "token<id>"
    std::string pin = "12345678"; // empty: no PIN file, the token stays uninitialised
    std::string extra;            // more lines of the section
};
// Writes dir/softtoken.conf and the PIN files; returns the configuration file's path.
std::string write_softtoken_conf(const std::string &dir, const std::vector<SlotSpec> &slots);

// Writes a softhsm2 configuration with its token folder under dir and sets a token up in the
// first free slot with softhsm2-util; returns the configuration file's path, empty on failure.
std::string init_softhsm(const std::string &dir, const std::string &label, const std::string &pin);

// The OCTET STRING-wrapped GOST public key and its SubjectPublicKeyInfo DER for the library.
Bytes gost_spki(const Bytes &pub, const Bytes &params_oid, const Bytes &hash_oid);

} // namespace p11test

#endif
