// Owners for the library's two objects in a C++ host: a std::unique_ptr that
// gives the object back through its release slot (never delete), so a host
// cannot leak or double-free a store or a configuration.
//
//   quv::ConfigPtr config(createQUVSigningConfig());
//   quv::BlobPtr blob(createQUVSigningBlob());
#ifndef QUV_SIGNING_PTR_H
#define QUV_SIGNING_PTR_H

#include "quv_mobile_signing.h"

#include <memory>

namespace quv {

/// Calls release() on a store or a configuration; nothing for a null pointer.
struct Release {
    void operator()(ISigningBlob* blob) const noexcept {
        if (blob != nullptr) blob->release();
    }
    void operator()(ISigningConfig* config) const noexcept {
        if (config != nullptr) config->release();
    }
};

using BlobPtr = std::unique_ptr<ISigningBlob, Release>;
using ConfigPtr = std::unique_ptr<ISigningConfig, Release>;

}  // namespace quv

#endif
