// The program's shared set plus the test framework, parsed once for every test file. GoogleMock
// stays out: a handful of files use it, and every test unit would pay for loading it.
#pragma once

#include "product.hpp"

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
