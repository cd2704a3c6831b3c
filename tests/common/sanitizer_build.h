// Whether the test is built with AddressSanitizer and UndefinedBehaviorSanitizer (the second CI
// pass). Rows whose whole cost is an outside program giving a verdict the table already states
// (the OpenSSL command line beside the system's own program) run that program only in the normal
// build; the sanitizer build still runs the system's side of every row.
#ifndef VELUMARK_TESTS_SANITIZER_BUILD_H
#define VELUMARK_TESTS_SANITIZER_BUILD_H

namespace vtest
{
#ifdef VELUMARK_SANITIZER_BUILD
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
} // namespace vtest

#endif
