/*
 * Builds the Profile, then the Pab, and destroys them in reverse order.
 */
#include "keyring.h"

KeyRing::KeyRing() : profile(std::make_unique<Profile>()), pab(std::make_unique<Pab>()) {}

KeyRing::~KeyRing()
{
    pab.reset();
    profile.reset();
}
