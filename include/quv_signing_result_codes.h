// quv_signing_result_codes.h: the table of the library's result codes, on its
// own so that C and C++ headers take it from one place. It defines one macro
// and includes nothing; it is valid C99 and C++.
//
// QUV_SIGN_RESULT_CODES(X) calls X(name, value, meaning) once per code: the
// name as written in code, the 32-bit unsigned value (an unsigned literal) and
// one sentence saying what the code means.
#ifndef QUV_SIGNING_RESULT_CODES_H
#define QUV_SIGNING_RESULT_CODES_H

// Values never change; the range has gaps on purpose. This list is the one
// place that defines them.
#define QUV_SIGN_RESULT_CODES(X)                                                                   \
    X(SIGN_OK, 0x00000000u, "success")                                                             \
    X(SIGN_ERR_INVALID_INPUT, 0x00010002u,                                                         \
      "the handler has no input data, a header field is missing from the store, or the fixed "   \
      "header fields do not total 124 bytes")                                                      \
    X(SIGN_ERR_NO_BLOB, 0x00010003u, "the header handler was given no field store")               \
    X(SIGN_ERR_FIELD_COUNT, 0x00010004u,                                                           \
      "the field store does not hold exactly 16 fields before signing")                           \
    X(SIGN_ERR_FIELD_EMPTY, 0x00010005u, "a caller field has no data")                            \
    X(SIGN_ERR_FIELD_LAYOUT, 0x00010006u,                                                          \
      "a caller field's offset or size differs from the header layout")                           \
    X(SIGN_ERR_PUBLIC_KEY, 0x00010008u,                                                            \
      "the public key cannot be obtained in the configured mode")                                 \
    X(SIGN_ERR_EXPONENT, 0x00010009u, "the public exponent is missing or 4 bytes or longer")      \
    X(SIGN_ERR_MODULUS, 0x0001000Au, "the modulus is missing or not exactly 256 bytes")           \
    X(SIGN_ERR_SIGNING, 0x0001000Bu,                                                               \
      "signing failed in the configured mode, or produced no signature")                          \
    X(SIGN_ERR_ADD_MODULUS, 0x0001000Eu, "the store refused field 16 (modulus)")                  \
    X(SIGN_ERR_ADD_EXPONENT, 0x0001000Fu, "the store refused field 17 (exponent)")                \
    X(SIGN_ERR_ADD_SIGNATURE, 0x00010010u, "the store refused field 18 (signature)")              \
    X(SIGN_ERR_ADD_SIZE, 0x00010011u, "the size field (id 6) cannot be built or stored")          \
    X(SIGN_ERR_SIZE_RANGE, 0x00010013u,                                                            \
      "the header-plus-payload size in 4-byte units has more than 4 decimal digits")              \
    X(SIGN_ERR_OUTPUT_INCOMPLETE, 0x00010014u,                                                     \
      "after signing, the store does not hold exactly the fields 0..19")                          \
    X(SIGN_ERR_PERMISSIONS, 0x00010015u,                                                           \
      "the permissions query failed, or the configuration is not in mode 3")                      \
    X(SIGN_ERR_BLOB_TYPE, 0x00010016u, "the blob type is not a supported type (only 0 is)")       \
    X(SIGN_ERR_NO_SUCH_FIELD, 0x00010017u, "no field with the requested id")                      \
    X(SIGN_ERR_NULL_PARAM, 0x00010018u, "a parameter record, or a pointer in it, is null")        \
    X(SIGN_ERR_EMPTY_PARAM, 0x00010019u, "a parameter string is empty")                           \
    X(SIGN_ERR_KEY_FILE, 0x0001001Au, "the local key file cannot be opened for reading")          \
    X(SIGN_ERR_BLANK_IN_PARAM, 0x0001001Bu,                                                        \
      "the pass phrase (mode 1) or clientParam (mode 3) contains a blank")                        \
    X(SIGN_ERR_BLANK_IN_HSM_PARAM1, 0x0001001Cu, "hsmParam1 contains a blank")                    \
    X(SIGN_ERR_BLANK_IN_HSM_PARAM2, 0x0001001Du, "hsmParam2 contains a blank")                    \
    X(SIGN_ERR_HEX_ID, 0x0001001Eu, "hexId is not hexadecimal or not 24 or 44 digits long")       \
    X(SIGN_ERR_CLIENT_FILE1, 0x0001001Fu, "clientFile1 cannot be opened for reading")             \
    X(SIGN_ERR_CLIENT_FILE2, 0x00010020u, "clientFile2 cannot be opened for reading")             \
    X(SIGN_ERR_NULL_OBJECT, 0x00010021u, "the blob or configuration argument is null")            \
    X(SIGN_ERR_NULL_OUTPUT, 0x00010022u, "an output pointer argument is null")                    \
    X(SIGN_ERR_NO_DATA, 0x00010023u, "the data to sign is null or its size is 0")                 \
    X(SIGN_ERR_NO_MEMORY, 0xFFFF0001u, "an allocation failed")

#endif  // QUV_SIGNING_RESULT_CODES_H
