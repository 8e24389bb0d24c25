// Tests of the handshake drivers.
#include <gtest/gtest.h>
