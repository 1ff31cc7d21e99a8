// SPDX-License-Identifier: Apache-2.0
// vyk-jtag --version: the package version of the tool and of the library it
// was built with, both the CMake project version (VYK_VERSION).
#ifndef VYK_TOOL_VERSION_HPP
#define VYK_TOOL_VERSION_HPP

#ifndef VYK_VERSION
#error "VYK_VERSION comes from the build: the CMake project version"
#endif

namespace vyk_tool {

constexpr const char *version_text = "vyk-jtag " VYK_VERSION "\nvyk_jtaglib " VYK_VERSION;

} // namespace vyk_tool

#endif
