#include "library_causes.h"

#include "util/diagnostics.h"

namespace quv_sign {

std::string lastLibraryCause() { return quv::diagnostics::lastErrorCause(); }

}  // namespace quv_sign
