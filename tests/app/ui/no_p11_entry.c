/* A shared object that loads but is no PKCS#11 module: it exports no C_GetFunctionList. */
int velumark_not_a_pkcs11_module(void);

int velumark_not_a_pkcs11_module(void)
{
    return 0;
}
