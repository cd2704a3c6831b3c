/*
 * Certificate pickers of the provider layer. There is no dialog library: both pickers hand the
 * store's certificates to the prompts interface's certificate chooser ("prompts/prompts.h"), which
 * the desktop program answers with its dialog; with no chooser installed every pick is cancelled.
 */
#ifndef WINCRYPT_CRYPTUI_H
#define WINCRYPT_CRYPTUI_H

#include "winbase/windows_types.h"
#include "wincrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UINT(WINAPI *PFNCMHOOKPROC)(HWND hwndDialog, UINT message, WPARAM wParam, LPARAM lParam);
typedef BOOL(WINAPI *PFNCMFILTERPROC)(PCCERT_CONTEXT pCertContext, LPARAM lCustData, DWORD dwFlags,
                                      DWORD dwDisplayWell);

/* CertSelectCertificateA's request. dwSize is sizeof(CERT_SELECT_STRUCT_A). */
typedef struct tagCSSA {
    DWORD dwSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    LPCSTR pTemplateName;
    DWORD dwFlags;
    LPCSTR szTitle;
    DWORD cCertStore;
    HCERTSTORE *arrayCertStore;
    LPCSTR szPurposeOid;
    DWORD cCertContext;
    PCCERT_CONTEXT *arrayCertContext;
    LPARAM lCustData;
    PFNCMHOOKPROC pfnHook;
    PFNCMFILTERPROC pfnFilter;
    LPCSTR szHelpFileName;
    DWORD dwHelpId;
    HCRYPTPROV hprov;
} CERT_SELECT_STRUCT_A, *PCERT_SELECT_STRUCT_A;

#define CRYPTUI_SELECT_ISSUEDTO_COLUMN 0x000000001u
#define CRYPTUI_SELECT_ISSUEDBY_COLUMN 0x000000002u
#define CRYPTUI_SELECT_INTENDEDUSE_COLUMN 0x000000004u
#define CRYPTUI_SELECT_FRIENDLYNAME_COLUMN 0x000000008u
#define CRYPTUI_SELECT_LOCATION_COLUMN 0x000000010u
#define CRYPTUI_SELECT_EXPIRATION_COLUMN 0x000000020u

/* CryptUIDlgSelectCertificateFromStore offers the certificates of hCertStore, in store order,
 * with the title and text given (NULL: "Select Certificate" and "Select a certificate") and
 * returns the one chosen (released by CertFreeCertificateContext), or NULL: ERROR_CANCELLED when
 * the pick was cancelled or no chooser is installed, CRYPT_E_NOT_FOUND when the store is empty.
 * The window, columns and flags do not apply. */
PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd, LPCWSTR pwszTitle,
                                                    LPCWSTR pwszDisplayString, DWORD dwDontUseColumn,
                                                    DWORD dwFlags, void *pvReserved);

/* CertSelectCertificateA offers the certificates of the stores of pCertSelectInfo that pass its
 * filter (pfnFilter, called with lCustData) and, with szPurposeOid, whose extended key usage
 * allows that purpose (or that have none), and returns TRUE with the one chosen in
 * arrayCertContext[0] (cCertContext 1; the caller releases it). FALSE: nothing chosen (cCertContext
 * 0; ERROR_CANCELLED or CRYPT_E_NOT_FOUND as above), or E_INVALIDARG for a request whose dwSize is
 * not sizeof(CERT_SELECT_STRUCT_A) or that has no result slot. */
BOOL CertSelectCertificateA(PCERT_SELECT_STRUCT_A pCertSelectInfo);

#ifdef __cplusplus
}
#endif

#endif /* WINCRYPT_CRYPTUI_H */
