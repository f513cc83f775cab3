#include "objects.h"

namespace hsmlib2 {

Outcome findObject(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                   CK_ATTRIBUTE_TYPE type, const std::vector<std::uint8_t>& value,
                   CK_OBJECT_HANDLE& object) {
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {type, const_cast<std::uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
    };
    CK_RV rv = p11.C_FindObjectsInit(session, query, 2);
    if (rv != CKR_OK) return fromModule(rv);
    CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    CK_ULONG count = 0;
    rv = p11.C_FindObjects(session, found, 2, &count);
    const CK_RV finalRv = p11.C_FindObjectsFinal(session);
    if (rv != CKR_OK) return fromModule(rv);
    if (finalRv != CKR_OK) return fromModule(finalRv);
    if (count == 0) return failure(HSM_ERR_KEY_NOT_FOUND);
    if (count > 1) return failure(HSM_ERR_KEY_AMBIGUOUS);
    object = found[0];
    return success();
}

Outcome readAttributes(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<std::vector<std::uint8_t>>& values) {
    std::vector<CK_ATTRIBUTE> query(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) query[i] = {types[i], nullptr, 0};
    const auto count = static_cast<CK_ULONG>(query.size());
    CK_RV rv = p11.C_GetAttributeValue(session, object, query.data(), count);
    if (rv != CKR_OK) return fromModule(rv);
    std::vector<std::vector<std::uint8_t>> out(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        out[i].assign(query[i].ulValueLen, 0);
        query[i].pValue = out[i].data();
    }
    rv = p11.C_GetAttributeValue(session, object, query.data(), count);
    if (rv != CKR_OK) return fromModule(rv);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        out[i].resize(query[i].ulValueLen);
    }
    values.swap(out);
    return success();
}

Outcome readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& value) {
    std::vector<std::vector<std::uint8_t>> values;
    const Outcome read = readAttributes(p11, session, object, {type}, values);
    if (read.result == HSM_OK) value.swap(values[0]);
    return read;
}

}  // namespace hsmlib2
