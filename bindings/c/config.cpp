// The configuration's functions: its handle and the setter and getter slots.
#include "detail.h"
#include "handles.h"
#include "output.h"

using namespace quv_c;

namespace {

// The configuration text behind a parameter, read through its getter slot.
const String* configText(ISigningConfig& config, quv_config_param param) {
    // The records are locals but hold only pointers, so the returned String lives outside them and
    // does not end with this call.
    switch (param) {
        case QUV_PARAM_KEY_FILE:
        case QUV_PARAM_PASSPHRASE: {
            // Starts as nulls because the getter's result is not looked at: if the getter fills
            // nothing in, null comes back and quv_config_get_param turns it into
            // QUV_C_ERR_INTERNAL. The other two records rely on the same rule.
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
            // Four labels lead here, so the default can only be QUV_PARAM_CLIENT_PARAM. A label
            // added to the outer group needs its own case here, or it would return clientParam.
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
    // Reached only when no case matches.
    return nullptr;
}

// A range test, so it depends on QUV_PARAM_KEY_FILE being the lowest value and
// QUV_PARAM_CLIENT_PARAM the highest. A parameter added past either end is refused until the bound
// moves; one added between them passes, but ends as QUV_C_ERR_INTERNAL unless configText gets a
// case for it.
bool knownParam(int param) {
    return param >= QUV_PARAM_KEY_FILE && param <= QUV_PARAM_CLIENT_PARAM;
}

}  // namespace

extern "C" {

QUV_C_API quv_config* QUV_C_CALL quv_config_create(void) {
    return newHandle<quv_config>([] { return createQUVSigningConfig(); });
}

QUV_C_API void QUV_C_CALL quv_config_free(quv_config* config) { freeHandle(config, kConfigTag); }

// The key file's name ends at its zero byte, while the pass phrase is taken by length and may
// contain zero bytes. An empty pass phrase is a non-null pointer with length 0; a null one is
// refused.
QUV_C_API quv_result QUV_C_CALL quv_config_set_local_key(quv_config* config,
                                                         const char* key_file,
                                                         const char* passphrase,
                                                         size_t passphrase_length) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        if (key_file == nullptr || passphrase == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        // The Strings are built inside the lambda because copying the text allocates and can
        // throw. The record points at these locals, so its pointers are good only until the slot
        // returns.
        const quv_result rc = guarded([&] {
            String path(key_file), pass(passphrase, passphrase_length);
            const LocalKeyParams params{&path, &pass};
            return object(config).setLocalKeyParams(&params);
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
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        // Unlike a field's data in quv_blob_add_field, null is refused here even with length 0: an
        // empty value needs a non-null pointer.
        if (token == nullptr || key == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        return guarded([&] {
            // Both values are taken by length, so a zero byte inside either one does not cut it
            // short.
            String param1(token, token_length), param2(key, key_length);
            const HsmParams params{&param1, &param2};
            return object(config).setHsmParams(&params);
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
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        // One code covers all four texts, so the caller is not told which was null. Empty strings
        // pass this test and are left to the slot.
        if (hex_id == nullptr || client_file1 == nullptr || client_file2 == nullptr ||
            client_param == nullptr) {
            return QUV_SIGN_ERR_NULL_PARAM;
        }
        const quv_result rc = guarded([&] {
            // The library normalises hexId in this String, which is ours: the
            // caller's text stays as it was, the stored value is readable back.
            String hexId(hex_id, hex_id_length), file1(client_file1), file2(client_file2),
                param(client_param, client_param_length);
            // The record takes the two numbers by address, like the texts, so they sit in locals
            // that last until the slot returns.
            std::int32_t spidValue = spid, keyIdValue = key_id;
            // Filled by position: hexId, the two numbers, the two files, then the parameter.
            // Swapping file1 and file2, or the two numbers, would still compile and store each
            // under the other's name.
            const ServiceParams params{&hexId, &spidValue, &keyIdValue, &file1, &file2, &param};
            return object(config).setServiceParams(&params);
        });
        // The two file codes are handled apart so that the message names the right path. It is
        // built from the caller's own pointer, since the String copies ended with the lambda: for
        // client_file1 "a.pem" it reads "a.pem cannot be opened for reading".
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
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        if (path == nullptr) return QUV_SIGN_ERR_NULL_PARAM;
        // Sets the first client file alone, without the identifiers and other texts that
        // quv_config_set_service requires.
        const quv_result rc = guarded([&] {
            const String file(path);
            return object(config).setClientFile1(&file);
        });
        if (rc == QUV_SIGN_ERR_CLIENT_FILE1) return failWith(rc, "%s cannot be opened for reading", path);
        return rc;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_mode(quv_config* config, uint32_t* mode) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        // The mode is returned through the pointer, so this is tested before the slot is called.
        if (mode == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        *mode = object(config).getMode();
        return QUV_SIGN_OK;
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_param(quv_config* config, quv_config_param param,
                                                     char* out, size_t capacity, size_t* size) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        // Tested as an int: a C caller can pass any value in the enum's place.
        if (!knownParam(static_cast<int>(param))) return QUV_C_ERR_BAD_ARGUMENT;
        // Comes after the parameter test: an unknown parameter with a bad buffer reports
        // QUV_C_ERR_BAD_ARGUMENT.
        if (const quv_result rc = checkOutput(out, capacity, size); rc != QUV_SIGN_OK) return rc;
        return guarded([&] {
            const String* text = configText(object(config), param);
            // Null means that the getter left the entry unset. Text that is merely empty is a
            // non-null String of size 0 and goes on to deliver.
            if (text == nullptr) return QUV_C_ERR_INTERNAL;
            // The length passed is the String's own, without a terminator: 7 for "key.pem". The
            // flag is true for text, where quv_blob_get_field passes false for its raw bytes.
            return deliver(text->data(), text->size(), true, out, capacity, size);
        });
    });
}

QUV_C_API quv_result QUV_C_CALL quv_config_get_service_ids(quv_config* config, int32_t* spid,
                                                           int32_t* key_id) {
    return recorded(__func__, [&]() -> quv_result {
        if (const quv_result rc = checkHandle(config); rc != QUV_SIGN_OK) return rc;
        // Both outputs are required; a caller that wants one number must still give a place for
        // the other.
        if (spid == nullptr || key_id == nullptr) return QUV_SIGN_ERR_NULL_OUTPUT;
        return guarded([&] {
            ServiceParams record{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            object(config).getServiceParams(&record);
            // Both pointers are tested before either output is written, so on this error neither
            // *spid nor *key_id has changed.
            if (record.spid == nullptr || record.keyId == nullptr) return QUV_C_ERR_INTERNAL;
            *spid = *record.spid;
            *key_id = *record.keyId;
            return QUV_SIGN_OK;
        });
    });
}

}  // extern "C"
