// The precompiled header of the engine's and the core's test binaries (cmake/pch/pch.cmake).
#pragma once

#include "cmake/pch/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
