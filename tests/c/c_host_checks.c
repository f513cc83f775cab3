/* The C interface as a C99 host sees it. Compiled as C only. */
#include "c_host_checks.h"

#include <stdio.h>
#include <string.h>

static int failures;

#define EXPECT(cond)                                                                   \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond);        \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

/* A result compared with the expected code, printed by name when it differs. */
#define EXPECT_RC(call, want)                                                          \
    do {                                                                               \
        const quv_result got_ = (call);                                                \
        if (got_ != (want)) {                                                          \
            fprintf(stderr, "%s:%d: %s gave %s (0x%08lX), expected %s\n", __FILE__,    \
                    __LINE__, #call, name_of(got_), (unsigned long)got_, name_of(want)); \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

static const char* name_of(quv_result code) {
    const char* name = quv_result_name(code);
    return name != NULL ? name : "(unknown)";
}

/* The 15 caller fields of the first 128 header bytes: id, offset, size. */
static const uint32_t caller_fields[15][3] = {
    {0, 0, 4},    {1, 4, 4},    {2, 8, 4},    {3, 12, 4},   {4, 16, 4},
    {5, 20, 4},   {7, 28, 4},   {8, 32, 4},   {9, 36, 4},   {10, 40, 4},
    {11, 44, 4},  {12, 48, 8},  {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
};
#define PAYLOAD_ID 19u
#define PAYLOAD_OFFSET 644u
#define PAYLOAD_SIZE 100u
#define GUARD 0xA5

void c_host_payload(uint8_t payload[100]) {
    unsigned i;
    for (i = 0; i < PAYLOAD_SIZE; ++i) payload[i] = (uint8_t)(i * 7u + 3u);
}

void c_host_prefix(uint8_t prefix[128]) {
    unsigned i;
    for (i = 0; i < 128; ++i) prefix[i] = (uint8_t)(0xA0u ^ i);
    memset(prefix + 24, 0, 4);
}

static int all_bytes(const uint8_t* p, size_t n, uint8_t value) {
    size_t i;
    for (i = 0; i < n; ++i) {
        if (p[i] != value) return 0;
    }
    return 1;
}

/* The capacity rules of one byte output, run through `get`: a size query, one
 * byte short (nothing written), the exact size (written, guard after it kept).
 * Returns the size, or 0 when the query failed. */
typedef quv_result (*byte_output)(void* context, uint8_t* out, size_t capacity, size_t* size);

static size_t check_capacity(byte_output get, void* context, uint8_t* result, size_t room) {
    uint8_t buffer[8192];
    size_t size = 0, needed = 0;
    EXPECT_RC(get(context, NULL, 0, &needed), QUV_SIGN_OK);
    if (needed == 0 || needed + 1 > sizeof buffer || needed > room) {
        fprintf(stderr, "size query gave %lu\n", (unsigned long)needed);
        ++failures;
        return 0;
    }
    memset(buffer, GUARD, sizeof buffer);
    size = 12345;
    EXPECT_RC(get(context, buffer, needed - 1, &size), QUV_C_ERR_BUFFER_TOO_SMALL);
    EXPECT(size == needed);
    EXPECT(all_bytes(buffer, sizeof buffer, GUARD));
    /* A buffer with capacity 0 is too small, not a query. */
    size = 12345;
    EXPECT_RC(get(context, buffer, 0, &size), QUV_C_ERR_BUFFER_TOO_SMALL);
    EXPECT(size == needed);
    EXPECT_RC(get(context, NULL, 1, &size), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(get(context, buffer, sizeof buffer, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    size = 0;
    EXPECT_RC(get(context, buffer, needed, &size), QUV_SIGN_OK);
    EXPECT(size == needed);
    EXPECT(buffer[needed] == GUARD);
    memcpy(result, buffer, needed);
    return needed;
}

typedef struct sign_context {
    quv_config* config;
    const uint8_t* data;
    uint32_t size;
} sign_context;

static quv_result sign_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    const sign_context* c = (const sign_context*)context;
    return quv_sign(c->config, c->data, c->size, out, capacity, size);
}

static quv_result key_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    return quv_fetch_public_key((quv_config*)context, out, capacity, size);
}

static quv_result permissions_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    return quv_fetch_user_permissions((quv_config*)context, (char*)out, capacity, size);
}

static quv_result detail_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    (void)context;
    return quv_last_error_detail((char*)out, capacity, size);
}

/* The thread's last error detail by the output rule (read several times: it
 * stays as it is), compared with `want` (its first `want_length` bytes, or
 * all of it when `want_length` is 0). */
static void expect_detail(const char* want, size_t want_length) {
    uint8_t text[QUV_ERROR_DETAIL_SIZE];
    const size_t n = check_capacity(detail_output, NULL, text, sizeof text);
    if (n == 0) return;
    EXPECT(text[n - 1] == '\0' && strlen((const char*)text) + 1 == n);
    if (want_length == 0 ? strcmp((const char*)text, want) != 0
                         : strncmp((const char*)text, want, want_length) != 0) {
        fprintf(stderr, "detail \"%s\", expected \"%s\"%s\n", (const char*)text, want,
                want_length == 0 ? "" : "...");
        ++failures;
    }
}

typedef struct field_context {
    quv_blob* blob;
    uint32_t id;
    uint32_t offset;
} field_context;

static quv_result field_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    field_context* c = (field_context*)context;
    return quv_blob_get_field(c->blob, c->id, &c->offset, out, capacity, size);
}

/* Builds the header in a new store and lays its 20 fields out. */
static size_t build_header(quv_config* config, uint8_t* image, size_t room) {
    uint8_t prefix[128], payload[PAYLOAD_SIZE];
    quv_blob* blob = quv_blob_create();
    uint32_t count = 0, id;
    size_t i;
    EXPECT(blob != NULL);
    if (blob == NULL) return 0;
    c_host_prefix(prefix);
    c_host_payload(payload);
    EXPECT_RC(quv_blob_set_type(blob, 0), QUV_SIGN_OK);
    for (i = 0; i < 15; ++i) {
        const uint32_t* f = caller_fields[i];
        /* Both add slots: every other field through each. */
        if (i % 2 == 0) {
            EXPECT_RC(quv_blob_add_field(blob, f[0], f[1], prefix + f[1], f[2]), QUV_SIGN_OK);
        } else {
            EXPECT_RC(quv_blob_add_field_values(blob, f[0], f[2], f[1], prefix + f[1]), QUV_SIGN_OK);
        }
    }
    EXPECT_RC(quv_blob_add_field(blob, PAYLOAD_ID, PAYLOAD_OFFSET, payload, PAYLOAD_SIZE),
              QUV_SIGN_OK);
    EXPECT_RC(quv_create_signing_header(blob, config), QUV_SIGN_OK);
    EXPECT_RC(quv_blob_get_field_count(blob, &count), QUV_SIGN_OK);
    EXPECT(count == 20);
    memset(image, 0, room);
    for (id = 0; id < 20; ++id) {
        field_context field;
        uint8_t bytes[8192];
        size_t size;
        field.blob = blob;
        field.id = id;
        field.offset = 0xFFFFFFFFu;
        size = check_capacity(field_output, &field, bytes, sizeof bytes);
        if (size == 0 || field.offset > room || size > room - field.offset) {
            fprintf(stderr, "field %lu does not fit the image\n", (unsigned long)id);
            ++failures;
            continue;
        }
        memcpy(image + field.offset, bytes, size);
    }
    /* A second header from the same store fails validation. */
    EXPECT_RC(quv_create_signing_header(blob, config), QUV_SIGN_ERR_FIELD_COUNT);
    quv_blob_free(blob);
    return PAYLOAD_OFFSET + PAYLOAD_SIZE;
}

int c_host_run_mode(quv_config* config, const uint8_t* data, uint32_t size, int permissions,
                    c_host_outputs* out) {
    sign_context sign;
    failures = 0;
    memset(out, 0, sizeof *out);
    sign.config = config;
    sign.data = data;
    sign.size = size;
    out->signature_size = check_capacity(sign_output, &sign, out->signature, sizeof out->signature);
    EXPECT(out->signature_size == QUV_SIGNATURE_SIZE);
    out->key_size = check_capacity(key_output, config, out->key, sizeof out->key);
    EXPECT(out->key_size == QUV_PUBLIC_KEY_SIZE);
    out->image_size = build_header(config, out->image, sizeof out->image);
    if (permissions) {
        out->permissions_size = check_capacity(permissions_output, config,
                                               (uint8_t*)out->permissions,
                                               sizeof out->permissions);
        /* A text: the size counts the terminating NUL. */
        EXPECT(out->permissions_size > 1);
        EXPECT(out->permissions_size == 0 ||
               strlen(out->permissions) + 1 == out->permissions_size);
    } else {
        size_t needed = 7;
        char text[16];
        memset(text, GUARD, sizeof text);
        EXPECT_RC(quv_fetch_user_permissions(config, text, sizeof text, &needed),
                  QUV_SIGN_ERR_PERMISSIONS);
        EXPECT(needed == 7);
        EXPECT(all_bytes((const uint8_t*)text, sizeof text, GUARD));
    }
    return failures;
}

int c_host_check_arguments(void) {
    uint8_t byte = 1, buffer[QUV_SIGNATURE_SIZE];
    char text[8];
    size_t size = 0;
    uint32_t value = 0, offset = 0;
    int32_t spid = 0, key_id = 0;
    quv_blob* blob;
    quv_config* config;
    failures = 0;

    /* Null handles: every function that takes one. */
    EXPECT_RC(quv_config_set_local_key(NULL, "k", "p", 1), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_set_hsm(NULL, "t", 1, "k", 1), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_set_service(NULL, "00", 2, 1, 1, "a", "b", "c", 1),
              QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_set_client_file1(NULL, "a"), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_get_mode(NULL, &value), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_get_param(NULL, QUV_PARAM_KEY_FILE, text, sizeof text, &size),
              QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_config_get_service_ids(NULL, &spid, &key_id), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_get_type(NULL, &value), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_set_type(NULL, 0), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_get_field_count(NULL, &value), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_add_field(NULL, 0, 0, &byte, 1), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_add_field_values(NULL, 0, 1, 0, &byte), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_blob_get_field(NULL, 0, &offset, buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_create_signing_header(NULL, NULL), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_sign(NULL, &byte, 1, buffer, sizeof buffer, &size), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_fetch_public_key(NULL, buffer, sizeof buffer, &size), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_fetch_user_permissions(NULL, text, sizeof text, &size),
              QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_last_error_detail(text, sizeof text, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_last_error_detail(NULL, 1, &size), QUV_SIGN_ERR_NULL_OUTPUT);
    quv_config_free(NULL);
    quv_blob_free(NULL);

    blob = quv_blob_create();
    config = quv_config_create();
    EXPECT(blob != NULL && config != NULL);
    if (blob == NULL || config == NULL) {
        quv_blob_free(blob);
        quv_config_free(config);
        return failures;
    }
    EXPECT_RC(quv_create_signing_header(blob, NULL), QUV_SIGN_ERR_NULL_OBJECT);
    EXPECT_RC(quv_create_signing_header(NULL, config), QUV_SIGN_ERR_NULL_OBJECT);

    /* Null inputs and outputs with good handles. */
    EXPECT_RC(quv_config_set_local_key(config, NULL, "NOTSET", 6), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_local_key(config, "k", NULL, 0), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_hsm(config, NULL, 0, "k", 1), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_hsm(config, "t", 1, NULL, 0), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_service(config, NULL, 0, 1, 1, "a", "b", "c", 1),
              QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_service(config, "00", 2, 1, 1, NULL, "b", "c", 1),
              QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_service(config, "00", 2, 1, 1, "a", NULL, "c", 1),
              QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_service(config, "00", 2, 1, 1, "a", "b", NULL, 0),
              QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_set_client_file1(config, NULL), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_config_get_mode(config, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_config_get_param(config, QUV_PARAM_KEY_FILE, text, sizeof text, NULL),
              QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_config_get_param(config, QUV_PARAM_KEY_FILE, NULL, 1, &size),
              QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_config_get_param(config, (quv_config_param)0, text, sizeof text, &size),
              QUV_C_ERR_BAD_ARGUMENT);
    EXPECT_RC(quv_config_get_param(config, (quv_config_param)9, text, sizeof text, &size),
              QUV_C_ERR_BAD_ARGUMENT);
    EXPECT_RC(quv_config_get_service_ids(config, NULL, &key_id), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_config_get_service_ids(config, &spid, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_blob_get_type(blob, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_blob_get_field_count(blob, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_blob_add_field(blob, 0, 0, NULL, 1), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_blob_add_field_values(blob, 0, 1, 0, NULL), QUV_SIGN_ERR_NULL_PARAM);
    EXPECT_RC(quv_blob_get_field(blob, 0, NULL, buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_NULL_OUTPUT);
    /* The library's own order for the data to sign: the data before the output. */
    EXPECT_RC(quv_sign(config, NULL, 1, buffer, sizeof buffer, &size), QUV_SIGN_ERR_NO_DATA);
    EXPECT_RC(quv_sign(config, &byte, 0, buffer, sizeof buffer, &size), QUV_SIGN_ERR_NO_DATA);
    EXPECT_RC(quv_sign(config, &byte, 1, NULL, 1, &size), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_sign(config, &byte, 1, buffer, sizeof buffer, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_fetch_public_key(config, buffer, sizeof buffer, NULL), QUV_SIGN_ERR_NULL_OUTPUT);
    EXPECT_RC(quv_fetch_user_permissions(config, NULL, 4, &size), QUV_SIGN_ERR_NULL_OUTPUT);
    /* No mode set: the operations' own codes. */
    EXPECT_RC(quv_sign(config, &byte, 1, buffer, sizeof buffer, &size), QUV_SIGN_ERR_SIGNING);
    EXPECT_RC(quv_fetch_public_key(config, buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_PUBLIC_KEY);
    EXPECT_RC(quv_fetch_user_permissions(config, text, sizeof text, &size),
              QUV_SIGN_ERR_PERMISSIONS);

    /* The last error detail: the library's line for its export, the
     * interface's own for a call it refused, empty after a success. */
    {
        static const char library_line[] = "fetchUserPermissions: SIGN_ERR_PERMISSIONS (0x00010015): ";
        static const char own_line[] =
            "quv_sign: SIGN_ERR_NULL_OBJECT (0x00010021): "
            "the blob or configuration argument is null";
        expect_detail(library_line, sizeof library_line - 1);
        EXPECT_RC(quv_sign(NULL, &byte, 1, buffer, sizeof buffer, &size), QUV_SIGN_ERR_NULL_OBJECT);
        expect_detail(own_line, 0);
        /* Neither a failed read nor a name lookup changes it. */
        EXPECT_RC(quv_last_error_detail(text, 1, &size), QUV_C_ERR_BUFFER_TOO_SMALL);
        EXPECT(quv_result_name(QUV_SIGN_OK) != NULL);
        expect_detail(own_line, 0);
        EXPECT_RC(quv_config_get_mode(config, &value), QUV_SIGN_OK);
        expect_detail("", 0);
    }

    /* The store's slots. */
    EXPECT_RC(quv_blob_get_type(blob, &value), QUV_SIGN_OK);
    EXPECT(value == 0xFFFFFFFFu);
    EXPECT_RC(quv_blob_set_type(blob, 1), QUV_SIGN_ERR_BLOB_TYPE);
    EXPECT_RC(quv_blob_set_type(blob, 0), QUV_SIGN_OK);
    EXPECT_RC(quv_blob_get_type(blob, &value), QUV_SIGN_OK);
    EXPECT(value == 0);
    EXPECT_RC(quv_create_signing_header(blob, config), QUV_SIGN_ERR_FIELD_COUNT);
    EXPECT_RC(quv_blob_get_field_count(blob, &value), QUV_SIGN_OK);
    EXPECT(value == 0);
    size = 99;
    offset = 77;
    EXPECT_RC(quv_blob_get_field(blob, 5, &offset, buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_NO_SUCH_FIELD);
    EXPECT(size == 99 && offset == 77);
    EXPECT_RC(quv_blob_add_field_values(blob, 5, 1, 8, &byte), QUV_SIGN_OK);
    /* Size 0 with a null pointer: an empty field. */
    EXPECT_RC(quv_blob_add_field(blob, 0xFFFFFFFFu, 3, NULL, 0), QUV_SIGN_OK);
    EXPECT_RC(quv_blob_get_field_count(blob, &value), QUV_SIGN_OK);
    EXPECT(value == 2);
    EXPECT_RC(quv_blob_get_field(blob, 5, &offset, buffer, sizeof buffer, &size), QUV_SIGN_OK);
    EXPECT(size == 1 && offset == 8 && buffer[0] == 1);
    size = 99;
    EXPECT_RC(quv_blob_get_field(blob, 0xFFFFFFFFu, &offset, NULL, 0, &size), QUV_SIGN_OK);
    EXPECT(size == 0 && offset == 3);

    /* Names and meanings: the library's codes by the library's names, this
     * interface's by its own; unknown values have none. */
    EXPECT(strcmp(name_of(QUV_SIGN_OK), "SIGN_OK") == 0);
    EXPECT(strcmp(name_of(0x0001000Bu), "SIGN_ERR_SIGNING") == 0);
    EXPECT(strcmp(name_of(QUV_SIGN_ERR_NO_MEMORY), "SIGN_ERR_NO_MEMORY") == 0);
    EXPECT(strcmp(name_of(QUV_C_ERR_BUFFER_TOO_SMALL), "QUV_C_ERR_BUFFER_TOO_SMALL") == 0);
    EXPECT(strcmp(quv_result_meaning(QUV_SIGN_ERR_KEY_FILE),
                  "the local key file cannot be opened for reading") == 0);
    EXPECT(quv_result_name(0x00010001u) == NULL && quv_result_meaning(0x00010001u) == NULL);
    EXPECT(quv_result_name(0x00010007u) == NULL);
    EXPECT(quv_result_name(0x00C10000u) == NULL);
#define CHECK_NAMED(name, value, meaning)                                                   \
    EXPECT(quv_result_name(value) != NULL && strcmp(quv_result_name(value), #name) == 0 &&  \
           quv_result_meaning(value) != NULL && strcmp(quv_result_meaning(value), meaning) == 0);
    QUV_SIGN_RESULT_CODES(CHECK_NAMED)
    QUV_C_RESULT_CODES(CHECK_NAMED)
#undef CHECK_NAMED
    /* This interface's codes meet no library code. */
#define CHECK_APART(name, value, meaning) EXPECT(((value) & 0xFFFF0000u) == 0x00C10000u);
    QUV_C_RESULT_CODES(CHECK_APART)
#undef CHECK_APART

    /* The version loaded is the version compiled against. */
    EXPECT(strcmp(quv_signing_version(), QUV_MOBILE_SIGNING_VERSION) == 0);
    EXPECT(quv_signing_version_number() == QUV_MOBILE_SIGNING_VERSION_NUMBER);

    quv_blob_free(blob);
    quv_config_free(config);
    return failures;
}

/* The text of one configuration parameter by the output rule. */
typedef struct param_context {
    quv_config* config;
    quv_config_param param;
} param_context;

static quv_result param_output(void* context, uint8_t* out, size_t capacity, size_t* size) {
    const param_context* c = (const param_context*)context;
    return quv_config_get_param(c->config, c->param, (char*)out, capacity, size);
}

static int param_is(quv_config* config, quv_config_param param, const char* want) {
    param_context c;
    uint8_t text[4096];
    size_t size;
    c.config = config;
    c.param = param;
    size = check_capacity(param_output, &c, text, sizeof text);
    return size == strlen(want) + 1 && memcmp(text, want, size) == 0;
}

static uint32_t mode_of(quv_config* config) {
    uint32_t mode = 0xFFFFFFFFu;
    EXPECT_RC(quv_config_get_mode(config, &mode), QUV_SIGN_OK);
    return mode;
}

int c_host_check_config(const char* key_file, const char* encrypted_key_file,
                        const char* passphrase, const char* existing_file,
                        const char* missing_file) {
    static const char hex_colons[] = "0x01:23:45:67:89:ab:cd:ef:01:23:45:67";
    quv_config* config = quv_config_create();
    int32_t spid = -1, key_id = -1;
    failures = 0;
    EXPECT(config != NULL);
    if (config == NULL) return failures;

    /* A new configuration. */
    EXPECT(mode_of(config) == QUV_MODE_UNSET);
    EXPECT(param_is(config, QUV_PARAM_KEY_FILE, "NOTSET"));
    EXPECT(param_is(config, QUV_PARAM_PASSPHRASE, "NOTSET"));
    EXPECT(param_is(config, QUV_PARAM_HSM_TOKEN, "NOTSET"));
    EXPECT(param_is(config, QUV_PARAM_CLIENT_PARAM, "NOTSET"));
    EXPECT_RC(quv_config_get_service_ids(config, &spid, &key_id), QUV_SIGN_OK);
    EXPECT(spid == 0 && key_id == 0);

    /* Mode 1: codes of bad values, in the library's order; nothing changes. */
    EXPECT_RC(quv_config_set_local_key(config, "", "NOTSET", 6), QUV_SIGN_ERR_EMPTY_PARAM);
    EXPECT_RC(quv_config_set_local_key(config, missing_file, "a b", 3), QUV_SIGN_ERR_KEY_FILE);
    EXPECT_RC(quv_config_set_local_key(config, key_file, "a b", 3), QUV_SIGN_ERR_BLANK_IN_PARAM);
    /* The length counts: the blank after the first 3 bytes is not passed. */
    EXPECT_RC(quv_config_set_local_key(config, key_file, "abc def", 3), QUV_SIGN_OK);
    EXPECT(param_is(config, QUV_PARAM_PASSPHRASE, "abc"));
    EXPECT_RC(quv_config_set_local_key(config, encrypted_key_file, passphrase, strlen(passphrase)),
              QUV_SIGN_OK);
    EXPECT(mode_of(config) == QUV_MODE_LOCAL_KEY);
    EXPECT(param_is(config, QUV_PARAM_KEY_FILE, encrypted_key_file));
    EXPECT(param_is(config, QUV_PARAM_PASSPHRASE, passphrase));

    /* Mode 2. */
    EXPECT_RC(quv_config_set_hsm(config, "", 0, "key", 3), QUV_SIGN_ERR_EMPTY_PARAM);
    EXPECT_RC(quv_config_set_hsm(config, "a b", 3, "key", 3), QUV_SIGN_ERR_BLANK_IN_HSM_PARAM1);
    EXPECT_RC(quv_config_set_hsm(config, "a b", 3, "k y", 3), QUV_SIGN_ERR_BLANK_IN_HSM_PARAM2);
    EXPECT(mode_of(config) == QUV_MODE_LOCAL_KEY);
    EXPECT_RC(quv_config_set_hsm(config, "tokenXX", 5, "key", 3), QUV_SIGN_OK);
    EXPECT(mode_of(config) == QUV_MODE_HSM);
    EXPECT(param_is(config, QUV_PARAM_HSM_TOKEN, "token"));
    EXPECT(param_is(config, QUV_PARAM_HSM_KEY, "key"));

    /* Mode 3: the hexId is normalised in the stored value. */
    EXPECT_RC(quv_config_set_service(config, "0X0123456789abcdef01234567", 26, 7, 3,
                                     existing_file, existing_file, "NOTSET", 6),
              QUV_SIGN_ERR_HEX_ID);
    EXPECT_RC(quv_config_set_service(config, hex_colons, strlen(hex_colons), 7, 3, missing_file,
                                     existing_file, "NOTSET", 6),
              QUV_SIGN_ERR_CLIENT_FILE1);
    EXPECT_RC(quv_config_set_service(config, hex_colons, strlen(hex_colons), 7, 3, existing_file,
                                     missing_file, "NOTSET", 6),
              QUV_SIGN_ERR_CLIENT_FILE2);
    EXPECT_RC(quv_config_set_service(config, hex_colons, strlen(hex_colons), 7, 3, existing_file,
                                     existing_file, "a b", 3),
              QUV_SIGN_ERR_BLANK_IN_PARAM);
    EXPECT(mode_of(config) == QUV_MODE_HSM);
    EXPECT_RC(quv_config_set_service(config, hex_colons, strlen(hex_colons), 7, -3, existing_file,
                                     existing_file, "pass\tword", 9),
              QUV_SIGN_OK);
    EXPECT(mode_of(config) == QUV_MODE_SERVICE);
    EXPECT(param_is(config, QUV_PARAM_HEX_ID, "0123456789abcdef01234567"));
    EXPECT(param_is(config, QUV_PARAM_CLIENT_FILE2, existing_file));
    EXPECT(param_is(config, QUV_PARAM_CLIENT_PARAM, "pass\tword"));
    EXPECT_RC(quv_config_get_service_ids(config, &spid, &key_id), QUV_SIGN_OK);
    EXPECT(spid == 7 && key_id == -3);
    /* The earlier modes' values stay. */
    EXPECT(param_is(config, QUV_PARAM_KEY_FILE, encrypted_key_file));
    EXPECT(param_is(config, QUV_PARAM_HSM_KEY, "key"));

    /* setClientFile1 keeps the mode. */
    EXPECT_RC(quv_config_set_client_file1(config, ""), QUV_SIGN_ERR_EMPTY_PARAM);
    EXPECT_RC(quv_config_set_client_file1(config, missing_file), QUV_SIGN_ERR_CLIENT_FILE1);
    EXPECT_RC(quv_config_set_client_file1(config, key_file), QUV_SIGN_OK);
    EXPECT(param_is(config, QUV_PARAM_CLIENT_FILE1, key_file));
    EXPECT(mode_of(config) == QUV_MODE_SERVICE);

    quv_config_free(config);
    return failures;
}
