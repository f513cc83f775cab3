#include "slot_lookup.h"

#include "no_destructor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace hsmlib2 {

namespace {

// A token label as the module reports it: 32 bytes padded with blanks.
bool labelMatches(const CK_UTF8CHAR (&padded)[32], const std::string& label) {
    if (label.size() > sizeof padded) return false;
    if (std::memcmp(padded, label.data(), label.size()) != 0) return false;
    return std::all_of(padded + label.size(), padded + sizeof padded,
                       [](CK_UTF8CHAR c) { return c == ' ' || c == '\0'; });
}

std::mutex& tokenInfoMutex() {
    static NoDestructor<std::mutex> instance;
    return instance.get();
}

}  // namespace

Outcome findSlot(CK_FUNCTION_LIST& p11, const std::string& label, CK_SLOT_ID& slot,
                 CK_TOKEN_INFO& info) {
    std::lock_guard<std::mutex> lock(tokenInfoMutex());
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
        CK_ULONG count = 0;
        rv = p11.C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) return fromModule(rv);
        slots.resize(count);
        if (count == 0) break;
        rv = p11.C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token arrived in between
        if (rv != CKR_OK) return fromModule(rv);
        slots.resize(count);
        break;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) return fromModule(rv);
    for (const CK_SLOT_ID candidate : slots) {
        if (p11.C_GetTokenInfo(candidate, &info) != CKR_OK) continue;  // gone meanwhile
        if (labelMatches(info.label, label)) {
            slot = candidate;
            return success();
        }
    }
    return failure(HSM_ERR_TOKEN_NOT_FOUND);
}

CK_RV readTokenInfo(CK_FUNCTION_LIST& p11, CK_SLOT_ID slot, CK_TOKEN_INFO& info) {
    std::lock_guard<std::mutex> lock(tokenInfoMutex());
    return p11.C_GetTokenInfo(slot, &info);
}

}  // namespace hsmlib2
