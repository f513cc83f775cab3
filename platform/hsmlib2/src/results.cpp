#include "results.h"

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

}  // namespace hsmlib2
