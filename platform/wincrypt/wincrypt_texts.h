/*
 * The texts the provider layer shows its user through the prompts interface ("prompts/prompts.h"):
 * UTF-8, in English, as the console programs show them. A front end that speaks another language
 * recognises them by these names: a title or text equal to a whole text below, and the lines of a
 * PIN prompt's further text that begin with one of the line prefixes (the rest of such a line is
 * a name, shown as it is).
 */
#ifndef WINCRYPT_WINCRYPT_TEXTS_H
#define WINCRYPT_WINCRYPT_TEXTS_H

/* The PIN prompt of a key container whose private key is needed. */
#define WINCRYPT_TEXT_PIN_TITLE "Key container PIN"
#define WINCRYPT_TEXT_PIN_PROMPT "Enter the PIN of the key container"

/* The PIN prompt of a key container being made. */
#define WINCRYPT_TEXT_NEW_PIN_TITLE "New key container PIN"
#define WINCRYPT_TEXT_NEW_PIN_PROMPT "Enter a PIN for the new key container"

/* The certificate pickers' default title and text. */
#define WINCRYPT_TEXT_PICKER_TITLE "Select Certificate"
#define WINCRYPT_TEXT_PICKER_PROMPT "Select a certificate"

/* Line prefixes of a PIN prompt's further text: the container's name, the certificate's subject
 * (RFC 2253, UTF-8, control characters escaped). */
#define WINCRYPT_TEXT_CONTAINER_LINE "Container: "
#define WINCRYPT_TEXT_CERTIFICATE_LINE "Certificate: "

#endif /* WINCRYPT_WINCRYPT_TEXTS_H */
