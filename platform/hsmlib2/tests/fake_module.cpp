// A PKCS#11 module for the layer's tests: SoftHSM2 behind a function list of
// our own, which can be broken on purpose and which counts what the layer does.
//
// Read from the environment when the layer asks:
//   HSMLIB2_FAKE_LIST          at C_GetFunctionList: "fail" returns
//                              CKR_GENERAL_ERROR, "null" hands out no list,
//                              "version-N" a list of major version N,
//                              "no:C_Name" a list whose entry C_Name is null;
//                              anything else (or unset) SoftHSM2's functions.
//   HSMLIB2_FAKE_TOKEN_FLAGS   at C_GetTokenInfo: flags (hexadecimal) added to
//                              the token's, such as CKF_USER_PIN_FINAL_TRY.
//   HSMLIB2_FAKE_MAX_SESSIONS  at C_GetTokenInfo: the token's session limit.
//   HSMLIB2_FAKE_LOGIN_RV      at C_Login: a return value (hexadecimal) given
//                              instead of SoftHSM2's answer, such as
//                              CKR_PIN_LOCKED; the login is counted all the same.
//   HSMLIB2_FAKE_SIGN_MEET     at C_Sign: wait until that many C_Sign calls
//                              are running at once, at most
//   HSMLIB2_FAKE_SIGN_WAIT_MS  milliseconds (default 2000).
// The test reads the counters through hsmlib2_fake_counters().
#include "fake_counts.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

CK_FUNCTION_LIST real;      // SoftHSM2's functions
CK_FUNCTION_LIST handedOut;  // what the layer gets

std::atomic<unsigned long> initializations{0};
std::atomic<unsigned long> logins{0};
std::atomic<unsigned long> sessionsOpened{0};
std::mutex signMutex;
std::condition_variable signChanged;
unsigned long signing = 0;      // under signMutex
unsigned long arrived = 0;      // under signMutex: C_Sign calls since the reset
unsigned long mostSigning = 0;  // under signMutex

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

CK_RV fakeInitialize(void* args) {
    ++initializations;
    return real.C_Initialize(args);
}

// Clears the entry `name` of the list; false for a name it does not know.
bool clearEntry(CK_FUNCTION_LIST& list, const std::string& name) {
#define HSMLIB2_FAKE_CLEAR(entry)     \
    if (name == #entry) {             \
        list.entry = nullptr;         \
        return true;                  \
    }
    HSMLIB2_FAKE_CLEAR(C_Initialize)
    HSMLIB2_FAKE_CLEAR(C_Finalize)
    HSMLIB2_FAKE_CLEAR(C_GetSlotList)
    HSMLIB2_FAKE_CLEAR(C_GetTokenInfo)
    HSMLIB2_FAKE_CLEAR(C_OpenSession)
    HSMLIB2_FAKE_CLEAR(C_CloseSession)
    HSMLIB2_FAKE_CLEAR(C_CloseAllSessions)
    HSMLIB2_FAKE_CLEAR(C_GetSessionInfo)
    HSMLIB2_FAKE_CLEAR(C_Login)
    HSMLIB2_FAKE_CLEAR(C_Logout)
    HSMLIB2_FAKE_CLEAR(C_GetAttributeValue)
    HSMLIB2_FAKE_CLEAR(C_FindObjectsInit)
    HSMLIB2_FAKE_CLEAR(C_FindObjects)
    HSMLIB2_FAKE_CLEAR(C_FindObjectsFinal)
    HSMLIB2_FAKE_CLEAR(C_SignInit)
    HSMLIB2_FAKE_CLEAR(C_Sign)
    HSMLIB2_FAKE_CLEAR(C_Digest)
#undef HSMLIB2_FAKE_CLEAR
    return false;
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    const CK_RV rv = real.C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    const std::string flags = setting("HSMLIB2_FAKE_TOKEN_FLAGS");
    if (!flags.empty()) info->flags |= std::strtoul(flags.c_str(), nullptr, 16);
    const std::string most = setting("HSMLIB2_FAKE_MAX_SESSIONS");
    if (!most.empty()) info->ulMaxSessionCount = std::strtoul(most.c_str(), nullptr, 10);
    return CKR_OK;
}

CK_RV fakeOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE* session) {
    ++sessionsOpened;
    return real.C_OpenSession(slot, flags, application, notify, session);
}

CK_RV fakeLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
    ++logins;
    const std::string answer = setting("HSMLIB2_FAKE_LOGIN_RV");
    if (!answer.empty()) return std::strtoul(answer.c_str(), nullptr, 16);
    return real.C_Login(session, user, pin, length);
}

CK_RV fakeSign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
               CK_ULONG* signatureLength) {
    const unsigned long meet = std::strtoul(setting("HSMLIB2_FAKE_SIGN_MEET").c_str(), nullptr, 10);
    const std::string waitText = setting("HSMLIB2_FAKE_SIGN_WAIT_MS");
    const auto wait = std::chrono::milliseconds(
        waitText.empty() ? 2000 : std::strtoul(waitText.c_str(), nullptr, 10));
    {
        std::unique_lock<std::mutex> lock(signMutex);
        ++signing;
        ++arrived;
        mostSigning = std::max(mostSigning, signing);
        signChanged.notify_all();
        signChanged.wait_for(lock, wait, [&] { return arrived >= meet; });
    }
    const CK_RV rv = real.C_Sign(session, data, length, signature, signatureLength);
    {
        std::lock_guard<std::mutex> lock(signMutex);
        --signing;
    }
    return rv;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) hsmlib2_fake_counts hsmlib2_fake_counters() {
    std::lock_guard<std::mutex> lock(signMutex);
    return {logins.load(), sessionsOpened.load(), mostSigning, initializations.load()};
}

__attribute__((visibility("default"))) void hsmlib2_fake_reset() {
    std::lock_guard<std::mutex> lock(signMutex);
    logins = 0;
    sessionsOpened = 0;
    mostSigning = 0;
    arrived = 0;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    const std::string kind = setting("HSMLIB2_FAKE_LIST");
    if (kind == "fail") return CKR_GENERAL_ERROR;
    void* softhsm = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);  // stays loaded
    if (softhsm == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    real = *functions;
    handedOut = real;
    handedOut.C_Initialize = fakeInitialize;
    handedOut.C_GetTokenInfo = fakeGetTokenInfo;
    handedOut.C_OpenSession = fakeOpenSession;
    handedOut.C_Login = fakeLogin;
    handedOut.C_Sign = fakeSign;

    if (kind == "null") {
        *list = nullptr;
        return CKR_OK;
    }
    static constexpr char kVersion[] = "version-";
    static constexpr char kWithout[] = "no:";
    if (kind.rfind(kVersion, 0) == 0) {
        handedOut.version.major =
            static_cast<CK_BYTE>(std::strtoul(kind.c_str() + sizeof kVersion - 1, nullptr, 10));
    }
    if (kind.rfind(kWithout, 0) == 0 && !clearEntry(handedOut, kind.substr(sizeof kWithout - 1))) {
        return CKR_GENERAL_ERROR;
    }
    *list = &handedOut;
    return CKR_OK;
}

}  // extern "C"
