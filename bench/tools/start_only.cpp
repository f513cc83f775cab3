// A C++ program that only starts and ends: what a process with these shared
// objects loaded pays before it does anything (see CMakeLists.txt).
#include <string>

int main(int argc, char**) {
    const std::string name(static_cast<std::size_t>(argc), 'x');  // the C++ runtime in use
    return name.empty() ? 1 : 0;
}
