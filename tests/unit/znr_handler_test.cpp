// The header handler without a store: the one case the export's own argument
// checks make unreachable from outside.
#include "handlers/znr_handler.h"

#include <gtest/gtest.h>

namespace {

TEST(ZNRHandler, NoStoreIsRefusedByValidation) {
    ISigningConfig* noConfig = nullptr;
    auto handler = quv::ZNRHandler::create(nullptr, noConfig);
    EXPECT_EQ(handler->validateInput(), SIGN_ERR_NO_BLOB);
}

}  // namespace
