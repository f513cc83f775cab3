/*
 * Scans a module's slots for a token label and, when none matches, notes which tokens were seen.
 * findSlot holds the process-wide lock for its whole scan and therefore calls C_GetTokenInfo
 * directly: readTokenInfo takes the same lock, which is not recursive, and would deadlock.
 */
#include "slot_lookup.h"

#include "failure.h"
#include "no_destructor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace hsmlib2 {

namespace {

// A token label as the module reports it: 32 bytes padded with blanks.
bool labelMatches(const CK_UTF8CHAR (&padded)[32], const std::string& label) {
    // Checked first, because memcmp would otherwise read past the 32 bytes.
    if (label.size() > sizeof padded) return false;
    if (std::memcmp(padded, label.data(), label.size()) != 0) return false;
    // The rest must be padding, so "prod" does not match a token labelled "prod2".
    return std::all_of(padded + label.size(), padded + sizeof padded,
                       [](CK_UTF8CHAR c) { return c == ' ' || c == '\0'; });
}

// A token label without its padding, printable ASCII only.
std::string shownLabel(const CK_UTF8CHAR (&padded)[32]) {
    std::size_t length = sizeof padded;
    while (length > 0 && (padded[length - 1] == ' ' || padded[length - 1] == '\0')) --length;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const CK_UTF8CHAR c = padded[i];
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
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
        // The first call asks only for the number of slots, the second fills the list. Tokens can
        // come and go in between, hence the retry, at most four rounds.
        rv = p11.C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) return fromModule(rv);
        slots.resize(count);
        if (count == 0) break;
        rv = p11.C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token arrived in between
        if (rv != CKR_OK) return fromModule(rv);
        // The second call may report fewer slots than the first; the unused tail must not be
        // scanned.
        slots.resize(count);
        break;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) return fromModule(rv);
    std::string present;  // the labels seen, for the cause
    for (const CK_SLOT_ID candidate : slots) {
        // One unreadable slot does not end the search. info is overwritten for each candidate, so
        // it describes the wanted token only when success is returned.
        if (p11.C_GetTokenInfo(candidate, &info) != CKR_OK) continue;  // gone meanwhile
        if (labelMatches(info.label, label)) {
            slot = candidate;
            return success();
        }
        // A free slot (SoftHSM2 keeps one) holds no token to name.
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            // Builds a list such as "a", "b" with each label in quotes, the comma coming only
            // before the second and later ones.
            present += (present.empty() ? "\"" : ", \"") + shownLabel(info.label) + "\"";
        }
    }
    noteFailure(
        "no slot holds a token labelled \"" + label + "\" (" +
        (present.empty() ? std::string("the module shows no token") : "tokens: " + present) + ")");
    return failure(HSM_ERR_TOKEN_NOT_FOUND);
}

CK_RV readTokenInfo(CK_FUNCTION_LIST& p11, CK_SLOT_ID slot, CK_TOKEN_INFO& info) {
    std::lock_guard<std::mutex> lock(tokenInfoMutex());
    return p11.C_GetTokenInfo(slot, &info);
}

}  // namespace hsmlib2
