// Objects on a token and their attributes: finding the one object of a class
// with a given attribute value, and reading attributes in two module calls
// (sizes, then values).
#ifndef HSMLIB2_OBJECTS_H
#define HSMLIB2_OBJECTS_H

#include "pkcs11.h"
#include "results.h"

#include <cstdint>
#include <vector>

namespace hsmlib2 {

/// The single object of `objectClass` whose attribute `type` is `value`:
/// HSM_ERR_KEY_NOT_FOUND for none, HSM_ERR_KEY_AMBIGUOUS for several.
Outcome findObject(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                   CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& value,
                   CK_OBJECT_HANDLE& object);

/// Reads one attribute of an object into `value` (size query, then value).
Outcome readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& value);

/// Reads several attributes of an object with two module calls, values[i]
/// for types[i]. HSM_ERR_KEY_TYPE when the object lacks one of them.
Outcome readAttributes(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<std::vector<std::uint8_t>>& values);

}  // namespace hsmlib2

#endif  // HSMLIB2_OBJECTS_H
