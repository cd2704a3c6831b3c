/*
 * Known-answer tests of the GOST R 34.13-2015 modes with the examples of its appendix A (A.1
 * Kuznyechik, A.2 Magma), run by the init functions of the modes. Internal to the core.
 */
#ifndef KVT_GOST_R3413_2015_SELFTEST_H
#define KVT_GOST_R3413_2015_SELFTEST_H

namespace kvt
{
namespace r3413
{

enum class SelfTest {
    KuznechikEcb,
    KuznechikCbc,
    KuznechikCtr,
    KuznechikOfb,
    KuznechikCfb,
    KuznechikMac,
    MagmaEcb,
    MagmaCbc,
    MagmaCtr,
    MagmaOfb,
    MagmaCfb,
    MagmaMac
};

/*
 * selftest_passed runs the known-answer test of one cipher and mode the first time it is asked
 * for (thread-safe) and returns its result, the same for the rest of the process.
 */
bool selftest_passed(SelfTest which);

} // namespace r3413
} // namespace kvt

#endif /* KVT_GOST_R3413_2015_SELFTEST_H */
