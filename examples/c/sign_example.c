/* Signs a file with a PEM key through the C interface and writes the raw
 * signature and the public key (PKCS#1 DER):
 *   sign_example KEY.pem DATA SIGNATURE-OUT KEY-OUT */
#include "quv_signing_c.h"

#include <stdio.h>
#include <stdlib.h>

/* The cast makes the argument match %lX whatever integer type quv_result is. The return value of 1
   goes unused in main, which goes by rc instead. */
static int fail(const char* what, quv_result rc) {
    fprintf(stderr, "%s: %s (0x%08lX): %s\n", what, quv_result_name(rc), (unsigned long)rc,
            quv_result_meaning(rc));
    return 1;
}

static int write_file(const char* path, const uint8_t* bytes, size_t size) {
    FILE* file = fopen(path, "wb");
    /* The && keeps fwrite from being called with a null stream, so a failed open gives 0. A short
       write gives 0 too. */
    int ok = file != NULL && fwrite(bytes, 1, size, file) == size;
    /* fclose flushes what stdio still buffers, so a full disk may show up only here. */
    if (file != NULL && fclose(file) != 0) ok = 0;
    return ok;
}

int main(int argc, char** argv) {
    /* Static, because 1 MiB is a lot to ask of some stacks. */
    static uint8_t data[1 << 20];
    uint8_t signature[QUV_SIGNATURE_SIZE], key[QUV_PUBLIC_KEY_SIZE];
    size_t data_size, signature_size = 0, key_size = 0;
    quv_config* config;
    quv_result rc;
    FILE* in;

    if (argc != 5) {
        fprintf(stderr, "usage: sign_example KEY.pem DATA SIGNATURE-OUT KEY-OUT\n");
        return 2;
    }
    /* Compares the header's version with that of the library loaded at run time, before a config
       is created. */
    if (quv_signing_version_number() != QUV_MOBILE_SIGNING_VERSION_NUMBER) {
        fprintf(stderr, "built for %s, loaded %s\n", QUV_MOBILE_SIGNING_VERSION,
                quv_signing_version());
        return 1;
    }
    in = fopen(argv[2], "rb");
    if (in == NULL) return 2;
    data_size = fread(data, 1, sizeof data, in);
    fclose(in);

    config = quv_config_create();
    if (config == NULL) return 1;
    /* "NOTSET": the key file is not encrypted. */
    rc = quv_config_set_local_key(config, argv[1], "NOTSET", 6);
    if (rc == QUV_SIGN_OK) {
        /* The cast loses nothing: data_size is at most 1048576, the size of the buffer. */
        rc = quv_sign(config, data, (uint32_t)data_size, signature, sizeof signature,
                      &signature_size);
        if (rc != QUV_SIGN_OK) fail("sign", rc);
    } else {
        fail("set_local_key", rc);
    }
    /* rc still holds the first failure here, so the key is fetched only after a good signature,
       and each path from the config's creation reaches quv_config_free. */
    if (rc == QUV_SIGN_OK) {
        rc = quv_fetch_public_key(config, key, sizeof key, &key_size);
        if (rc != QUV_SIGN_OK) fail("fetch_public_key", rc);
    }
    quv_config_free(config);
    if (rc != QUV_SIGN_OK) return 1;
    /* Both results are in hand by now, so a failed library call leaves no output file behind. */
    if (!write_file(argv[3], signature, signature_size) || !write_file(argv[4], key, key_size)) {
        return 2;
    }
    printf("signed %lu bytes: %lu-byte signature, %lu-byte public key\n",
           (unsigned long)data_size, (unsigned long)signature_size, (unsigned long)key_size);
    return 0;
}
