// The certificates and the reference service of a test program, made once
// before its first test and stopped after its last (a GoogleTest environment).
#ifndef QUV_TESTS_SERVICE_SERVICE_ENVIRONMENT_H
#define QUV_TESTS_SERVICE_SERVICE_ENVIRONMENT_H

#include "service_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quv_service_test {

/// Publishes the running Pki and service through `pki` and `service` while the
/// program's tests run. `before` runs first (e.g. to make tokens the service
/// must see at start); `start` makes the service from the Pki.
class ServiceEnvironment : public testing::Environment {
public:
    using Start = std::function<std::unique_ptr<ServiceProcess>(const Pki&)>;

    ServiceEnvironment(Pki*& pki, ServiceProcess*& service, Start start = nullptr,
                       std::function<void()> before = nullptr)
        : pki_(pki), service_(service), start_(std::move(start)), before_(std::move(before)) {}

    void SetUp() override {
        if (before_) before_();
        pkiOwner_ = std::make_unique<Pki>();
        serviceOwner_ = start_ ? start_(*pkiOwner_) : std::make_unique<ServiceProcess>(*pkiOwner_);
        pki_ = pkiOwner_.get();
        service_ = serviceOwner_.get();
        ASSERT_TRUE(service_->running()) << "the signing service did not start";
    }
    void TearDown() override {
        service_ = nullptr;
        pki_ = nullptr;
        serviceOwner_.reset();
        pkiOwner_.reset();
    }

private:
    Pki*& pki_;
    ServiceProcess*& service_;
    Start start_;
    std::function<void()> before_;
    std::unique_ptr<Pki> pkiOwner_;
    std::unique_ptr<ServiceProcess> serviceOwner_;
};

}  // namespace quv_service_test

#endif  // QUV_TESTS_SERVICE_SERVICE_ENVIRONMENT_H
