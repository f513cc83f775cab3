// The headers that nearly every test program parses: GoogleTest, GoogleMock,
// nlohmann-json and the standard library. Precompiled in the clang build
// trees (once for the test programs, once for the test libraries) and shared
// by the test code (cmake/QuvTestPch.cmake). Nothing of the project's own
// goes here: the programs differ in what they define before including it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
