#include "results.h"

#include <cstdio>

namespace hsmlib2 {

Outcome fromModule(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return success();
        case CKR_HOST_MEMORY:
        case CKR_DEVICE_MEMORY:
            return {HSM_ERR_NO_MEMORY, rv};
        case CKR_MECHANISM_INVALID:
        case CKR_MECHANISM_PARAM_INVALID:
            return {HSM_ERR_MECHANISM, rv};
        case CKR_KEY_TYPE_INCONSISTENT:
        case CKR_KEY_FUNCTION_NOT_PERMITTED:
        case CKR_KEY_SIZE_RANGE:
        case CKR_ATTRIBUTE_SENSITIVE:
        case CKR_ATTRIBUTE_TYPE_INVALID:
            return {HSM_ERR_KEY_TYPE, rv};
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_EXPIRED:
            return {HSM_ERR_LOGIN, rv};
        case CKR_PIN_LOCKED:
            return {HSM_ERR_PIN_LOCKED, rv};
        case CKR_BUFFER_TOO_SMALL:
            return {HSM_ERR_OUTPUT_TOO_LONG, rv};
        default:
            return {sessionLost(rv) ? HSM_ERR_TOKEN_GONE : HSM_ERR_DEVICE, rv};
    }
}

bool sessionLost(CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_OBJECT_HANDLE_INVALID:
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OPERATION_ACTIVE:
            return true;
        default:
            return false;
    }
}

std::string returnValue(CK_RV rv) {
    const char* name = nullptr;
    switch (rv) {
#define HSMLIB2_RETURN_VALUE(value) \
    case value:                     \
        name = #value;              \
        break;
        HSMLIB2_RETURN_VALUE(CKR_OK)
        HSMLIB2_RETURN_VALUE(CKR_HOST_MEMORY)
        HSMLIB2_RETURN_VALUE(CKR_SLOT_ID_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_GENERAL_ERROR)
        HSMLIB2_RETURN_VALUE(CKR_FUNCTION_FAILED)
        HSMLIB2_RETURN_VALUE(CKR_ARGUMENTS_BAD)
        HSMLIB2_RETURN_VALUE(CKR_CANT_LOCK)
        HSMLIB2_RETURN_VALUE(CKR_ATTRIBUTE_SENSITIVE)
        HSMLIB2_RETURN_VALUE(CKR_ATTRIBUTE_TYPE_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_DEVICE_ERROR)
        HSMLIB2_RETURN_VALUE(CKR_DEVICE_MEMORY)
        HSMLIB2_RETURN_VALUE(CKR_DEVICE_REMOVED)
        HSMLIB2_RETURN_VALUE(CKR_FUNCTION_NOT_SUPPORTED)
        HSMLIB2_RETURN_VALUE(CKR_KEY_HANDLE_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_KEY_SIZE_RANGE)
        HSMLIB2_RETURN_VALUE(CKR_KEY_TYPE_INCONSISTENT)
        HSMLIB2_RETURN_VALUE(CKR_KEY_FUNCTION_NOT_PERMITTED)
        HSMLIB2_RETURN_VALUE(CKR_MECHANISM_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_MECHANISM_PARAM_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_OBJECT_HANDLE_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_OPERATION_ACTIVE)
        HSMLIB2_RETURN_VALUE(CKR_PIN_INCORRECT)
        HSMLIB2_RETURN_VALUE(CKR_PIN_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_PIN_LEN_RANGE)
        HSMLIB2_RETURN_VALUE(CKR_PIN_EXPIRED)
        HSMLIB2_RETURN_VALUE(CKR_PIN_LOCKED)
        HSMLIB2_RETURN_VALUE(CKR_SESSION_CLOSED)
        HSMLIB2_RETURN_VALUE(CKR_SESSION_COUNT)
        HSMLIB2_RETURN_VALUE(CKR_SESSION_HANDLE_INVALID)
        HSMLIB2_RETURN_VALUE(CKR_TOKEN_NOT_PRESENT)
        HSMLIB2_RETURN_VALUE(CKR_TOKEN_NOT_RECOGNIZED)
        HSMLIB2_RETURN_VALUE(CKR_USER_NOT_LOGGED_IN)
        HSMLIB2_RETURN_VALUE(CKR_USER_PIN_NOT_INITIALIZED)
        HSMLIB2_RETURN_VALUE(CKR_BUFFER_TOO_SMALL)
        HSMLIB2_RETURN_VALUE(CKR_CRYPTOKI_NOT_INITIALIZED)
        HSMLIB2_RETURN_VALUE(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef HSMLIB2_RETURN_VALUE
        default:
            break;
    }
    char value[24];
    std::snprintf(value, sizeof value, "0x%08lX", static_cast<unsigned long>(rv));
    return name != nullptr ? std::string(name) + " (" + value + ")" : std::string(value);
}

}  // namespace hsmlib2
