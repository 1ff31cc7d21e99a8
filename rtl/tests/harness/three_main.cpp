// SPDX-License-Identifier: Apache-2.0
// The harness on the three-device test top.
#include "Vvyk_three_top.h"
#include "vyk_rtl_harness.hpp"

int main(int argc, char **argv) { return vyk_rtl::run<Vvyk_three_top>(argc, argv); }
