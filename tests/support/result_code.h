// Result codes as test failures show them: by name and value.
#ifndef QUV_TEST_SUPPORT_RESULT_CODE_H
#define QUV_TEST_SUPPORT_RESULT_CODE_H

#include "quv_mobile_signing.h"

#include <cstdio>
#include <ostream>

namespace quv_test {

/// A ResultCode for comparisons in tests: EXPECT_EQ(Code(rc), Code(SIGN_OK))
/// prints "SIGN_ERR_SIGNING (0x0001000B)" rather than a bare number.
struct Code {
    ResultCode value;
    explicit Code(ResultCode v) : value(v) {}
    friend bool operator==(Code a, Code b) { return a.value == b.value; }
    friend bool operator!=(Code a, Code b) { return a.value != b.value; }
    friend std::ostream& operator<<(std::ostream& os, Code c) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(c.value));
        const char* name = signResultName(c.value);
        return os << (name != nullptr ? name : "unknown code") << " (" << hex << ")";
    }
    /// gtest's printer for this type.
    friend void PrintTo(Code c, std::ostream* os) { *os << c; }
};

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_RESULT_CODE_H
