// The precompiled header of the engine's and the core's libraries (cmake/pch/pch.cmake): the
// standard library, {fmt} and JSON headers most of their units include. Nothing here may give a
// unit a start-up initialiser, since every unit of the group sees it: <iostream> stays out, and
// so does Boost.Asio, whose headers bring the initialisers of its thread and service statics
// into every unit that includes them (the test binaries' header has it).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
