/*
 * Kuznyechik (GOST R 34.12-2015) ciphers and MAC of the engine "gost" over the GOST R 34.13-2015
 * modes of the core (ECB 4.1, CTR 4.2, OFB 4.3, CBC 4.4, CFB 4.5, MAC 5.6).
 */
#include "kvt_kuznechik.h"

#include "kvt_block_cipher.h"
#include "kvt_objects.h"

namespace
{

// Traits read by KVT_BLOCK_CIPHER_ENTRY_POINTS at the end of the file: block size, NIDs, core
// context types and functions, and failure-message texts, from which the Kuznyechik cipher and MAC
// entry points of kvt_kuznechik.h are built.
struct Kuznechik {
    static constexpr size_t block = KVT_KUZNECHIK_BLOCK_SIZE;
    // Lowest IV-length override KVT_CTRL_SET_KEY accepts: one 16-byte block, the lower end of the
    // 16 to 32 range in the header.
    static constexpr uint32_t min_override = KVT_KUZNECHIK_BLOCK_SIZE;
    static constexpr int cipher_nid = KVT_NID_KUZNECHIK;
    // Mode order ECB, CBC, CTR, OFB, CFB. init_failed and update_failed list their messages in the
    // same order, so one index picks both a mode's NID and its messages.
    static constexpr int nids[5] = {KVT_NID_KUZNECHIK_ECB, KVT_NID_KUZNECHIK_CBC, KVT_NID_KUZNECHIK_CTR,
                                    KVT_NID_KUZNECHIK_OFB, KVT_NID_KUZNECHIK_CFB};

    using EcbCtx = KVT_KUZNECHIK_ECB_CTX;
    using CbcCtx = KVT_KUZNECHIK_CBC_CTX;
    using CtrCtx = KVT_KUZNECHIK_CTR_CTX;
    using OfbCtx = KVT_KUZNECHIK_OFB_CTX;
    using CfbCtx = KVT_KUZNECHIK_CFB_CTX;
    using MacCtx = KVT_KUZNECHIK_MAC_CTX;
    // The core mode functions are kept as constexpr pointers, so the traits carry them with no
    // wrapper code.
    static constexpr auto ecb_init = kvt_kuznechik_ecb_init;
    static constexpr auto cbc_init = kvt_kuznechik_cbc_init;
    static constexpr auto ctr_init = kvt_kuznechik_ctr_init;
    static constexpr auto ofb_init = kvt_kuznechik_ofb_init;
    static constexpr auto cfb_init = kvt_kuznechik_cfb_init;
    static constexpr auto ecb_update = kvt_kuznechik_ecb_update;
    static constexpr auto cbc_update = kvt_kuznechik_cbc_update;
    static constexpr auto ctr_update = kvt_kuznechik_ctr_update;
    static constexpr auto ofb_update = kvt_kuznechik_ofb_update;
    static constexpr auto cfb_update = kvt_kuznechik_cfb_update;

    static constexpr const char *init_failed[5] = {
        "kvt_kuznechik_ecb_init failed", "kvt_kuznechik_cbc_init failed", "kvt_kuznechik_ctr_init failed",
        "kvt_kuznechik_ofb_init failed", "kvt_kuznechik_cfb_init failed"};
    static constexpr const char *update_failed[5] = {
        "kvt_kuznechik_ecb_update failed", "kvt_kuznechik_cbc_update failed",
        "kvt_kuznechik_ctr_update failed", "kvt_kuznechik_ofb_update failed",
        "kvt_kuznechik_cfb_update failed"};
    static constexpr const char *ctrl_name = "kvt_kuznechik_ctrl";
    // The %x receives the mode value that matched none of the five modes.
    static constexpr const char *invalid_mode_update = "kvt_kuznechik_update: invalid cipher mode 0x%x";
    static constexpr const char *invalid_mode_cleanup = "kvt_kuznechik_cleanup: invalid cipher mode 0x%x";
    static constexpr const char *set_params_failed = "kuznechik_set_asn1_parameters: No memory";
    static constexpr const char *bad_params_iv = "kuznechik_get_asn1_parameters: Invalid IV length";

    static constexpr int mac_nid = KVT_NID_KUZNECHIK_MAC;
    // Tag length in bytes of the GOST R 34.13-2015 MAC under Kuznyechik. It matches the 8 in
    // kKuznechikMac of kvt_pmeth_2012.cpp.
    static constexpr size_t mac_size = 8;
    static constexpr auto mac_core_init = kvt_kuznechik_mac_init;
    static constexpr auto mac_core_update = kvt_kuznechik_mac_update;
    static constexpr auto mac_core_final = kvt_kuznechik_mac_final;
    static constexpr const char *mac_init_failed = "kvt_kuznechik_mac_init failed";
    static constexpr const char *mac_update_failed = "kvt_kuznechik_mac_update failed";
    static constexpr const char *mac_final_failed = "kvt_kuznechik_mac_final failed";
    static constexpr const char *mac_bad_key_length = "kvt_kuznechik_mac_ctrl: Invalid key length %d";
};

} // namespace

// Builds the kuznechik-named entry points from the traits above.
KVT_BLOCK_CIPHER_ENTRY_POINTS(kuznechik, Kuznechik)
