// SPDX-License-Identifier: Apache-2.0
// The example top under the harness: vyk-rtl-regs unix:PATH [--clock-ratio CLK[:TCK]].
#include "Vregs_top.h"
#include "vyk_rtl_harness.hpp"

int main(int argc, char **argv) { return vyk_rtl::run<Vregs_top>(argc, argv); }
