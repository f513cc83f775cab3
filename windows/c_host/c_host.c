/* A host in plain C over the C interface, built for Windows with the MinGW C
 * compiler (it links no C++ runtime) and natively for Linux, so that the two
 * runs can be compared byte for byte:
 *
 *   quv_c_host [SERVICE-SETTINGS]
 *
 * In the current folder it reads signing-key-rsa2048.pem, signing-key-encrypted.pem
 * with passphrase.txt, header-fields.bin (128 bytes), payload.bin and data.bin;
 * it writes out/transcript.txt (every result by name and value, and the last
 * error detail of the failing mode-1 calls), out/image.bin,
 * out/signature.bin and out/public-key.der. SERVICE-SETTINGS names a file of
 * six lines (hexId, SPID, KeyID, client configuration, client certificate,
 * pass phrase); with it mode 3 runs too and writes out/service-signature.bin,
 * out/service-public-key.der and the permissions text into the transcript.
 * The exit status is 0 when every call gave the result it should. */
#include "quv_signing_c.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* transcript;
static int unexpected;

/* One transcript line per call: what, the code's name and value; a code other
 * than `want` is counted. */
static void note(const char* what, quv_result got, quv_result want) {
    const char* name = quv_result_name(got);
    fprintf(transcript, "%s: %s (0x%08lX)\n", what, name != NULL ? name : "?", (unsigned long)got);
    if (got != want) {
        fprintf(stderr, "c host: %s gave 0x%08lX\n", what, (unsigned long)got);
        ++unexpected;
    }
}

/* The last error detail of the call just noted, into the transcript; an empty
 * or unreadable one is counted. */
static void note_detail(const char* what) {
    char text[QUV_ERROR_DETAIL_SIZE];
    size_t size = 0;
    if (quv_last_error_detail(text, sizeof text, &size) != QUV_SIGN_OK || size < 2) {
        fprintf(stderr, "c host: %s left no detail\n", what);
        ++unexpected;
        return;
    }
    fprintf(transcript, "%s.detail: %s\n", what, text);
}

static size_t read_file(const char* path, unsigned char* buffer, size_t room) {
    FILE* file = fopen(path, "rb");
    size_t n;
    if (file == NULL) {
        fprintf(stderr, "c host: cannot read %s\n", path);
        exit(2);
    }
    n = fread(buffer, 1, room, file);
    fclose(file);
    return n;
}

static void write_file(const char* path, const unsigned char* bytes, size_t size) {
    FILE* file = fopen(path, "wb");
    if (file == NULL || fwrite(bytes, 1, size, file) != size) {
        fprintf(stderr, "c host: cannot write %s\n", path);
        exit(2);
    }
    fclose(file);
}

/* The first line of a text file, without its line end. */
static size_t read_line(FILE* file, char* line, size_t room) {
    size_t n;
    if (fgets(line, (int)room, file) == NULL) return 0;
    n = strcspn(line, "\r\n");
    line[n] = '\0';
    return n;
}

static const unsigned ids[15][3] = {
    {0, 0, 4},  {1, 4, 4},   {2, 8, 4},   {3, 12, 4},   {4, 16, 4},
    {5, 20, 4}, {7, 28, 4},  {8, 32, 4},  {9, 36, 4},   {10, 40, 4},
    {11, 44, 4}, {12, 48, 8}, {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
};

static unsigned char prefix[128], payload[1u << 16], data[1u << 16];
static size_t payload_size, data_size;

/* Signs data.bin, fetches the key, builds the header; writes the outputs under
 * the names given. */
static void run_mode(quv_config* config, const char* mode, const char* signature_file,
                     const char* key_file, const char* image_file) {
    static unsigned char image[644 + sizeof payload];
    unsigned char signature[QUV_SIGNATURE_SIZE], key[QUV_PUBLIC_KEY_SIZE], field[1u << 16];
    char what[64];
    size_t size = 0, needed = 0;
    unsigned i, id;
    uint32_t offset = 0;
    quv_blob* blob;

    sprintf(what, "%s.sign.query", mode);
    note(what, quv_sign(config, data, (uint32_t)data_size, NULL, 0, &needed), QUV_SIGN_OK);
    fprintf(transcript, "%s.sign.needed: %lu\n", mode, (unsigned long)needed);
    sprintf(what, "%s.sign.short", mode);
    note(what, quv_sign(config, data, (uint32_t)data_size, signature, needed - 1, &size),
         QUV_C_ERR_BUFFER_TOO_SMALL);
    sprintf(what, "%s.sign", mode);
    note(what, quv_sign(config, data, (uint32_t)data_size, signature, sizeof signature, &size),
         QUV_SIGN_OK);
    write_file(signature_file, signature, size);

    sprintf(what, "%s.public_key", mode);
    note(what, quv_fetch_public_key(config, key, sizeof key, &size), QUV_SIGN_OK);
    write_file(key_file, key, size);

    if (image_file == NULL) return;
    blob = quv_blob_create();
    note("header.set_type", quv_blob_set_type(blob, 0), QUV_SIGN_OK);
    for (i = 0; i < 15; ++i) {
        quv_blob_add_field(blob, ids[i][0], ids[i][1], prefix + ids[i][1], ids[i][2]);
    }
    note("header.add_payload",
         quv_blob_add_field(blob, 19, 644, payload, (uint32_t)payload_size), QUV_SIGN_OK);
    sprintf(what, "%s.create_signing_header", mode);
    note(what, quv_create_signing_header(blob, config), QUV_SIGN_OK);
    memset(image, 0, sizeof image);
    for (id = 0; id < 20; ++id) {
        if (quv_blob_get_field(blob, id, &offset, field, sizeof field, &size) != QUV_SIGN_OK ||
            offset + size > sizeof image) {
            fprintf(stderr, "c host: field %u is missing\n", id);
            ++unexpected;
            continue;
        }
        memcpy(image + offset, field, size);
    }
    write_file(image_file, image, 644 + payload_size);
    quv_blob_free(blob);
}

int main(int argc, char** argv) {
    char passphrase[256], text[8192];
    size_t passphrase_size, size = 0;
    quv_config* config;
    FILE* file;

    transcript = fopen("out/transcript.txt", "wb");
    if (transcript == NULL) return 2;
    read_file("header-fields.bin", prefix, sizeof prefix);
    memset(prefix + 24, 0, 4);
    payload_size = read_file("payload.bin", payload, sizeof payload);
    data_size = read_file("data.bin", data, sizeof data);
    file = fopen("passphrase.txt", "rb");
    if (file == NULL) return 2;
    passphrase_size = read_line(file, passphrase, sizeof passphrase);
    fclose(file);

    fprintf(transcript, "version: %s\n", quv_signing_version());
    if (strcmp(quv_signing_version(), QUV_MOBILE_SIGNING_VERSION) != 0) ++unexpected;

    /* Mode 1, and the codes of bad calls. */
    config = quv_config_create();
    note("mode1.missing_key",
         quv_config_set_local_key(config, "no-such-key.pem", "NOTSET", 6), QUV_SIGN_ERR_KEY_FILE);
    note_detail("mode1.missing_key");
    note("mode1.encrypted_without_passphrase",
         quv_config_set_local_key(config, "signing-key-encrypted.pem", "NOTSET", 6), QUV_SIGN_OK);
    note("mode1.encrypted_without_passphrase.sign",
         quv_sign(config, data, (uint32_t)data_size, (unsigned char*)text, sizeof text, &size),
         QUV_SIGN_ERR_SIGNING);
    note_detail("mode1.encrypted_without_passphrase.sign");
    note("mode1.encrypted",
         quv_config_set_local_key(config, "signing-key-encrypted.pem", passphrase, passphrase_size),
         QUV_SIGN_OK);
    run_mode(config, "mode1.encrypted", "out/signature-encrypted.bin",
             "out/public-key-encrypted.der", NULL);
    note("mode1", quv_config_set_local_key(config, "signing-key-rsa2048.pem", "NOTSET", 6),
         QUV_SIGN_OK);
    run_mode(config, "mode1", "out/signature.bin", "out/public-key.der", "out/image.bin");
    note("mode1.permissions", quv_fetch_user_permissions(config, text, sizeof text, &size),
         QUV_SIGN_ERR_PERMISSIONS);
    note("null_config", quv_sign(NULL, data, 1, NULL, 0, &size), QUV_SIGN_ERR_NULL_OBJECT);
    quv_config_free(config);

    if (argc > 1) {
        char lines[6][1024];
        size_t lengths[6];
        int i;
        file = fopen(argv[1], "rb");
        if (file == NULL) return 2;
        for (i = 0; i < 6; ++i) lengths[i] = read_line(file, lines[i], sizeof lines[i]);
        fclose(file);
        config = quv_config_create();
        note("mode3", quv_config_set_service(config, lines[0], lengths[0], atoi(lines[1]),
                                             atoi(lines[2]), lines[3], lines[4], lines[5], lengths[5]),
             QUV_SIGN_OK);
        size = 0;
        quv_config_get_param(config, QUV_PARAM_HEX_ID, text, sizeof text, &size);
        fprintf(transcript, "mode3.hex_id: %s\n", text);
        run_mode(config, "mode3", "out/service-signature.bin", "out/service-public-key.der",
                 "out/service-image.bin");
        /* A one-byte buffer first: too small, and the size needed. */
        note("mode3.permissions.short", quv_fetch_user_permissions(config, text, 1, &size),
             QUV_C_ERR_BUFFER_TOO_SMALL);
        note("mode3.permissions", quv_fetch_user_permissions(config, text, sizeof text, &size),
             QUV_SIGN_OK);
        fprintf(transcript, "mode3.permissions.size: %lu\n", (unsigned long)size);
        fprintf(transcript, "mode3.permissions.text: %s\n", text);
        quv_config_free(config);
    }
    fprintf(transcript, "unexpected: %d\n", unexpected);
    fclose(transcript);
    return unexpected == 0 ? 0 : 1;
}
