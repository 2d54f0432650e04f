// The program's shared set plus the test framework, parsed once for every test file.
#pragma once

#include "product.hpp"

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
