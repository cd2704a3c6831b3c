/*
 * "gost89-cnt-12" and "gost-mac-12": the GOST 28147-89 counter mode and MAC of the engine with the
 * parameter set fixed to id-tc26-gost-28147-param-Z (RFC 7836), whose key meshing (RFC 4357
 * 2.3.2) they then use. Everything else is the work of "gost89-cnt" and "gost-mac".
 */
#include "kvt_gost28147_tls.h"

#include "kvt_gost28147.h"
#include "kvt_objects.h"

namespace
{

/* Fixes the parameter set of a context before the shared code resolves it. */
void use_param_z(kvt_gost89_ctx *c)
{
    if (c != nullptr) {
        c->paramset_nid = KVT_NID_GOST89_PARAM_Z;
    }
}

int cipher_init_cnt_12(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *iv, int enc)
{
    use_param_z(static_cast<kvt_gost89_ctx *>(EVP_CIPHER_CTX_get_cipher_data(ctx)));
    return kvt_cipher_init_cnt(ctx, key, iv, enc);
}

/* The parameter set stays Z: a control that would change it is refused. */
int cipher_ctl_cnt_12(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr)
{
    if (type == KVT_CTRL_PARAMSET && arg != KVT_NID_GOST89_PARAM_Z) {
        return 0;
    }
    return kvt_cipher_ctl_cnt(ctx, type, arg, ptr);
}

kvt_gost89_ctx *md_data_of(EVP_MD_CTX *ctx)
{
    return static_cast<kvt_gost89_ctx *>(EVP_MD_CTX_get0_md_data(ctx));
}

int imit_init_12(EVP_MD_CTX *ctx)
{
    use_param_z(md_data_of(ctx));
    return kvt_imit_init(ctx);
}

int imit_ctrl_12(EVP_MD_CTX *ctx, int type, int arg, void *ptr)
{
    if (type == KVT_CTRL_PARAMSET && arg != KVT_NID_GOST89_PARAM_Z) {
        return 0;
    }
    use_param_z(md_data_of(ctx));
    return kvt_imit_ctrl(ctx, type, arg, ptr);
}

} // namespace

extern "C" const EVP_CIPHER *kvt_cipher_gost89_cnt_12(void)
{
    static const kvt_cipher_ops ops = {cipher_init_cnt_12,         kvt_cipher_do_cipher,
                                       kvt_cipher_cleanup,         gost89_set_asn1_parameters,
                                       gost89_get_asn1_parameters, cipher_ctl_cnt_12};
    static EVP_CIPHER *const cipher = kvt_make_cipher(KVT_NID_GOST89_CNT_12, EVP_CIPH_OFB_MODE,
                                                      GOST28147_89_BLOCK_SIZE, sizeof(kvt_gost89_ctx), &ops);
    return cipher;
}

extern "C" const EVP_MD *kvt_imit_gost89_12(void)
{
    static EVP_MD *const md =
        kvt_make_md(KVT_NID_GOST_MAC_12, 4, GOST28147_89_BLOCK_SIZE, sizeof(kvt_gost89_ctx), imit_init_12,
                    kvt_imit_update, kvt_imit_final, kvt_imit_copy, kvt_imit_cleanup, imit_ctrl_12);
    return md;
}
