// SPDX-License-Identifier: Apache-2.0
// Kept for code that includes it by this name: GenericNode and ScriptNode are
// declared in vyk_sim/test_models.hpp; include that header now.
#ifndef VYK_SIM_GENERIC_HPP
#define VYK_SIM_GENERIC_HPP

#include "vyk_sim/test_models.hpp"

#endif
