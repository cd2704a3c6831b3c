// The signer profile and the address book that the main window owns together.
#ifndef VELUMARK_SERVICES_KEYRING_H
#define VELUMARK_SERVICES_KEYRING_H

#include "services/pab.h"
#include "services/profile.h"

#include <memory>

class KeyRing
{
  public:
    // Makes the Profile (which restores the stored signer: the toolkit's first call), then the Pab.
    KeyRing();
    // Deletes the Pab, then the Profile.
    virtual ~KeyRing();
    KeyRing(const KeyRing &) = delete;
    KeyRing &operator=(const KeyRing &) = delete;

    Profile *GetProfile() const { return profile.get(); }
    Pab *GetPab() const { return pab.get(); }

  private:
    std::unique_ptr<Profile> profile;
    std::unique_ptr<Pab> pab;
};

#endif
