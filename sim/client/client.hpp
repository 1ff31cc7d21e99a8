// The stand-in client library's inside: where each kji_* call goes.
#ifndef VYK_SIM_CLIENT_HPP
#define VYK_SIM_CLIENT_HPP

#include "service.hpp"

namespace vyk_sim::client {

// The caller of the embedded board for the calling thread.
Caller embedded_caller();

} // namespace vyk_sim::client

#endif
