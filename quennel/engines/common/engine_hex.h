// Hex digits of the engines' key locators ("ID:<hex>" of the engine "pkcs11", "CertID:<thumbprint>"
// of the engine "mscryptoapi").
#ifndef ENGINE_HEX_H
#define ENGINE_HEX_H

#ifdef __cplusplus
extern "C" {
#endif

// engine_hex_digit returns the value of a hex digit (either case), or -1 for any other character.
int engine_hex_digit(char c);

#ifdef __cplusplus
}
#endif

#endif
