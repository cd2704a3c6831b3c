/*
 * Constant-time probe: KVT_CT_SECRET marks memory as secret and KVT_CT_PUBLIC marks it as public
 * again. Built with KVT_CT_PROBE (the VELUMARK_CT_PROBE option), they are valgrind's client
 * requests that make memory "undefined" and "defined": memcheck then reports every branch and
 * every memory address that depends on a secret, which is what a timing attack could observe.
 * Without the option they do nothing.
 *
 * Mark a secret where it enters (a private key, a nonce as drawn); mark public only what is public
 * by design or whose disclosure is documented beside the mark.
 */
#ifndef KVT_CT_H
#define KVT_CT_H

#ifdef KVT_CT_PROBE
#include <valgrind/memcheck.h>
#define KVT_CT_SECRET(p, len) ((void)VALGRIND_MAKE_MEM_UNDEFINED((p), (len)))
#define KVT_CT_PUBLIC(p, len) ((void)VALGRIND_MAKE_MEM_DEFINED((p), (len)))
#else
#define KVT_CT_SECRET(p, len) ((void)(p), (void)(len))
#define KVT_CT_PUBLIC(p, len) ((void)(p), (void)(len))
#endif

#endif /* KVT_CT_H */
