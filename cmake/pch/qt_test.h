// The precompiled header of the application's Qt test binaries (cmake/pch/pch.cmake).
#pragma once

#include "cmake/pch/qt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
