/*
 * Magma (GOST R 34.12-2015) ciphers and MAC of the engine "gost" over the GOST R 34.13-2015
 * modes of the core (ECB 4.1, CTR 4.2, OFB 4.3, CBC 4.4, CFB 4.5, MAC 5.6).
 */
#include "kvt_magma.h"

#include "kvt_block_cipher.h"
#include "kvt_objects.h"

namespace
{

// Magma traits in the same shape as Kuznechik's, read by KVT_BLOCK_CIPHER_ENTRY_POINTS at the end
// of the file. The only differences are the 8-byte block, the Magma NIDs and core functions, and
// the 4-byte MAC.
struct Magma {
    static constexpr size_t block = KVT_MAGMA_BLOCK_SIZE;
    // Lower bound of the IV-length override is one 8-byte block, giving the header's range of 8 to
    // 32.
    static constexpr uint32_t min_override = KVT_MAGMA_BLOCK_SIZE;
    static constexpr int cipher_nid = KVT_NID_MAGMA;
    // Same mode order as the message arrays below (ECB, CBC, CTR, OFB, CFB), so a single mode
    // index selects the NID, the init message and the update message.
    static constexpr int nids[5] = {KVT_NID_MAGMA_ECB, KVT_NID_MAGMA_CBC, KVT_NID_MAGMA_CTR,
                                    KVT_NID_MAGMA_OFB, KVT_NID_MAGMA_CFB};

    using EcbCtx = KVT_MAGMA_ECB_CTX;
    using CbcCtx = KVT_MAGMA_CBC_CTX;
    using CtrCtx = KVT_MAGMA_CTR_CTX;
    using OfbCtx = KVT_MAGMA_OFB_CTX;
    using CfbCtx = KVT_MAGMA_CFB_CTX;
    using MacCtx = KVT_MAGMA_MAC_CTX;
    // Core Magma mode functions held as constexpr pointers for the macro to call.
    static constexpr auto ecb_init = kvt_magma_ecb_init;
    static constexpr auto cbc_init = kvt_magma_cbc_init;
    static constexpr auto ctr_init = kvt_magma_ctr_init;
    static constexpr auto ofb_init = kvt_magma_ofb_init;
    static constexpr auto cfb_init = kvt_magma_cfb_init;
    static constexpr auto ecb_update = kvt_magma_ecb_update;
    static constexpr auto cbc_update = kvt_magma_cbc_update;
    static constexpr auto ctr_update = kvt_magma_ctr_update;
    static constexpr auto ofb_update = kvt_magma_ofb_update;
    static constexpr auto cfb_update = kvt_magma_cfb_update;

    // Init failure texts, indexed by the same mode position as nids.
    static constexpr const char *init_failed[5] = {"kvt_magma_ecb_init failed", "init_cbc_89 failed",
                                                   "kvt_magma_ctr_init failed", "kvt_magma_ofb_init failed",
                                                   "kvt_magma_cfb_init failed"};
    static constexpr const char *update_failed[5] = {
        "kvt_magma_ecb_update failed", "kvt_magma_cbc_update failed", "kvt_magma_ctr_update failed",
        "kvt_magma_ofb_update failed", "kvt_magma_cfb_update failed"};
    static constexpr const char *ctrl_name = "kvt_magma_ctrl";
    // The %x is filled with the unrecognized cipher mode value.
    static constexpr const char *invalid_mode_update = "kvt_magma_update: invalid cipher mode 0x%x";
    static constexpr const char *invalid_mode_cleanup = "kvt_magma_cleanup: invalid cipher mode 0x%x";
    static constexpr const char *set_params_failed = "magma_set_asn1_parameters: No memory";
    static constexpr const char *bad_params_iv = "magma_get_asn1_parameters: Invalid IV length";

    static constexpr int mac_nid = KVT_NID_MAGMA_MAC;
    // The Magma MAC tag is 4 bytes, matching kMagmaMac in kvt_pmeth_2012.cpp.
    static constexpr size_t mac_size = 4;
    static constexpr auto mac_core_init = kvt_magma_mac_init;
    static constexpr auto mac_core_update = kvt_magma_mac_update;
    static constexpr auto mac_core_final = kvt_magma_mac_final;
    static constexpr const char *mac_init_failed = "kvt_magma_mac_init failed";
    static constexpr const char *mac_update_failed = "kvt_magma_mac_update failed";
    static constexpr const char *mac_final_failed = "kvt_magma_mac_final failed";
    static constexpr const char *mac_bad_key_length = "kvt_magma_mac_ctrl: Invalid key length %d";
};

} // namespace

// Builds the magma-named entry points from these traits.
KVT_BLOCK_CIPHER_ENTRY_POINTS(magma, Magma)
