// The PKCS#11 declarations (p11-kit's header, which also sets the structure
// packing that Windows modules use).
#ifndef HSMLIB2_PKCS11_H
#define HSMLIB2_PKCS11_H

#include <p11-kit/pkcs11.h>

#endif  // HSMLIB2_PKCS11_H
