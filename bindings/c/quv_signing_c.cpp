// The C interface: a host of the library's six exports that turns every call
// into plain integers, byte pointers and caller buffers. Built with the
// library's own toolchain, so the Strings it hands the library are made and
// freed by the one C++ runtime they share. Each function checks its arguments
// first, in the order the header gives, then delegates; no exception leaves it.
//
// Every function that returns a quv_result leaves the calling thread's last
// error detail: the library's own line when one of its exports failed (read
// from the thread's detail file, common/include/quv/detail_file.h, in a folder
// this library makes when it is loaded), else a line of its own.

#include "quv_signing_c.h"

#include "quv/detail_file.h"
#include "quv_mobile_signing.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#  include <unistd.h>
#endif

namespace {

// ---- The last error detail ---------------------------------------------------

// The folder in which the library leaves each thread's detail line: made when
// this library is loaded, named to the library through the process setting,
// and removed with everything in it when this library is unloaded. Fixed
// buffers: nothing of the heap is held, and reading a detail cannot fail for
// want of memory.
class DetailFolder {
public:
    DetailFolder() noexcept {
        try {
            std::error_code ec;
            const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
            if (ec) return;
#if defined(_WIN32)
            // The user's own temporary folder; a name not taken yet.
            for (unsigned attempt = 0; attempt < 100 && path_[0] == '\0'; ++attempt) {
                const std::filesystem::path candidate =
                    temp / ("quv-signing-c-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(attempt));
                if (std::filesystem::create_directory(candidate, ec) && !ec) {
                    copy(candidate.string());
                }
            }
#else
            std::string name = (temp / "quv-signing-c-XXXXXX").string();
            if (::mkdtemp(name.data()) != nullptr) copy(name);  // mode 0700
#endif
        } catch (...) {
            path_[0] = '\0';
        }
        if (path_[0] == '\0') return;
#if defined(_WIN32)
        ::_putenv_s(quv::detail_file::kSetting, path_);
#else
        ::setenv(quv::detail_file::kSetting, path_, 1);
#endif
    }

    ~DetailFolder() {
        // A child process that inherited the folder (fork) leaves it to the
        // process that made it.
        if (path_[0] == '\0' || currentProcess() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    DetailFolder(const DetailFolder&) = delete;
    DetailFolder& operator=(const DetailFolder&) = delete;

    /// The folder, or empty when none could be made.
    const char* path() const noexcept { return path_; }

private:
    static unsigned long currentProcess() noexcept {
#if defined(_WIN32)
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(::getpid());
#endif
    }

    void copy(const std::string& path) noexcept {
        if (path.size() < sizeof path_) std::memcpy(path_, path.c_str(), path.size() + 1);
    }

    char path_[quv::detail_file::kPathSize - 64] = {};
    unsigned long owner_ = currentProcess();
};

const DetailFolder detailFolder;

// The longest detail: the library's (at most 639 characters) or this
// interface's own, whose causes are cut to fit.
constexpr std::size_t kDetailSize = QUV_ERROR_DETAIL_SIZE;

struct CallDetail {
    const char* function = "";      // the interface function running on this thread
    char text[kDetailSize] = {};    // the thread's last error detail
};

CallDetail& callDetail() noexcept {
    thread_local CallDetail d;
    return d;
}

// The running function's detail: "<function>: <name> (0x<value>): <cause>".
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
quv_result failWith(quv_result code, const char* format, ...) noexcept {
    CallDetail& d = callDetail();
    const char* name = quv_result_name(code);
    const int n = std::snprintf(d.text, sizeof d.text, "%s: %s (0x%08X): ", d.function,
                                name != nullptr ? name : "unknown result code",
                                static_cast<unsigned>(code));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof d.text) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(d.text + n, sizeof d.text - static_cast<std::size_t>(n), format, args);
        va_end(args);
    }
    return code;
}

quv_result failWithMeaning(quv_result code) noexcept {
    const char* meaning = quv_result_meaning(code);
    return failWith(code, "%s", meaning != nullptr ? meaning : "no cause known");
}

// An export of the library failed with `code`: the detail is the library's
// line from the thread's detail file (which is removed, so that it never
// answers for a later call), when that line is the one of this failure;
// otherwise the export's name and the code's meaning.
quv_result libraryFailure(const char* exportName, ResultCode code) noexcept {
    CallDetail& d = callDetail();
    char path[quv::detail_file::kPathSize];
    char line[kDetailSize] = {};
    bool found = false;
    if (detailFolder.path()[0] != '\0' &&
        quv::detail_file::pathFor(detailFolder.path(), path, sizeof path)) {
        if (std::FILE* f = std::fopen(path, "rb")) {
            const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            std::remove(path);
            line[n] = '\0';
            line[std::strcspn(line, "\r\n")] = '\0';
            char value[32];
            std::snprintf(value, sizeof value, " (0x%08X): ", static_cast<unsigned>(code));
            const std::size_t nameLength = std::strlen(exportName);
            found = std::strncmp(line, exportName, nameLength) == 0 &&
                    std::strncmp(line + nameLength, ": ", 2) == 0 &&
                    std::strstr(line, value) != nullptr;
        }
    }
    if (found) {
        std::memcpy(d.text, line, std::strlen(line) + 1);
        return code;
    }
    const char* function = d.function;
    d.function = exportName;
    failWithMeaning(code);
    d.function = function;
    return code;
}

// Runs one interface function: the thread's detail is cleared first, and a
// failure that left none gets the code's meaning.
template <typename Body>
quv_result recorded(const char* function, Body&& body) noexcept {
    CallDetail& d = callDetail();
    d.function = function;
    d.text[0] = '\0';
    const quv_result rc = body();
    if (rc != QUV_SIGN_OK && d.text[0] == '\0') failWithMeaning(rc);
    return rc;
}

// ---- Helpers ---------------------------------------------------------------------

// The handles are the library's own objects; the C types stay incomplete.
ISigningBlob* asBlob(quv_blob* blob) { return reinterpret_cast<ISigningBlob*>(blob); }
ISigningConfig* asConfig(quv_config* config) { return reinterpret_cast<ISigningConfig*>(config); }

// fetchPublicKey and getSignatureDataToSign take no capacity: the library
// writes what its key gives. This is far more than any key it accepts needs
// (RSA-2048: 270 and 256 bytes), so the C caller's capacity rule holds.
constexpr std::size_t kScratchSize = 16 * 1024;

template <typename Body>
quv_result guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QUV_SIGN_ERR_NO_MEMORY;
    } catch (...) {
        return QUV_C_ERR_INTERNAL;
    }
}

// The output rule's argument test, made before the operation runs.
quv_result checkOutput(const void* out, std::size_t capacity, const std::size_t* size) {
    if (size == nullptr || (out == nullptr && capacity != 0)) return QUV_SIGN_ERR_NULL_OUTPUT;
    return QUV_SIGN_OK;
}

// Delivers `length` bytes (and a NUL for a text) by the output rule.
quv_result deliver(const void* bytes, std::size_t length, bool text, void* out,
                   std::size_t capacity, std::size_t* size) {
    const std::size_t needed = length + (text ? 1 : 0);
    if (out == nullptr) {  // capacity 0: a size query
        *size = needed;
        return QUV_SIGN_OK;
    }
    if (capacity < needed) {
        *size = needed;
        return failWith(QUV_C_ERR_BUFFER_TOO_SMALL,
                        "the output takes %lu bytes, the buffer holds %lu; nothing was written",
                        static_cast<unsigned long>(needed), static_cast<unsigned long>(capacity));
    }
    if (length != 0) std::memcpy(out, bytes, length);
    if (text) static_cast<char*>(out)[length] = '\0';
    *size = needed;
    return QUV_SIGN_OK;
}

// The configuration text behind a parameter, read through its getter slot.
const String* configText(ISigningConfig& config, quv_config_param param) {
    switch (param) {
        case QUV_PARAM_KEY_FILE:
        case QUV_PARAM_PASSPHRASE: {
            LocalKeyParams record{nullptr, nullptr};
            config.getLocalKeyParams(&record);
            return param == QUV_PARAM_KEY_FILE ? record.keyFile : record.passphrase;
        }
        case QUV_PARAM_HSM_TOKEN:
        case QUV_PARAM_HSM_KEY: {
            HsmParams record{nullptr, nullptr};
            config.getHsmParams(&record);
            return param == QUV_PARAM_HSM_TOKEN ? record.hsmParam1 : record.hsmParam2;
        }
        case QUV_PARAM_HEX_ID:
        case QUV_PARAM_CLIENT_FILE1:
        case QUV_PARAM_CLIENT_FILE2:
        case QUV_PARAM_CLIENT_PARAM: {
            ServiceParams record{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            config.getServiceParams(&record);
            switch (param) {
                case QUV_PARAM_HEX_ID:
                    return record.hexId;
                case QUV_PARAM_CLIENT_FILE1:
                    return record.clientFile1;
                case QUV_PARAM_CLIENT_FILE2:
                    return record.clientFile2;
                default:
                    return record.clientParam;
            }
        }
    }
    return nullptr;
}

bool knownParam(int param) {
    return param >= QUV_PARAM_KEY_FILE && param <= QUV_PARAM_CLIENT_PARAM;
}

}  // namespace

extern "C" {

// ---- Result codes and version ----------------------------------------------

QUV_C_API const char* QUV_C_CALL quv_result_name(quv_result code) {
    if (const char* name = signResultName(code)) return name;
    switch (code) {
#define QUV_C_NAME_CASE(name, value, meaning) \
    case value:                               \
        return #name;
        QUV_C_RESULT_CODES(QUV_C_NAME_CASE)
#undef QUV_C_NAME_CASE
        default:
            return nullptr;
    }
}

QUV_C_API const char* QUV_C_CALL quv_result_meaning(quv_result code) {
    if (const char* meaning = signResultMeaning(code)) return meaning;
    switch (code) {
#define QUV_C_MEANING_CASE(name, value, meaning) \
    case value:                                  \
        return meaning;
        QUV_C_RESULT_CODES(QUV_C_MEANING_CASE)
#undef QUV_C_MEANING_CASE
        default:
            return nullptr;
    }
}

QUV_C_API const char* QUV_C_CALL quv_signing_version(void) { return QUV_MOBILE_SIGNING_VERSION; }

QUV_C_API uint32_t QUV_C_CALL quv_signing_version_number(void) {
    return QUV_MOBILE_SIGNING_VERSION_NUMBER;
}

// ---- Configuration ------------------------------------------------------------

QUV_C_API quv_config* QUV_C_CALL quv_config_create(void) {
    return reinterpret_cast<quv_config*>(createQUVSigningConfig());
}

QUV_C_API void QUV_C_CALL quv_config_free(quv_config* config) {
    if (config != nullptr) asConfig(config)->release();
}

QUV_C_API quv_result QUV_C_CALL quv_config_set_local_key(quv_config* config,
                                                         const char* key_file,
                                                         const char* passphrase,
                                                         size_t passphrase_length) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (key_file == nullptr || passphrase == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        const quv_result rc = guarded([&] {
            String path(key_file), pass(passphrase, passphrase_length);
            const LocalKeyParams params{&path, &pass};
            return asConfig(config)->setLocalKeyParams(&params);
        });
        // The one cause the interface can add: the file's name (never the
        // pass phrase).
        if (rc == QUV_SIGN_ERR_KEY_FILE) return failWith(rc, "%s cannot be opened for reading", key_file);
        return rc;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_set_hsm(quv_config* config, const char* token,
                                                   size_t token_length, const char* key,
                                                   size_t key_length) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (token == nullptr || key == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        return guarded([&] {
            String param1(token, token_length), param2(key, key_length);
            const HsmParams params{&param1, &param2};
            return asConfig(config)->setHsmParams(&params);
        });
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_set_service(quv_config* config, const char* hex_id,
                                                       size_t hex_id_length, int32_t spid,
                                                       int32_t key_id, const char* client_file1,
                                                       const char* client_file2,
                                                       const char* client_param,
                                                       size_t client_param_length) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (hex_id == nullptr || client_file1 == nullptr || client_file2 == nullptr ||
            client_param == nullptr) {
            return QUV_SIGN_ERR_NULL_PARAM;
        }
        const quv_result rc = guarded([&] {
            // The library normalises hexId in this String, which is ours: the
            // caller's text stays as it was, the stored value is readable back.
            String hexId(hex_id, hex_id_length), file1(client_file1), file2(client_file2),
                param(client_param, client_param_length);
            std::int32_t spidValue = spid, keyIdValue = key_id;
            const ServiceParams params{&hexId, &spidValue, &keyIdValue, &file1, &file2, &param};
            return asConfig(config)->setServiceParams(&params);
        });
        if (rc == QUV_SIGN_ERR_CLIENT_FILE1) {
            return failWith(rc, "%s cannot be opened for reading", client_file1);
        }
        if (rc == QUV_SIGN_ERR_CLIENT_FILE2) {
            return failWith(rc, "%s cannot be opened for reading", client_file2);
        }
        return rc;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_set_client_file1(quv_config* config,
                                                            const char* path) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (path == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        const quv_result rc = guarded([&] {
            const String file(path);
            return asConfig(config)->setClientFile1(&file);
        });
        if (rc == QUV_SIGN_ERR_CLIENT_FILE1) return failWith(rc, "%s cannot be opened for reading", path);
        return rc;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_mode(quv_config* config, uint32_t* mode) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (mode == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *mode = asConfig(config)->getMode();
        return QUV_SIGN_OK;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_param(quv_config* config, quv_config_param param,
                                                     char* out, size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        // Tested as an int: a C caller can pass any value in the enum's place.
        if (!knownParam(static_cast<int>(param))) return QUV_C_ERR_BAD_ARGUMENT;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            const String* text = configText(*asConfig(config), param);
            if (text == nullptr) return QUV_C_ERR_INTERNAL;
            return deliver(text->data(), text->size(), true, out, capacity, size);
        });
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_service_ids(quv_config* config, int32_t* spid,
                                                           int32_t* key_id) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (spid == nullptr || key_id == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        return guarded([&] {
            ServiceParams record{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            asConfig(config)->getServiceParams(&record);
            if (record.spid == nullptr || record.keyId == nullptr) return QUV_C_ERR_INTERNAL;
            *spid = *record.spid;
            *key_id = *record.keyId;
            return QUV_SIGN_OK;
        });
    });
}

// ---- Header field store --------------------------------------------------------

QUV_C_API quv_blob* QUV_C_CALL quv_blob_create(void) {
    return reinterpret_cast<quv_blob*>(createQUVSigningBlob());
}

QUV_C_API void QUV_C_CALL quv_blob_free(quv_blob* blob) {
    if (blob != nullptr) asBlob(blob)->release();
}

QUV_C_API quv_result QUV_C_CALL quv_blob_get_type(quv_blob* blob, uint32_t* type) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (type == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *type = asBlob(blob)->getType();
        return QUV_SIGN_OK;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_set_type(quv_blob* blob, uint32_t type) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        return asBlob(blob)->setType(type);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_get_field_count(quv_blob* blob, uint32_t* count) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (count == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *count = asBlob(blob)->getFieldCount();
        return QUV_SIGN_OK;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_add_field(quv_blob* blob, uint32_t id, uint32_t offset,
                                                   const uint8_t* data, uint32_t size) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (data == nullptr && size != 0) return QUV_SIGN_ERR_NULL_PARAM;
        // The record's data member is not const; the slot only reads it.
        const HeaderField field{id, offset, size, const_cast<std::uint8_t*>(data)};
        return asBlob(blob)->addField(&field);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_add_field_values(quv_blob* blob, uint32_t id,
                                                          uint32_t size, uint32_t offset,
                                                          const uint8_t* data) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (data == nullptr && size != 0) return QUV_SIGN_ERR_NULL_PARAM;
        return asBlob(blob)->addFieldValues(id, size, offset, data);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_blob_get_field(quv_blob* blob, uint32_t id, uint32_t* offset,
                                                   uint8_t* out, size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (blob == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (offset == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        HeaderField field{0, 0, 0, nullptr};
        if (const ResultCode rc = asBlob(blob)->getField(id, &field); rc != SIGN_OK) return rc;
        const quv_result rc = deliver(field.data, field.size, false, out, capacity, size);
        if (rc == QUV_SIGN_OK) *offset = field.offset;
        return rc;
    });
}

// ---- Operations ------------------------------------------------------------------

QUV_C_API quv_result QUV_C_CALL quv_create_signing_header(quv_blob* blob, quv_config* config) {
    return recorded(__func__, [&]() -> quv_result {
        const ResultCode rc = createSigningHeader(asBlob(blob), asConfig(config));
        return rc == SIGN_OK ? rc : libraryFailure("createSigningHeader", rc);
    });
}

QUV_C_API quv_result QUV_C_CALL quv_sign(quv_config* config, const uint8_t* data,
                                         uint32_t data_size, uint8_t* out, size_t capacity,
                                         size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (data == nullptr || data_size == 0) return QUV_SIGN_ERR_NO_DATA;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            std::vector<std::uint8_t> signature(kScratchSize);
            std::uint32_t length = 0;
            const ResultCode rc =
                getSignatureDataToSign(asConfig(config), data, data_size, signature.data(), &length);
            if (rc != SIGN_OK) return libraryFailure("getSignatureDataToSign", rc);
            return deliver(signature.data(), length, false, out, capacity, size);
        });
    });
}

QUV_C_API quv_result QUV_C_CALL quv_fetch_public_key(quv_config* config, uint8_t* out,
                                                     size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            std::vector<std::uint8_t> key(kScratchSize);
            std::uint32_t length = 0;
            const ResultCode rc = fetchPublicKey(asConfig(config), key.data(), &length);
            if (rc != SIGN_OK) return libraryFailure("fetchPublicKey", rc);
            return deliver(key.data(), length, false, out, capacity, size);
        });
    });
}

QUV_C_API quv_result QUV_C_CALL quv_fetch_user_permissions(quv_config* config, char* out,
                                                           size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (config == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            String text;
            const ResultCode rc = fetchUserPermissions(asConfig(config), &text);
            if (rc != SIGN_OK) return libraryFailure("fetchUserPermissions", rc);
            return deliver(text.data(), text.size(), true, out, capacity, size);
        });
    });
}

// ---- Last error detail ----------------------------------------------------------

QUV_C_API quv_result QUV_C_CALL quv_last_error_detail(char* out, size_t capacity, size_t* size) {
    // Not recorded: reading the detail leaves it as it is, whatever the
    // result.
    if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
    const char* text = callDetail().text;
    const std::size_t needed = std::strlen(text) + 1;
    *size = needed;
    if (out == nullptr) return QUV_SIGN_OK;
    if (capacity < needed) return QUV_C_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, text, needed);
    return QUV_SIGN_OK;
}

}  // extern "C"
