/* Checks of the C interface written as a C99 host (c_host_checks.c, compiled
 * as C with -std=c99 -pedantic -Werror); the test program in C++ supplies the
 * keys, tokens and service and checks the outputs with OpenSSL. Each check
 * prints one line per failed expectation to standard error and returns the
 * number of failures. */
#ifndef QUV_TESTS_C_C_HOST_CHECKS_H
#define QUV_TESTS_C_C_HOST_CHECKS_H

#include "quv_signing_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What one configuration produced through the C interface. */
typedef struct c_host_outputs {
    uint8_t signature[QUV_SIGNATURE_SIZE];
    size_t signature_size;
    uint8_t key[2 * QUV_PUBLIC_KEY_SIZE];
    size_t key_size;
    uint8_t image[644 + 100]; /* the laid-out header and the 100-byte payload */
    size_t image_size;
    char permissions[4096];
    size_t permissions_size; /* 0 when not asked */
} c_host_outputs;

/** The 100-byte payload that c_host_run_mode puts into its header. */
void c_host_payload(uint8_t payload[100]);
/** The 128-byte header prefix it puts in (bytes 24..27 zero). */
void c_host_prefix(uint8_t prefix[128]);

/** Signs `data`, fetches the key, builds a header (and, when `permissions` is
 * non-zero, reads the permissions) with `config`, checking the capacity rules
 * on the way. */
int c_host_run_mode(quv_config* config, const uint8_t* data, uint32_t size, int permissions,
                    c_host_outputs* out);

/** Every function with null handles and null pointers; names, meanings and
 * versions; the store's slots. */
int c_host_check_arguments(void);

/** The configuration functions: setters in every mode with the codes of bad
 * values, getters by the output rule. `key_file` is an unencrypted key,
 * `encrypted_key_file` one under `passphrase`; `existing_file` any file that
 * exists; `missing_file` a path that does not. */
int c_host_check_config(const char* key_file, const char* encrypted_key_file,
                        const char* passphrase, const char* existing_file,
                        const char* missing_file);

#ifdef __cplusplus
}
#endif

#endif /* QUV_TESTS_C_C_HOST_CHECKS_H */
