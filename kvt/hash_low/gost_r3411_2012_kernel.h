/*
 * GOST R 34.11-2012 (RFC 6986): choice of the kernel of the LPS step (section 6) inside the
 * compression function of gost_r3411_2012.cpp. Internal to the core and its tests.
 */
#ifndef KVT_GOST_R3411_2012_KERNEL_H
#define KVT_GOST_R3411_2012_KERNEL_H

/* The x86-64 assembly kernel needs SSE2 only, which every x86-64 processor has. */
#if defined(__x86_64__) && defined(__LP64__)
#define KVT_GOST_R3411_2012_ASM 1
#else
#define KVT_GOST_R3411_2012_ASM 0
#endif

namespace kvt
{

/* Whether the compression function runs the assembly kernel. Tests clear it to run the portable
 * code on the same processor. */
inline bool gost_r3411_2012_use_asm = KVT_GOST_R3411_2012_ASM != 0;

} // namespace kvt

#endif
