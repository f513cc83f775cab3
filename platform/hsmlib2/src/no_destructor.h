// Process-wide state that is never destroyed: modules must stay loaded and
// initialised while other threads or exit handlers may still call them.
#ifndef HSMLIB2_NO_DESTRUCTOR_H
#define HSMLIB2_NO_DESTRUCTOR_H

#include <new>

namespace hsmlib2 {

template <typename T>
class NoDestructor {
public:
    NoDestructor() { new (storage_) T(); }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace hsmlib2

#endif  // HSMLIB2_NO_DESTRUCTOR_H
